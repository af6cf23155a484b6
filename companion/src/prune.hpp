#pragma once
// Old issues' files do not pile up: after a delivery, the issue PDFs and rendered frames of all
// but the latest issues are removed from the state directory and from every feed connection
// directory. Which files are Quillo's, and which issues are the latest, comes only from
// Quillo's own records: each folder where the companion stores issue PDFs keeps the list of the
// issues it stored there, in the order it stored them ("stored-issues.json"). No file is chosen
// by its name's shape or by its time: a file that no record names is never touched, and a
// clock or a file time that is wrong changes nothing. Receipts, markers, records and anything
// else stay.

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

inline constexpr std::size_t kept_issues = 7;

// The record of a folder's stored issues: {"issues":[oldest, ..., newest]}, compact.
inline constexpr std::string_view stored_issues_record = "stored-issues.json";

// The files of an issue in a folder that the record names: its PDF and the two frames the
// tray application renders from it.
std::vector<std::string> issue_file_names(const std::string& issue);

// The issues of `stored` (oldest first) whose files go: all but `current`, those in `named`
// (an issue a download record points at) and the newest of the rest, up to `kept_issues`
// issues counting `current`. In the order of `stored`.
std::vector<std::string> issues_to_drop(const std::vector<std::string>& stored, const std::string& current,
                                        const std::set<std::string>& named);

// Records that `issue` was just stored in `dir`: it becomes the newest of the folder's record
// (moved there when it was listed already). Identifiers that the issue rule refuses are not
// recorded. The record's errors are returned; a record that cannot be read counts as empty.
std::expected<void, std::string> note_stored_issue(const std::string& dir, const std::string& issue);

// Removes the files of the issues that the records of `state_dir` and of its feed directories
// let go, `current` being the issue just delivered, and takes them off the records. Regular
// files only; the first failure to read a folder or remove a file is returned, after the rest
// was tried (an issue whose file could not be removed stays on its record).
std::expected<void, std::string> prune_issue_files(const std::string& state_dir, const std::string& current);

}  // namespace quillo
