#pragma once
// The display clock and the pacing look-up that runs before every upload: a finished upload of
// the same frame for the same issue is answered at once, and uploads and upload attempts on one
// webhook stay at least five minutes apart.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::eink {

inline constexpr std::string_view receipt_name = "last-synced.json";
inline constexpr std::string_view attempt_name = "last-attempt.json";

inline constexpr std::string_view wait_upload_message =
    "Wait five minutes between display uploads; TRMNL allows 12 per hour";
inline constexpr std::string_view wait_attempt_message = "Wait five minutes between display upload attempts";

// Seconds that must pass between two uploads, and between two upload attempts.
inline constexpr std::uint64_t spacing_seconds = 300;

// Whole seconds since 1970-01-01 00:00:00 UTC from the wall clock, fractions dropped; 0 when
// the clock reads earlier than 1970.
std::uint64_t now();

// The result object of a sync whose frame was already uploaded for this issue.
nlohmann::json already_synced(const std::string& issue);

// A member holding a non-negative JSON integer; a negative, fractional or non-numeric value,
// or a missing member, or a record that is not an object, gives nothing.
std::optional<std::uint64_t> recorded_seconds(const nlohmann::json& record, std::string_view key);

// True while fewer than 300 seconds have passed since `recorded` at `clock`. A recorded time
// later than the clock counts as no time passed, so it blocks until the clock has moved 300
// seconds past it.
bool too_soon(std::uint64_t recorded, std::uint64_t clock);

// Parses the text of a receipt or attempt record; the error is the parser's description.
std::expected<nlohmann::json, std::string> parse_record(std::string_view text);

// What the receipt says, given its text (nothing when it could not be read), at `clock`:
// the already-synced object, the upload wait message, or nothing (go on to the attempt record).
std::expected<std::optional<nlohmann::json>, std::string> judge_receipt(const std::optional<std::string>& text,
                                                                        const std::string& issue,
                                                                        const std::string& digest,
                                                                        std::uint64_t clock);

// What the attempt record says, given its text (nothing when it could not be read): the attempt
// wait message, or nothing.
std::expected<void, std::string> judge_attempt(const std::optional<std::string>& text, std::uint64_t clock);

// Reads the receipt at `receipt_path` and the attempt record beside it and judges them against
// the clock. Returns nothing (go ahead), the already-synced object, or the failure message.
std::expected<std::optional<nlohmann::json>, std::string> prior(const std::string& receipt_path,
                                                                const std::string& issue,
                                                                const std::string& digest);

}  // namespace quillo::eink
