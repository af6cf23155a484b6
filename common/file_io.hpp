#pragma once
// The read and write loops on a file descriptor. Each program words the errno its own way.

#include <cstddef>
#include <expected>
#include <string_view>

namespace quillo {

// Writes all of `bytes` to `fd`, going on after short writes and interruptions.
// Fails with the errno of the write that failed.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// Reads into `into` until it holds `size` bytes or the file ends, going on after short reads and
// interruptions: the count read (less than `size` only at the end of the file). Fails with the
// errno of the read that failed.
std::expected<std::size_t, int> read_fully(int fd, void* into, std::size_t size);

}  // namespace quillo
