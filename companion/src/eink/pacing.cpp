/*
 * Decides whether an upload may go ahead by reading two JSON records in the display directory: the
 * receipt of the last successful upload and the record of the last attempt. prior reads the
 * receipt first. A matching issue and digest ends with the already-synced object, and a recent
 * uploadedAt ends with the upload wait. Only otherwise is the attempt record beside it read, where
 * a recent attemptedAt ends with the attempt wait. An unreadable record counts as absent, but a
 * readable one that fails to parse stops the sync with the parser's message.
 */
#include "eink/pacing.hpp"

#include "common/result_lines.hpp"
#include "state.hpp"

#include <chrono>
#include <filesystem>

namespace quillo::eink {
namespace {

// The whole content of a record, or nothing when it cannot be read for any reason (a FIFO or
// a device in its place included).
std::optional<std::string> read_if_readable(const std::string& path) {
  // Any read error is dropped here, so a missing record and one that cannot be read look the same.
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The parser's own description, without its "[json.exception.parse_error.101] " tag.
std::string parser_message(const std::string& what) {
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

}  // namespace

std::uint64_t now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // For example, 1.9 seconds after the epoch reads as 1.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // duration_cast truncates toward zero; any reading before 1970 is 0.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

nlohmann::json already_synced(const std::string& issue) {
  return nlohmann::json{{"issue", issue}, {"state", result_lines::already_synced}};
}

std::optional<std::uint64_t> recorded_seconds(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  // Unsigned values are taken first. A signed value counts only when non-negative, and a float
  // such as 300.0 passes neither test.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool too_soon(std::uint64_t recorded, std::uint64_t clock) {
  // Recorded 1000: clock 1299 gives 299, still too soon; clock 1300 gives 300, allowed. Recorded
  // 2000 at clock 1000 gives 0, too soon.
  std::uint64_t passed = clock > recorded ? clock - recorded : 0;
  return passed < spacing_seconds;
}

std::expected<nlohmann::json, std::string> parse_record(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parser_message(e.what()));
  }
}

std::expected<std::optional<nlohmann::json>, std::string> judge_receipt(const std::optional<std::string>& text,
                                                                        const std::string& issue,
                                                                        const std::string& digest,
                                                                        std::uint64_t clock) {
  if (!text) return std::nullopt;
  auto receipt = parse_record(*text);
  if (!receipt) return std::unexpected(receipt.error());
  // A non-object receipt, a missing member or a non-string value never matches, so such a receipt
  // is never read as already synced.
  auto is = [&](std::string_view key, const std::string& expected) {
    if (!receipt->is_object()) return false;
    auto it = receipt->find(key);
    return it != receipt->end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  // A matching issue and digest answers at once whatever the timestamp; any other frame is still
  // held back by a recent upload.
  if (is("issue", issue) && is("digest", digest)) return already_synced(issue);
  if (auto uploaded = recorded_seconds(*receipt, "uploadedAt"); uploaded && too_soon(*uploaded, clock)) {
    return std::unexpected(std::string(wait_upload_message));
  }
  return std::nullopt;
}

std::expected<void, std::string> judge_attempt(const std::optional<std::string>& text, std::uint64_t clock) {
  if (!text) return {};
  auto attempt = parse_record(*text);
  if (!attempt) return std::unexpected(attempt.error());
  if (auto attempted = recorded_seconds(*attempt, "attemptedAt"); attempted && too_soon(*attempted, clock)) {
    return std::unexpected(std::string(wait_attempt_message));
  }
  return {};
}

std::expected<std::optional<nlohmann::json>, std::string> prior(const std::string& receipt_path,
                                                                const std::string& issue,
                                                                const std::string& digest) {
  auto receipt = judge_receipt(read_if_readable(receipt_path), issue, digest, now());
  // Stops on a parse error or a definite answer; only "go ahead" moves on to the attempt record.
  if (!receipt || *receipt) return receipt;
  auto dir = std::filesystem::path(receipt_path).parent_path();
  // The clock is read separately for each record.
  auto attempt = judge_attempt(read_if_readable((dir / attempt_name).string()), now());
  if (!attempt) return std::unexpected(attempt.error());
  return std::nullopt;
}

}  // namespace quillo::eink
