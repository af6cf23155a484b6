#pragma once
// Keeps the delivery key and the webhook address out of every text the companion writes or
// returns (a curl diagnosis may quote them, for instance under "verbose" in ~/.curlrc).

#include <string>
#include <string_view>

namespace quillo {

inline constexpr std::string_view redacted = "[redacted]";

// `text` with every occurrence of `secret` replaced by "[redacted]"; an empty secret changes nothing.
std::string without(std::string text, std::string_view secret);

// `text` without the delivery key and the webhook address of this process's environment
// (QUILLO_PRINT_TOKEN, QUILLO_EINK_WEBHOOK). Of the webhook, its path and query are removed
// too, since a request line quotes them without the host.
std::string without_secrets(std::string text);

}  // namespace quillo
