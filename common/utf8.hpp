#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillo {

// One step of UTF-8 decoding: the code point that starts `bytes` (not empty) and the length of
// its sequence. An ill-formed sequence gives valid == false, U+FFFD, and the length of its
// maximal invalid subpart (at least 1), as the Unicode standard recommends for replacing it.
struct Utf8Sequence {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Sequence decode_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD (one replacement per
// maximal invalid subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing Unicode white space (ASCII white space and the other
// White_Space code points).
std::string trim_whitespace(std::string_view text);

}  // namespace quillo
