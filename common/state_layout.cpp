#include "common/state_layout.hpp"

#include "common/sha256.hpp"

namespace quillo::state_layout {

std::string feed_dir_name(std::string_view origin, std::string_view key) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  std::string text(origin);
  text += '\n';
  text += key;
  return sha256_hex(text);
}

std::string display_dir_name(std::string_view normalized_webhook) { return sha256_hex(normalized_webhook); }

}  // namespace quillo::state_layout
