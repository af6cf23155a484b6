#include "prune.hpp"

#include "common/issue_id.hpp"
#include "common/state_layout.hpp"
#include "state.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>
#include <vector>

namespace quillo {
namespace {

constexpr std::array<std::string_view, 3> issue_file_endings = {".pdf", ".display.png", ".preview.png"};

bool newer(const std::timespec& a, const std::timespec& b) {
  return std::tie(a.tv_sec, a.tv_nsec) > std::tie(b.tv_sec, b.tv_nsec);
}

struct IssueFile {
  std::string path;
  std::string issue;
};

// The names in `dir`, or the operating system's error number.
std::expected<std::vector<std::string>, int> names_in(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return std::unexpected(errno);
  std::vector<std::string> names;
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

}  // namespace

std::optional<std::string> issue_of_file(std::string_view name) {
  for (std::string_view ending : issue_file_endings) {
    if (name.size() <= ending.size() || !name.ends_with(ending)) continue;
    const std::string_view issue = name.substr(0, name.size() - ending.size());
    if (valid_issue_characters(issue)) return std::string(issue);
  }
  return std::nullopt;
}

std::set<std::string> issues_to_keep(const std::map<std::string, std::timespec>& newest, const std::string& current,
                                     const std::set<std::string>& named) {
  std::vector<std::pair<std::string, std::timespec>> others;
  for (const auto& [issue, time] : newest) {
    if (issue != current) others.emplace_back(issue, time);
  }
  std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) {
    if (newer(a.second, b.second)) return true;
    if (newer(b.second, a.second)) return false;
    return a.first > b.first;
  });
  std::set<std::string> keep = named;
  keep.insert(current);
  for (std::size_t i = 0; i < others.size() && i + 1 < kept_issues; ++i) keep.insert(others[i].first);
  return keep;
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
      if (::lstat(feed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      folders.push_back(feed);
      if (auto issue = recorded_issue(feed)) named.insert(*issue);
    }
  } else if (names.error() != ENOENT) {
    note(os_error(names.error()));
  }

  std::vector<IssueFile> files;
  std::map<std::string, std::timespec> newest;
  for (const std::string& folder : folders) {
    auto names = names_in(folder);
    if (!names) {
      note(os_error(names.error()));
      continue;
    }
    for (const std::string& name : *names) {
      auto issue = issue_of_file(name);
      if (!issue) continue;
      const std::string path = folder + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto [slot, added] = newest.emplace(*issue, st.st_mtim);
      if (!added && newer(st.st_mtim, slot->second)) slot->second = st.st_mtim;
      files.push_back({path, *issue});
    }
  }

  const std::set<std::string> keep = issues_to_keep(newest, current, named);
  for (const IssueFile& file : files) {
    if (keep.contains(file.issue)) continue;
    if (::unlink(file.path.c_str()) != 0 && errno != ENOENT) note(os_error(errno));
  }
  if (!first_error.empty()) return std::unexpected(first_error);
  return {};
}

}  // namespace quillo
