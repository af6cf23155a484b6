#pragma once

#include <string>
#include <string_view>

namespace quillo {

// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD (one replacement per
// maximal invalid subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing Unicode white space (ASCII white space and the other
// White_Space code points).
std::string trim_whitespace(std::string_view text);

}  // namespace quillo
