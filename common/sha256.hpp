#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillo {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a file's content, read in pieces (no copy of the whole file in memory), in the
// same form; nothing when the file cannot be opened or read.
std::optional<std::string> file_sha256_hex(const std::string& path);

}  // namespace quillo
