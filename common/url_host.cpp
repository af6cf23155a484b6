#include "common/url_host.hpp"

#include "common/url.hpp"
#include "common/utf8.hpp"

#include <dlfcn.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quillo::url_detail {
namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
bool is_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// UTS #46 through libidn2.
//
// libidn2 implements the UTS #46 mapping, but its non-transitional lookup also applies IDNA2008
// rules that the URL Standard does not want: it rejects symbols such as U+2665 and emoji, and it
// always checks hyphens. Both are worked around per label below.

// libidn2 (with libunistring) is loaded at the first label that needs it, not at every start of
// a program that may parse a URL: most runs meet only ASCII host names, or none.
struct Idn2 {
  decltype(&idn2_lookup_u8) lookup_u8 = nullptr;
  decltype(&idn2_free) free = nullptr;
};

const Idn2* idn2() {
  static const Idn2 loaded = [] {
    Idn2 lib;
    if (void* handle = ::dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL)) {
      lib.lookup_u8 = reinterpret_cast<decltype(&idn2_lookup_u8)>(::dlsym(handle, "idn2_lookup_u8"));
      lib.free = reinterpret_cast<decltype(&idn2_free)>(::dlsym(handle, "idn2_free"));
    }
    return lib;
  }();
  return loaded.lookup_u8 != nullptr && loaded.free != nullptr ? &loaded : nullptr;
}

// Runs one libidn2 lookup on a label. Returns the lower-cased ASCII result or the libidn2 code
// (IDN2_MALLOC when the library cannot be loaded: the label cannot be processed).
std::expected<std::string, int> idn2_label(const std::string& utf8, int flags) {
  const Idn2* lib = idn2();
  if (lib == nullptr) return std::unexpected(IDN2_MALLOC);
  char* raw = nullptr;
  const int rc = lib->lookup_u8(reinterpret_cast<const uint8_t*>(utf8.c_str()), reinterpret_cast<uint8_t**>(&raw),
                                flags | IDN2_NFC_INPUT);
  const auto release = [lib](char* p) { lib->free(p); };
  std::unique_ptr<char, decltype(release)> out(raw, release);
  if (rc != IDN2_OK) return std::unexpected(rc);
  std::string s = out ? std::string(out.get()) : std::string();
  for (char& c : s) c = ascii_lower(c);
  return s;
}

bool has_deviation(std::u32string_view label) {
  return std::any_of(label.begin(), label.end(), [](char32_t c) {
    return c == 0x00DF || c == 0x03C2 || c == 0x200C || c == 0x200D || c == 0x1E9E;
  });
}

// Code points whose UTS #46 treatment changed after the Unicode version of libidn2's tables:
// newer tables map them (or ignore them) where libidn2 still refuses them or maps them the old
// way. Applied before libidn2 sees a label.
std::u32string update_mapping(std::u32string_view label) {
  std::u32string out;
  for (char32_t c : label) {
    switch (c) {
      case 0x180E:                          // MONGOLIAN VOWEL SEPARATOR: ignored
      case 0x206A: case 0x206B: case 0x206C:  // deprecated format characters: ignored
      case 0x206D: case 0x206E: case 0x206F:
        break;
      case 0x04C0: out += char32_t{0x04CF}; break;   // CYRILLIC LETTER PALOCHKA
      case 0x1E9E: out += char32_t{0x00DF}; break;   // LATIN CAPITAL LETTER SHARP S
      case 0x2183: out += char32_t{0x2184}; break;   // ROMAN NUMERAL REVERSED ONE HUNDRED
      case 0x2F868: out += char32_t{0x36FC}; break;  // CJK COMPATIBILITY IDEOGRAPH-2F868
      default: out += c;
    }
  }
  return out;
}

// Code points of the right-to-left scripts (Hebrew, Arabic, Syriac, Thaana, N'Ko, Samaritan,
// Mandaic and their presentation forms, and the historic RTL scripts of plane 1).
bool has_right_to_left(std::u32string_view label) {
  return std::any_of(label.begin(), label.end(), [](char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
  });
}

// Non-transitional processing of one label. When the IDNA2008 table refuses a code point,
// transitional processing decides instead: for labels without deviation characters both modes
// map alike, and libidn2's transitional path checks only the UTS #46 status of each code point.
std::expected<std::string, int> uts46_label_core(std::u32string_view label) {
  const std::string utf8 = u32_to_utf8(label);
  auto r = idn2_label(utf8, IDN2_NONTRANSITIONAL);
  // libidn2's transitional path skips the bidi rule, so right-to-left labels never take it.
  if (!r && r.error() == IDN2_DISALLOWED && !has_deviation(label) && !has_right_to_left(label)) {
    r = idn2_label(utf8, IDN2_TRANSITIONAL);
  }
  return r;
}

// Converts an ASCII-or-A-label result back to code points.
std::optional<std::u32string> unicode_of(std::string_view ascii) {
  if (ascii.size() >= 4 && ascii.substr(0, 4) == "xn--") return punycode_decode(ascii.substr(4));
  return std::u32string(ascii.begin(), ascii.end());
}

std::optional<std::string> ascii_of(std::u32string_view label) {
  if (is_ascii(label)) return std::string(label.begin(), label.end());
  auto encoded = punycode_encode(label);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

// One non-ASCII label. libidn2 always applies the hyphen checks (leading, trailing, "--" in
// third and fourth place) that the URL Standard turns off. For such labels every hyphen is
// replaced by a digit that the label does not use, the label is processed, and the hyphens are
// put back before encoding.
std::optional<std::string> uts46_label(std::u32string_view original) {
  std::u32string label = update_mapping(original);
  if (label.find(U'\0') != std::u32string::npos) return std::nullopt;
  auto r = uts46_label_core(label);
  if (r) return *r;
  if (r.error() != IDN2_HYPHEN_STARTEND && r.error() != IDN2_2HYPHEN) return std::nullopt;

  for (char32_t& c : label) {
    if (c == 0xFE63 || c == 0xFF0D) c = '-';  // mapped to "-" by UTS #46
  }
  const auto hyphens = static_cast<std::size_t>(std::count(label.begin(), label.end(), U'-'));
  for (char32_t digit = '0'; digit <= '9'; ++digit) {
    if (label.find(digit) != std::u32string::npos) continue;
    std::u32string stand_in = label;
    std::replace(stand_in.begin(), stand_in.end(), U'-', digit);
    auto mapped = uts46_label_core(stand_in);
    if (!mapped) return std::nullopt;
    auto code_points = unicode_of(*mapped);
    if (!code_points) return std::nullopt;
    if (static_cast<std::size_t>(std::count(code_points->begin(), code_points->end(), digit)) != hyphens) {
      continue;  // the mapping produced this digit itself; try another one
    }
    std::replace(code_points->begin(), code_points->end(), digit, U'-');
    return ascii_of(*code_points);
  }
  return std::nullopt;
}

// RFC 5893's Bidi rule for a label of a domain that holds right-to-left text, as far as the
// label's ASCII ends tell: it starts with a letter and ends with a letter or digit. libidn2
// applies the whole rule to right-to-left labels themselves; this covers the other labels of
// such a domain and the hyphens that the hyphen workaround hid from libidn2.
bool bidi_ends_valid(std::u32string_view label) {
  if (label.empty()) return true;
  auto letter = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const char32_t first = label.front();
  const char32_t last = label.back();
  if (first < 0x80 && !letter(first)) return false;
  if (last < 0x80 && !letter(last) && !is_ascii_digit(last)) return false;
  return true;
}

// An ASCII label starting with "xn--" inside a domain that is being processed in full: the
// Punycode must decode to a non-ASCII label that is valid and encodes back to the same text.
bool valid_a_label(const std::string& lower) {
  auto decoded = punycode_decode(std::string_view(lower).substr(4));
  if (!decoded || decoded->empty() || is_ascii(*decoded)) return false;
  auto again = uts46_label(*decoded);
  return again && *again == lower;
}

// ---------------------------------------------------------------------------------------------
// IPv4

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = domain.find('.', start);
    parts.push_back(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return is_ascii_hex(static_cast<unsigned char>(c)); });
  }
  return false;
}

// Values above 2^32 are clamped; they fail the range checks either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = input.find('.', start);
    parts.push_back(input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  const std::string failure(url_error::invalid_ipv4);
  if (parts.size() > 4) return std::unexpected(failure);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(failure);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(failure);
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::unexpected(failure);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// IPv6

std::expected<std::string, std::string> parse_ipv6(std::u32string_view input) {
  const auto failure = std::unexpected(std::string(url_error::invalid_ipv6));
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : char32_t(-1); };
  constexpr char32_t eof = char32_t(-1);

  if (at(p) == ':') {
    if (at(p + 1) != ':') return failure;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != eof) {
    if (piece == 8) return failure;
    if (at(p) == ':') {
      if (compress) return failure;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != eof && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return failure;
      p -= length;
      if (piece > 6) return failure;
      int numbers_seen = 0;
      while (at(p) != eof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return failure;
          }
        }
        if (at(p) == eof || !is_ascii_digit(at(p))) return failure;
        while (at(p) != eof && is_ascii_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return failure;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return failure;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return failure;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == eof) return failure;
    } else if (at(p) != eof) {
      return failure;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return failure;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> skip_start;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      skip_start = i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (skip_start && *skip_start == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    unsigned v = address[i];
    do {
      hex.insert(hex.begin(), digits[v % 16]);
      v /= 16;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------------------------

constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700, initial_bias = 72,
                        initial_n = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / damp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((base - tmin) * tmax) / 2) {
    delta /= base - tmin;
    k += base;
  }
  return k + (((base - tmin + 1) * delta) / (delta + skew));
}

char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

}  // namespace

// ---------------------------------------------------------------------------------------------

std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = decode_utf8(text.substr(i));
    out += seq.code_point;  // U+FFFD for an invalid sequence
    i += seq.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string output;
  std::size_t b = input.rfind('-');
  if (b == std::string_view::npos) b = 0;
  for (std::size_t j = 0; j < b; ++j) {
    const auto c = static_cast<unsigned char>(input[j]);
    if (c >= 0x80) return std::nullopt;
    output += c;
  }
  std::uint32_t n = initial_n, i = 0, bias = initial_bias;
  for (std::size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
    const std::uint32_t oldi = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (in >= input.size()) return std::nullopt;
      const auto c = static_cast<unsigned char>(input[in++]);
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0' + 26;
      } else if (c >= 'a' && c <= 'z') {
        digit = c - 'a';
      } else if (c >= 'A' && c <= 'Z') {
        digit = c - 'A';
      } else {
        return std::nullopt;
      }
      if (digit > (UINT32_MAX - i) / w) return std::nullopt;
      i += digit * w;
      const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      if (w > UINT32_MAX / (base - t)) return std::nullopt;
      w *= base - t;
    }
    const auto count = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(i - oldi, count, oldi == 0);
    if (i / count > UINT32_MAX - n) return std::nullopt;
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

std::optional<std::string> punycode_encode(std::u32string_view input) {
  std::string output;
  for (char32_t c : input) {
    if (c < 0x80) output += static_cast<char>(c);
  }
  const auto basic = static_cast<std::uint32_t>(output.size());
  std::uint32_t h = basic;
  if (basic > 0) output += '-';
  std::uint32_t n = initial_n, delta = 0, bias = initial_bias;
  while (h < input.size()) {
    std::uint32_t m = UINT32_MAX;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (UINT32_MAX - delta) / (h + 1)) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = base;; k += base) {
          const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          output += encode_digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        output += encode_digit(q);
        bias = adapt(delta, h + 1, h == basic);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return output;
}

}  // namespace quillo::url_detail

namespace quillo {

using namespace url_detail;

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  const std::string failure(url_error::invalid_idn);
  if (is_ascii(domain)) {
    // ASCII names are only lower-cased; their labels are not validated further.
    std::string out(domain);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  std::u32string text = utf8_to_u32(domain);
  for (char32_t& c : text) {
    if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = '.';  // ideographic and full-width stops
  }
  std::string out;
  std::vector<std::u32string> labels;  // each label as it ends up, in code points
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find(U'.', start);
    std::u32string label = text.substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start);
    std::string ascii;
    if (is_ascii(label)) {
      ascii.assign(label.begin(), label.end());
      for (char& c : ascii) c = ascii_lower(c);
      if (ascii.starts_with("xn--") && !valid_a_label(ascii)) return std::unexpected(failure);
    } else {
      auto mapped = uts46_label(label);
      if (!mapped) return std::unexpected(failure);
      ascii = std::move(*mapped);
    }
    auto code_points = unicode_of(ascii);
    if (!code_points) return std::unexpected(failure);
    labels.push_back(std::move(*code_points));
    out += ascii;
    if (dot == std::u32string::npos) break;
    out += '.';
    start = dot + 1;
  }
  if (out.empty()) return std::unexpected(failure);
  if (std::any_of(labels.begin(), labels.end(), [](const auto& l) { return has_right_to_left(l); }) &&
      !std::all_of(labels.begin(), labels.end(), [](const auto& l) { return bidi_ends_valid(l); })) {
    return std::unexpected(failure);
  }
  return out;
}

namespace url_detail {

std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected(std::string(url_error::invalid_ipv6));
    return parse_ipv6(utf8_to_u32(input.substr(1, input.size() - 2)));
  }
  if (opaque) {
    const std::u32string cps = utf8_to_u32(input);
    for (char32_t c : cps) {
      if (is_forbidden_host_code_point(c)) return std::unexpected(std::string(url_error::invalid_domain_character));
    }
    std::string out;
    for (char32_t c : cps) {
      if (c <= 0x1F || c > 0x7E) {
        std::string bytes;
        append_utf8(bytes, c);
        for (unsigned char b : bytes) {
          static constexpr char hex[] = "0123456789ABCDEF";
          out += '%';
          out += hex[b >> 4];
          out += hex[b & 0xF];
        }
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }
  const std::string domain = lossy_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) {
    const std::u32string cps = utf8_to_u32(domain);
    if (std::any_of(cps.begin(), cps.end(), is_forbidden_domain_code_point)) {
      return std::unexpected(std::string(url_error::invalid_domain_character));
    }
    return ascii;
  }
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(std::string(url_error::invalid_domain_character));
    }
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace url_detail
}  // namespace quillo
