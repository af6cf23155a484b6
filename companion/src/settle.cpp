#include "settle.hpp"

#include "common/issue_id.hpp"
#include "common/state_layout.hpp"
#include "eink/connection.hpp"
#include "eink/pacing.hpp"
#include "marker.hpp"
#include "printing.hpp"
#include "reprint.hpp"
#include "state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>

namespace quillo {
namespace {

using Result = std::expected<void, std::string>;

Result fail(std::string message) { return std::unexpected(std::move(message)); }

// The marker at `path` taken under its lock, with what it says (discarded when it is not JSON).
// Nothing when there is no marker.
struct HeldMarker {
  TakenMarker taken;
  nlohmann::json record;
};
std::expected<std::optional<HeldMarker>, std::string> take(const std::string& path) {
  auto taken = take_marker(path, max_record_bytes);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::nullopt;
  if (std::holds_alternative<MarkerFound>(**taken)) return std::unexpected(std::string(settle_in_progress));
  auto& marker = std::get<TakenMarker>(**taken);
  nlohmann::json record = nlohmann::json::parse(marker.content, nullptr, false);
  return HeldMarker{std::move(marker), std::move(record)};
}

std::optional<std::string> string_member(const nlohmann::json& record, const char* name) {
  if (!record.is_object()) return std::nullopt;
  auto found = record.find(name);
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Removes the marker (still locked by the caller's HeldMarker) and flushes its folder.
Result remove(const std::string& path, const std::string& dir) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  return sync_dir(dir);
}

void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

Result settle_print(bool printed) {
  auto dir = state_dir();
  if (!dir) return fail(dir.error());
  const std::string path = *dir + "/" + std::string(state_layout::print_marker);
  auto held = take(path);
  if (!held) return fail(held.error());
  if (!*held) {
    say(std::string(settle_nothing_held));
    return {};
  }
  const auto issue = string_member((*held)->record, "issue");
  // A reprint left its marker behind: the issue has its receipt and keeps it, whatever the answer.
  if (string_member((*held)->record, "state") == reprint_marker_state) {
    if (auto removed = remove(path, *dir); !removed) return removed;
    say("Printing resumed; " + issue.value_or("the held issue") + " keeps its receipt.");
    return {};
  }
  if (printed) {
    // Only a name that the print rule accepts becomes a file name.
    if (!issue || issue->empty() || !valid_issue_characters(*issue)) {
      return fail("The held print does not say which issue it was; answer --not-printed after checking the printer");
    }
    const nlohmann::json receipt = {{"issue", *issue},
                                    {"printer", string_member((*held)->record, "printer").value_or("")},
                                    {"receipt", "Confirmed printed by hand"}};
    const std::string stored = to_json_text(receipt, JsonStyle::pretty);
    // The issue's own receipt dates the print by the marker, made as the job was submitted.
    nlohmann::json own = receipt;
    own["printedAt"] = (*held)->taken.modified;
    if (auto made = make_private_dir(*dir + "/" + std::string(printed_dir)); !made) return made;
    if (auto written = atomic_write(issue_receipt_path(*dir, *issue), to_json_text(own, JsonStyle::pretty)); !written) {
      return written;
    }
    if (auto written = atomic_write(*dir + "/" + std::string(receipt_file), stored); !written) return written;
  }
  if (auto removed = remove(path, *dir); !removed) return removed;
  const std::string name = issue ? *issue : std::string("the held issue");
  say(printed ? "Recorded " + name + " as printed; it will not be printed again."
              : "Printing resumed; the next delivery prints " + name + " once.");
  return {};
}

Result settle_display(bool shown) {
  auto webhook = env_var("QUILLO_EINK_WEBHOOK");
  if (!webhook) return fail("Connect a TRMNL image webhook in settings");
  auto connection = eink::display_connection(*webhook);
  if (!connection) return fail(connection.error());
  const std::string& dir = connection->dir;
  const std::string path = dir + "/" + std::string(state_layout::sync_marker);
  auto held = take(path);
  if (!held) return fail(held.error());
  if (!*held) {
    say(std::string(settle_nothing_held));
    return {};
  }
  const nlohmann::json& record = (*held)->record;
  const auto issue = string_member(record, "issue");
  if (shown) {
    const auto digest = string_member(record, "digest");
    if (!issue || !digest) {
      return fail("The held upload does not say which frame it was; answer --not-shown after checking the screen");
    }
    std::uint64_t started = (*held)->taken.modified;
    if (auto at = record.find("startedAt"); at != record.end() && at->is_number_unsigned()) {
      started = at->get<std::uint64_t>();
    }
    const nlohmann::json receipt = {{"confirmedBy", "person"}, {"digest", *digest}, {"issue", *issue},
                                    {"uploadedAt", started}};
    if (auto written = atomic_write(dir + "/" + std::string(eink::receipt_name), to_json_text(receipt, JsonStyle::pretty)); !written) {
      return written;
    }
  }
  if (auto removed = remove(path, dir); !removed) return removed;
  const std::string name = issue ? *issue : std::string("the held issue");
  say(shown ? "Recorded the front page of " + name + " as shown; it will not be uploaded again."
            : "Display resumed; the next delivery uploads the front page of " + name + " once.");
  return {};
}

}  // namespace

Result settle(const std::vector<std::string>& args) {
  std::vector<std::string> answers;
  for (const char* flag : {"--printed", "--not-printed", "--shown", "--not-shown"}) {
    if (std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), flag) != args.end()) answers.emplace_back(flag);
  }
  if (answers.size() != 1) return fail(std::string(settle_usage));
  const std::string& answer = answers.front();
  if (answer == "--printed" || answer == "--not-printed") return settle_print(answer == "--printed");
  return settle_display(answer == "--shown");
}

}  // namespace quillo
