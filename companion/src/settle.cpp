#include "settle.hpp"

#include "common/constants.hpp"
#include "common/issue_id.hpp"
#include "common/records.hpp"
#include "common/state_layout.hpp"
#include "common/tools.hpp"
#include "common/utf8.hpp"
#include "eink/connection.hpp"
#include "eink/pacing.hpp"
#include "eink/sync.hpp"
#include "marker.hpp"
#include "output.hpp"
#include "printing.hpp"
#include "process.hpp"
#include "reprint.hpp"
#include "service.hpp"
#include "state.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>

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

void say(const std::string& line) { output::out_line(line); }

// A marker is a plain file of a few hundred bytes. Whatever else stands in its place was not
// written by a run and holds no record of one: a link, a FIFO, a socket or a device node holds
// no data, and an empty folder nothing at all, so these are removed (true). A larger file or a
// folder with something in it is left alone, and the person is told which path to remove.
std::expected<bool, std::string> clear_odd_marker(const std::string& path, const std::string& dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_error(errno));
  }
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uintmax_t>(st.st_size) <= max_record_bytes) return false;
    return std::unexpected(path + " is larger than any marker Quillo writes, so nothing was changed. Look at it, "
                           "remove it, then answer again.");
  }
  if (S_ISDIR(st.st_mode)) {
    if (::rmdir(path.c_str()) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) {
        return std::unexpected(path + " is a folder with files in it, not a marker, so nothing was changed. Look "
                               "inside, remove it, then answer again.");
      }
      return std::unexpected(os_error(errno));
    }
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_error(errno));
  }
  if (auto synced = sync_dir(dir); !synced) return std::unexpected(synced.error());
  return true;
}

// The name of the user this program runs as, as the print system lists job owners.
std::optional<std::string> user_name() {
  std::string buffer(16384, '\0');
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

// The number of a job of this user that the print system still holds on `printer`, if any.
// While the print marker stands no other delivery submits anything, so such a job is the held
// issue's, or one the person printed meanwhile: either way an answer must wait for it. When the
// print system cannot be asked (not running, no such queue), no job is known to wait there.
std::optional<std::string> waiting_job(const std::string& printer) {
  auto listing = run_program(std::string(tools::lpstat), {"-W", "not-completed", "-o", printer});
  if (!listing || !listing->success()) return std::nullopt;
  const auto user = user_name();
  const std::string prefix = printer + "-";
  std::istringstream lines(lossy_utf8(listing->out));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, owner;
    if (!(fields >> id >> owner) || !id.starts_with(prefix) || id.size() == prefix.size()) continue;
    const std::string number = id.substr(prefix.size());
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    if (user && owner != *user) continue;
    return number;
  }
  return std::nullopt;
}

// What the next delivery prints once printing is resumed: the service's current issue, asked
// for when the delivery key is at hand, which may not be the issue that was held.
std::string resumed_line(const std::string& dir, const std::optional<std::string>& held) {
  const std::string unknown = "Printing resumed; the next delivery prints the current issue once, unless it was "
                              "printed already.";
  auto key = env_var("QUILLO_PRINT_TOKEN");
  if (!key) return unknown;
  auto url = env_var("QUILLO_URL");
  auto body = http(url ? *url : std::string(constants::default_origin), *key, manifest_path);
  if (!body) return unknown;
  auto manifest = read_manifest(*body);
  if (!manifest) return unknown;
  if (!manifest->enabled || !manifest->issue || !valid_issue_characters(*manifest->issue)) {
    return "Printing resumed; the service offers no issue to print right now.";
  }
  const std::string& current = *manifest->issue;
  const std::string dropped =
      held && !held->empty() && *held != current ? " " + *held + " is no longer offered, so it will not be printed." : "";
  auto done = issue_printed(dir, current);
  if (done && *done) return "Printing resumed; " + current + " was printed already, so the next delivery waits for a "
                            "new issue." + dropped;
  return "Printing resumed; the next delivery prints " + current + " once." + dropped;
}

Result settle_print(bool printed) {
  auto dir = state_dir();
  if (!dir) return fail(dir.error());
  const std::string path = *dir + "/" + std::string(state_layout::print_marker);
  constexpr std::string_view unnamed =
      "The held print does not say which issue it was; answer --not-printed after checking the printer";
  if (printed) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(std::string(unnamed));
  } else {
    auto odd = clear_odd_marker(path, *dir);
    if (!odd) return fail(odd.error());
    if (*odd) {
      say(resumed_line(*dir, std::nullopt));
      return {};
    }
  }
  auto held = take(path);
  if (!held) return fail(held.error());
  if (!*held) {
    say(std::string(settle_nothing_held));
    return {};
  }
  const nlohmann::json& record = (*held)->record;
  const auto issue = string_member(record, records::issue);
  // A reprint left its marker behind: the issue has its receipt and keeps it, whatever the
  // answer; the reprint is recorded there as one that may or may not have printed.
  if (string_member(record, records::state) == reprint_marker_state) {
    if (issue && !issue->empty() && valid_issue_characters(*issue)) {
      (void)record_failed_reprint(*dir, *issue, record, (*held)->taken.modified);
    }
    if (auto removed = remove(path, *dir); !removed) return removed;
    say("Printing resumed; " + issue.value_or("the held issue") + " keeps its receipt.");
    return {};
  }
  if (printed) {
    // Only a name that the print rule accepts becomes a file name.
    if (!issue || issue->empty() || !valid_issue_characters(*issue)) return fail(std::string(unnamed));
    const nlohmann::json receipt = {{records::issue, *issue},
                                    {records::printer, string_member(record, records::printer).value_or("")},
                                    {records::receipt, "Confirmed printed by hand"}};
    const std::string stored = to_json_text(receipt, JsonStyle::pretty);
    // The issue's own receipt dates the print by the marker, made as the job was submitted.
    nlohmann::json own = receipt;
    own[records::printed_at] = (*held)->taken.modified;
    if (auto at = record.find(records::started_at); at != record.end() && at->is_number_unsigned()) {
      own[records::printed_at] = *at;
    }
    own[records::confirmed_by] = records::confirmed_by_person;
    // The edition and pages the held submission gave lp, when its marker names them.
    for (const char* key : {records::digest, records::page_count, records::page_range}) {
      if (auto value = record.find(key); value != record.end() && (value->is_string() || value->is_number_unsigned())) {
        own[key] = *value;
      }
    }
    if (auto made = make_private_dir(*dir + "/" + std::string(printed_dir)); !made) return made;
    if (auto written = atomic_write(issue_receipt_path(*dir, *issue), to_json_text(own, JsonStyle::pretty)); !written) {
      return written;
    }
    if (auto written = atomic_write(*dir + "/" + std::string(receipt_file), stored); !written) return written;
    if (auto removed = remove(path, *dir); !removed) return removed;
    say("Recorded " + *issue + " as printed; it will not be printed again.");
    return {};
  }
  // "It did not print" while the print system still holds a job there would print it twice.
  if (const auto printer = string_member(record, records::printer); printer && !printer->empty()) {
    if (const auto job = waiting_job(*printer)) {
      return fail(*printer + " still holds " + issue.value_or("the held issue") + " (job " + *job +
                  "); cancel it or let it print, then answer");
    }
  }
  if (auto removed = remove(path, *dir); !removed) return removed;
  say(resumed_line(*dir, issue));
  return {};
}

Result settle_display(bool shown) {
  auto webhook = env_var("QUILLO_EINK_WEBHOOK");
  if (!webhook) return fail("Connect a TRMNL image webhook in settings");
  auto connection = eink::display_connection(*webhook);
  if (!connection) return fail(connection.error());
  const std::string& dir = connection->dir;
  const std::string path = dir + "/" + std::string(state_layout::sync_marker);
  constexpr std::string_view unnamed =
      "The held upload does not say which frame it was; answer --not-shown after checking the screen";
  if (shown) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(std::string(unnamed));
  } else {
    auto odd = clear_odd_marker(path, dir);
    if (!odd) return fail(odd.error());
    if (*odd) {
      say("Display resumed; the next delivery uploads the front page of the current issue once.");
      return {};
    }
  }
  auto held = take(path);
  if (!held) return fail(held.error());
  if (!*held) {
    say(std::string(settle_nothing_held));
    return {};
  }
  const nlohmann::json& record = (*held)->record;
  const auto issue = string_member(record, records::issue);
  if (shown) {
    const auto digest = string_member(record, records::digest);
    if (!issue || !digest) return fail(std::string(unnamed));
    std::uint64_t started = (*held)->taken.modified;
    if (auto at = record.find(records::started_at); at != record.end() && at->is_number_unsigned()) {
      started = at->get<std::uint64_t>();
    }
    const nlohmann::json receipt = {{records::confirmed_by, records::confirmed_by_person},
                                    {records::digest, *digest},
                                    {records::issue, *issue},
                                    {records::uploaded_at, started}};
    if (auto written = atomic_write(dir + "/" + std::string(eink::receipt_name), to_json_text(receipt, JsonStyle::pretty)); !written) {
      return written;
    }
    nlohmann::json upload = receipt;
    if (auto model = string_member(record, records::display_model)) upload[records::display_model] = *model;
    (void)eink::record_upload(dir, upload);  // the history only; the receipt above is the promise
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
