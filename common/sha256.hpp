#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of what the open file `fd` holds from its current offset to its end, read in pieces
// (no copy of the whole file in memory), in the same form; nothing when it cannot be read or
// holds more than `limit` bytes.
std::optional<std::string> fd_sha256_hex(int fd, std::size_t limit);

// SHA-256 of the files' bytes one after the other, read in pieces (no copy of a file in memory),
// in the same form. A file that cannot be opened, or fails to read part way, counts as no bytes.
std::string files_sha256_hex(const std::vector<std::filesystem::path>& paths);

}  // namespace quillo
