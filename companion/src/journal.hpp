#pragma once
// Lines for the systemd journal. When the program runs as a service whose output goes to the
// journal, systemd sets JOURNAL_STREAM to "{device}:{inode}" of that stream; a line written to
// it may then start with sd-daemon's "<N>" to carry its priority. Anywhere else (a terminal,
// the tray application's pipe) lines are written as they are.

#include <string>
#include <string_view>

namespace quillo::journal {

// sd-daemon priorities (syslog levels) used by this program.
enum class Priority { err = 3, warning = 4, notice = 5, info = 6 };

// True when `journal_stream` ("{device}:{inode}" in decimal) names the open file `fd`.
bool names_stream(std::string_view journal_stream, int fd);

// `text` with "<N>" put before each of its lines (a line feed inside `text` starts a new line).
std::string with_priority(Priority priority, std::string_view text);

// Writes `text` and a line feed to standard output (fd 1) or standard error (fd 2), each line
// tagged with its priority when that stream is the journal's, and flushes it.
void write_line(int fd, Priority priority, std::string_view text);

// `text` as write_line would write it to `fd`, without the final line feed.
std::string line_for(int fd, Priority priority, std::string_view text);

}  // namespace quillo::journal
