#pragma once
// What the program tells its caller on standard output and standard error, written through C's
// stdio: standard output is buffered until flushed (or the program ends), standard error is not.
// The program uses no C++ stream objects, so it starts without setting them up.

#include <string_view>

namespace quillo::output {

// Adds `text` to standard output's buffer.
void out(std::string_view text);

// Writes `text` and a line feed to standard output and flushes it.
void out_line(std::string_view text);

// Writes `text` to standard output (fd 1) or standard error (fd 2) and flushes that stream.
void write_flushed(int fd, std::string_view text);

// Flushes both streams (before the program replaces itself, say).
void flush_all();

}  // namespace quillo::output
