#pragma once
// Old issues' files do not pile up: after a delivery, the issue PDFs and rendered frames of all
// but the latest issues are removed from the state directory and from every feed connection
// directory. Receipts, markers, records and anything else stay.

#include <cstddef>
#include <ctime>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillo {

inline constexpr std::size_t kept_issues = 7;

// The issue a file belongs to when it is an issue's PDF or rendered frame: "{issue}.pdf",
// "{issue}.display.png" or "{issue}.preview.png", with an identifier of the issue rule's
// characters; nothing for every other name.
std::optional<std::string> issue_of_file(std::string_view name);

// The issues whose files stay: `current`, the issues in `named` (those a download record
// points at), and the newest of the rest by the time of their newest file, up to `kept_issues`
// issues counting `current` (equal times: the greater identifier counts as newer).
std::set<std::string> issues_to_keep(const std::map<std::string, std::timespec>& newest, const std::string& current,
                                     const std::set<std::string>& named);

// Removes the PDFs and frames of the issues not kept from `state_dir` and its feed
// directories, `current` being the issue just delivered. Regular files only; the first
// failure to read a folder or remove a file is returned, after the rest was tried.
std::expected<void, std::string> prune_issue_files(const std::string& state_dir, const std::string& current);

}  // namespace quillo
