#pragma once
// A private, sealed in-memory copy of some bytes, for a child that reads them as a file.

#include "unique_fd.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quillo {

// A memory file (memfd) holding exactly `bytes`, sealed so that nobody can change, grow or
// shrink it, positioned at its start, its descriptor at 10 or above and closed on exec (a
// child gets it through run_program's descriptor 3). Errors: os_error texts.
std::expected<UniqueFd, std::string> sealed_copy(std::string_view bytes);

// The same for the regular file at `path` of at most `limit` bytes, copied by the kernel (the
// bytes never pass through this program's memory). Fails as read_whole_file does: os_error
// texts, "{path} is not a regular file", and `too_large` (or "{path} is larger than {limit}
// bytes" when that is empty) for a file that is or grows larger.
std::expected<UniqueFd, std::string> sealed_file_copy(const std::string& path, std::size_t limit,
                                                      std::string_view too_large = {});

}  // namespace quillo
