/*
 * Thin stdio wrappers: out leaves its text buffered, and the others flush.
 */
#include "output.hpp"

#include <cstdio>

namespace quillo::output {

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void out_line(std::string_view text) {
  out(text);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void write_flushed(int fd, std::string_view text) {
  // Any descriptor other than 2 goes to standard output.
  std::FILE* stream = fd == 2 ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void flush_all() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace quillo::output
