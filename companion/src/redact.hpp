#pragma once
// Keeps the delivery key and the webhook address out of every text the companion writes or
// returns (a curl diagnosis may quote them, for instance under "verbose" in ~/.curlrc).

#include <cstddef>
#include <string>
#include <string_view>

namespace quillo {

inline constexpr std::string_view redacted = "[redacted]";

// The shortest piece of a secret that is never shown: diagnostic output may cut a secret into
// pieces (curl's trace wraps lines at 64 columns and shows 16 bytes a row).
inline constexpr std::size_t min_secret_piece = 6;

// `text` with every run of `min_secret_piece` or more bytes that also appears in `secret`
// replaced by "[redacted]" (the longest run from each place); a secret shorter than that is
// replaced where it appears whole. An empty secret changes nothing.
std::string without(std::string text, std::string_view secret);

// `text` with every whole occurrence of `secret` replaced by "[redacted]".
std::string without_whole(std::string text, std::string_view secret);

// `text` without the delivery key and the webhook address of this process's environment
// (QUILLO_PRINT_TOKEN, QUILLO_EINK_WEBHOOK): no piece of the key, the webhook address where it
// appears whole, and no piece of its path and query, which a request line quotes without the host.
std::string without_secrets(std::string text);

}  // namespace quillo
