#pragma once
// Parser and serialiser for absolute URLs, following the WHATWG URL Standard (no base URL).
//
// A failed parse yields one of these descriptions:
//   "empty host", "invalid international domain name", "invalid port number",
//   "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
//   "relative URL without a base".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

namespace url_error {
inline constexpr std::string_view empty_host = "empty host";
inline constexpr std::string_view invalid_idn = "invalid international domain name";
inline constexpr std::string_view invalid_port = "invalid port number";
inline constexpr std::string_view invalid_ipv4 = "invalid IPv4 address";
inline constexpr std::string_view invalid_ipv6 = "invalid IPv6 address";
inline constexpr std::string_view invalid_domain_character = "invalid domain character";
inline constexpr std::string_view relative_without_base = "relative URL without a base";
}  // namespace url_error

// A parsed URL. Every text is already in its serialised (percent-encoded, ASCII host) form.
struct Url {
  std::string scheme;                       // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;          // serialised host: domain, IPv4, "[IPv6]", opaque or ""
  std::optional<std::uint16_t> port;        // absent when none was given or it was the default
  bool opaque_path = false;                 // "mailto:x": the path is one opaque text
  std::vector<std::string> path;            // segments; one item holding the text when opaque_path
  std::optional<std::string> query;         // without "?"
  std::optional<std::string> fragment;      // without "#"

  // The serialisation (the URL Standard's href).
  std::string href() const;

  // The component getters of the URL Standard's API.
  std::string protocol() const;  // scheme + ":"
  std::string host_port() const; // hostname, then ":port" when a port is set (API name "host")
  std::string hostname() const;
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;    // "" or "?query"
  std::string hash() const;      // "" or "#fragment"
  bool special() const;
};

// Parses `input` (UTF-8; invalid sequences are read as U+FFFD) as an absolute URL.
std::expected<Url, std::string> parse_url(std::string_view input);

// The host parser's "domain to ASCII" step for a percent-decoded domain (UTF-8): UTS #46
// mapping and checks, A-labels for international names, lower-cased ASCII otherwise.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

// Default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace quillo
