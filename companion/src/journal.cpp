/*
 * Tags lines with sd-daemon priorities only when the target stream is the one JOURNAL_STREAM
 * names. names_stream compares the variable's device and inode with fstat of the descriptor, and
 * to_journal caches that answer once per stream.
 */
#include "journal.hpp"

#include "output.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

namespace quillo::journal {
namespace {

bool parse_number(std::string_view text, unsigned long long& value) {
  if (text.empty()) return false;
  // from_chars takes no sign or space here and must consume the whole field, so "12:34" parses
  // while "12 :34" or "-1:34" does not.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Asked once per stream: the variable and the streams do not change while the program runs
// (a program started anew by exec asks again).
bool to_journal(int fd) {
  static const bool out = [] {
    const char* value = std::getenv("JOURNAL_STREAM");
    return value != nullptr && names_stream(value, 1);
  }();
  static const bool err = [] {
    const char* value = std::getenv("JOURNAL_STREAM");
    return value != nullptr && names_stream(value, 2);
  }();
  return fd == 1 ? out : fd == 2 ? err : false;
}

}  // namespace

bool names_stream(std::string_view journal_stream, int fd) {
  const auto colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!parse_number(journal_stream.substr(0, colon), device) ||
      !parse_number(journal_stream.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string with_priority(Priority priority, std::string_view text) {
  const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
  std::string tagged = prefix;
  for (char c : text) {
    tagged += c;
    // A prefix follows each line feed, so Priority::info with "a\nb" gives "<6>a\n<6>b".
    if (c == '\n') tagged += prefix;
  }
  return tagged;
}

std::string line_for(int fd, Priority priority, std::string_view text) {
  return to_journal(fd) ? with_priority(priority, text) : std::string(text);
}

void write_line(int fd, Priority priority, std::string_view text) {
  // The final line feed is added after tagging, so it gets no prefix of its own.
  output::write_flushed(fd, line_for(fd, priority, text) + '\n');
}

}  // namespace quillo::journal
