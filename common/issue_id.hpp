#pragma once
// The issue identifier rule: what the companion downloads, stores and uploads under.

#include <cstddef>
#include <string_view>

namespace quillo {

inline constexpr std::size_t max_issue_id_bytes = 160;

inline constexpr std::string_view invalid_issue_message = "Invalid issue identifier";

// 1 to 160 bytes, each an ASCII letter, digit, "-" or "_".
bool valid_issue_id(std::string_view issue);
// The same characters, no length bounds (the print rule).
bool valid_issue_characters(std::string_view issue);

}  // namespace quillo
