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

}  // namespace quillo
