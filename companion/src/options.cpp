/*
 * Finds options and flags by exact element match. Both unsigned parsers share one routine that
 * takes the upper bound, so overflow is caught during parsing, before any narrowing.
 */
#include "options.hpp"

#include <algorithm>
#include <limits>

namespace quillo {
namespace {

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    auto digit = static_cast<std::uint64_t>(c - '0');
    // This tests value * 10 + digit <= max without overflowing. For the u32 bound 4294967295 with
    // value 429496729: digit 6 gives (4294967295 - 6) / 10 = 428496728, which is below value, so
    // it fails; digit 5 gives 429496729, so it passes.
    if (value > (max - digit) / 10) return std::unexpected(std::string("number too large to fit in target type"));
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Option find_option(const std::vector<std::string>& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end()) return {};
  // An option that is the last element has no value. A following element that starts with "-" is
  // still taken as the value.
  if (std::next(it) == args.end()) return {Option::State::missing_value, {}};
  return {Option::State::present, *std::next(it)};
}

bool has_flag(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  auto value = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::unexpected(value.error());
  // The bound was already applied while parsing, so this cast cannot truncate.
  return static_cast<std::uint32_t>(*value);
}

}  // namespace quillo
