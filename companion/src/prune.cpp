/*
 * Keeps each issue folder down to a bounded set of issues' files; the folders are the state
 * directory and every feed directory under it. note_stored_issue adds an issue to a folder's JSON
 * record, which lists issues oldest first. prune_issue_files later reads each folder's record,
 * asks issues_to_drop which entries fall outside the kept set, and removes their PDF and PNG
 * files. The current issue and any issue named by a feed's download record are kept in every
 * folder. An issue leaves the record only once its files are gone, so a failed removal is tried
 * again on a later run.
 */
#include "prune.hpp"

#include "common/issue_id.hpp"
#include "common/state_layout.hpp"
#include "state.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillo {
namespace {

// The names in `dir`, or the operating system's error number.
std::expected<std::vector<std::string>, int> names_in(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return std::unexpected(errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on a failure; clearing errno first is what tells the
  // two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) names.emplace_back(entry->d_name);
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return std::unexpected(err);
  return names;
}

// The issue named by a feed directory's download record, if any.
std::optional<std::string> recorded_issue(const std::string& feed) {
  auto text = read_whole_file(feed + "/" + std::string(state_layout::latest_record));
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto found = json.find("issue");
  if (found == json.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string record_path(const std::string& dir) { return dir + "/" + std::string(stored_issues_record); }

// The folder's record, oldest first: only identifiers of the issue rule, each once. Nothing
// when there is no record, or none that can be read.
std::vector<std::string> read_record(const std::string& dir) {
  std::vector<std::string> issues;
  auto text = read_whole_file(record_path(dir));
  if (!text) return issues;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return issues;
  auto list = json.find("issues");
  if (list == json.end() || !list->is_array()) return issues;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    std::string issue = item.get<std::string>();
    // Entries that fail the issue rule or repeat an earlier one are skipped, so only names of the
    // issue rule ever reach issue_file_names and the unlinks.
    if (!valid_issue_characters(issue) || std::find(issues.begin(), issues.end(), issue) != issues.end()) continue;
    issues.push_back(std::move(issue));
  }
  return issues;
}

std::expected<void, std::string> write_record(const std::string& dir, const std::vector<std::string>& issues) {
  return atomic_write(record_path(dir), to_json_text(nlohmann::json{{"issues", issues}}));
}

}  // namespace

std::vector<std::string> issue_file_names(const std::string& issue) {
  return {issue + ".pdf", issue + ".display.png", issue + ".preview.png"};
}

std::vector<std::string> issues_to_drop(const std::vector<std::string>& stored, const std::string& current,
                                        const std::set<std::string>& named) {
  std::set<std::string> keep = named;
  keep.insert(current);
  // Starts at 1 because current is always kept and counts toward kept_issues even when stored
  // lacks it; walking from the back keeps the newest others. Were kept_issues 2, stored {a,b,c}
  // with current c and nothing named would keep c and b and drop a.
  std::size_t newest_kept = 1;  // `current`
  for (auto it = stored.rbegin(); it != stored.rend() && newest_kept < kept_issues; ++it) {
    if (*it == current) continue;
    keep.insert(*it);
    ++newest_kept;
  }
  std::vector<std::string> drop;
  for (const std::string& issue : stored) {
    if (!keep.contains(issue)) drop.push_back(issue);
  }
  return drop;
}

std::expected<void, std::string> note_stored_issue(const std::string& dir, const std::string& issue) {
  if (!valid_issue_characters(issue)) return {};
  std::vector<std::string> issues = read_record(dir);
  // An issue that is already newest needs no rewrite; otherwise its earlier entry is erased so it
  // moves to the end, keeping the oldest-first order.
  if (!issues.empty() && issues.back() == issue) return {};
  std::erase(issues, issue);
  issues.push_back(issue);
  return write_record(dir, issues);
}

std::expected<void, std::string> prune_issue_files(const std::string& state_dir, const std::string& current) {
  std::string first_error;
  auto note = [&](std::string message) {
    if (first_error.empty()) first_error = std::move(message);
  };

  std::vector<std::string> folders = {state_dir};
  const std::string feeds = state_dir + "/" + std::string(state_layout::feeds_dir);
  std::set<std::string> named;
  if (auto names = names_in(feeds)) {
    for (const std::string& name : *names) {
      if (name == "." || name == "..") continue;
      const std::string feed = feeds + "/" + name;
      struct stat st {};
      // lstat leaves links out, so only real directories under feeds are pruned; each one's
      // recorded issue is protected in every folder, the state directory included.
      if (::lstat(feed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      folders.push_back(feed);
      if (auto issue = recorded_issue(feed)) named.insert(*issue);
    }
  } else if (names.error() != ENOENT) {
    note(os_error(names.error()));
  }

  for (const std::string& folder : folders) {
    std::vector<std::string> stored = read_record(folder);
    const std::vector<std::string> drop = issues_to_drop(stored, current, named);
    // With nothing to drop, the record is left unwritten.
    if (drop.empty()) continue;
    for (const std::string& issue : drop) {
      // A file that is already missing counts as removed; any other failure keeps the issue in the
      // record.
      bool gone = true;
      for (const std::string& name : issue_file_names(issue)) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
          if (errno != ENOENT) {
            note(os_error(errno));
            gone = false;
          }
          continue;
        }
        // Something else under an issue's name (a folder, a link) is not Quillo's to remove.
        if (!S_ISREG(st.st_mode)) continue;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          note(os_error(errno));
          gone = false;
        }
      }
      if (gone) std::erase(stored, issue);
    }
    // Failures are noted instead of returned at once, so every folder is still pruned and its
    // record rewritten; the first failure is returned at the end.
    if (auto written = write_record(folder, stored); !written) note(written.error());
  }
  if (!first_error.empty()) return std::unexpected(first_error);
  return {};
}

}  // namespace quillo
