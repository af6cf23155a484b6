#pragma once
// What the companion prints that the application reads back: the quiet outcomes of "print"
// (whole output lines), the states of the "download" record and of the "sync" result.

#include <string_view>

namespace quillo::result_lines {

// print / check
inline constexpr std::string_view printing_disabled = "Local printing is disabled in your Quillo preferences.";
inline constexpr std::string_view no_issue = "No issue ready yet.";
// Followed by the issue and ".".
inline constexpr std::string_view already_printed = "Already printed ";

// download: the record's "state"
inline constexpr std::string_view download_disabled = "disabled";
inline constexpr std::string_view download_waiting = "waiting";
inline constexpr std::string_view download_ready = "ready";

// sync: the result's "state"
inline constexpr std::string_view already_synced = "already_synced";
inline constexpr std::string_view uploaded = "uploaded";

}  // namespace quillo::result_lines
