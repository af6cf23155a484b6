#pragma once
// Host parsing for the URL parser: domains (through UTS #46), IPv4, IPv6 and opaque hosts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::url_detail {

// Parses the host text of a URL (UTF-8, still percent-encoded) and returns its serialisation.
// `opaque` is true for URLs whose scheme is not special.
std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque);

// RFC 3492 Punycode on code points; nullopt on malformed input or overflow.
std::optional<std::u32string> punycode_decode(std::string_view encoded);
std::optional<std::string> punycode_encode(std::u32string_view label);

// UTF-8 <-> code points. Decoding reads invalid sequences as U+FFFD.
std::u32string utf8_to_u32(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::string u32_to_utf8(std::u32string_view text);

}  // namespace quillo::url_detail
