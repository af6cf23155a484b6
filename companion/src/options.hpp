#pragma once
// Reading the command line: named options, flags and unsigned decimal numbers.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

// A named option found by its first occurrence anywhere in the argument list (element 0
// included); its value is the element right after it.
struct Option {
  enum class State { absent, missing_value, present };
  State state = State::absent;
  std::string value;  // set when present
  bool has_value() const { return state == State::present; }
};

Option find_option(const std::vector<std::string>& args, std::string_view name);

// True when any element equals `name`.
bool has_flag(const std::vector<std::string>& args, std::string_view name);

// Unsigned decimal: an optional "+" and one or more ASCII digits. Messages:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type". Digits are read left to right, so whichever
// fault comes first decides the message.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text);

}  // namespace quillo
