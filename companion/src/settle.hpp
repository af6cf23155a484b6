#pragma once
// A person's answer to a delivery held by its marker. After an uncertain print or upload the
// marker stops every later delivery until someone has looked: "settle" records what they saw.
//   --printed      the held print came out: the issue gets its receipt, nothing prints again
//   --not-printed  it did not: the marker goes, the next delivery prints the issue once
//   --shown        the TRMNL screen shows the held frame: it gets its upload receipt
//   --not-shown    it does not: the marker goes, the next delivery uploads once
// The marker is taken under its lock, as print and sync take it, so a run still working on it
// is never disturbed.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

inline constexpr std::string_view settle_usage =
    "Answer with one of --printed, --not-printed, --shown or --not-shown";
inline constexpr std::string_view settle_nothing_held = "Nothing is on hold.";
inline constexpr std::string_view settle_in_progress =
    "A delivery is still working on it; nothing was changed. Try again when it has finished.";

// The "settle" command: one answer among `args`; the display answers find their connection by
// QUILLO_EINK_WEBHOOK. Writes one line saying what was done.
std::expected<void, std::string> settle(const std::vector<std::string>& args);

}  // namespace quillo
