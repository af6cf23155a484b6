/*
 * Decodes UTF-8 one sequence at a time in decode_utf8; lossy_utf8, is_valid_utf8 and
 * trim_whitespace each advance by the length it returns, which is at least 1, so their loops
 * always end.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace quillo {

Utf8Sequence decode_utf8(std::string_view bytes) {
  constexpr char32_t replacement = 0xFFFD;
  // Reads the first byte unchecked: bytes must not be empty.
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t c = 0;
  // Bounds for the second byte only: narrowing them after E0, ED, F0 and F4 rejects overlong
  // forms, surrogates and values past U+10FFFF, so E0 80 fails at the second byte with length 1.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {replacement, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A truncated sequence covers the bytes already accepted: E2 82 at the end gives length 2,
    // while a bad continuation such as E2 41 gives length 1 and leaves 41 to decode next.
    if (k >= bytes.size()) return {replacement, k, false};
    const auto b = static_cast<unsigned char>(bytes[k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {replacement, k, false};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, need + 1, true};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence seq = decode_utf8(bytes.substr(i));
    if (seq.valid) {
      out.append(bytes.substr(i, seq.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += seq.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence seq = decode_utf8(bytes.substr(i));
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const Utf8Sequence seq = decode_utf8(text.substr(begin, end - begin));
    if (!seq.valid || !is_white_space(seq.code_point)) break;
    begin += seq.length;
  }
  while (end > begin) {
    // Steps back to the lead byte of the last sequence; unless that sequence decodes to exactly
    // end, trimming stops there.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Utf8Sequence seq = decode_utf8(text.substr(start, end - start));
    if (!seq.valid || seq.length != end - start || !is_white_space(seq.code_point)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace quillo
