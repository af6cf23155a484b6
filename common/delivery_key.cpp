/*
 * A key is checked first against the length bounds, then byte by byte against a fixed set. The
 * first byte outside the set ends the check with false.
 */
#include "common/delivery_key.hpp"

#include <algorithm>

namespace quillo {

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > max_key_bytes) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._~+/=-").find(c) != std::string_view::npos;
  });
}

}  // namespace quillo
