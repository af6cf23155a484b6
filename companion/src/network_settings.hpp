#pragma once
// What curl may be told beyond Quillo's own options: a certificate authority to trust and
// connect-to lines (another address for a host), from the file network.conf in the state
// directory, which a person writes on purpose (for a local test service, for instance). curl
// itself runs with -q, so ~/.curlrc is never read; proxies come from the standard environment
// variables (https_proxy, no_proxy), which curl reads by itself.

#include <expected>
#include <string>
#include <string_view>

namespace quillo {

inline constexpr std::string_view network_settings_file = "network.conf";

// network.conf as curl configuration lines: each "cacert = ..." and "connect-to = ..." of the
// text, its value double-quoted; blank lines and lines starting with "#" are skipped. Any other
// line, or a value holding a double quotation mark, a backslash or a control character, fails
// with "{path}: line {n}: only cacert and connect-to lines are read" or
// "{path}: line {n}: the value cannot be read".
std::expected<std::string, std::string> network_config_lines(std::string_view text, const std::string& path);

// The lines of HOME/.config/quillo/network.conf; empty when there is no such file (or no
// absolute HOME). Its reading errors (not a regular file, larger than 64 KB) and the rules
// above fail, naming the file.
std::expected<std::string, std::string> network_config();

}  // namespace quillo
