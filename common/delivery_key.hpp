#pragma once
// The delivery key rule, the same for the companion and the application.

#include <cstddef>
#include <string_view>

namespace quillo {

inline constexpr std::size_t max_key_bytes = 1024;

// 1 to 1024 bytes of ASCII letters, digits and "._~+/=-".
bool valid_key(std::string_view key);

}  // namespace quillo
