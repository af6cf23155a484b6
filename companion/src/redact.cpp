#include "redact.hpp"

#include <cstdlib>

namespace quillo {

std::string without(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + redacted.size())) {
    text.replace(at, secret.size(), redacted);
  }
  return text;
}

std::string without_secrets(std::string text) {
  if (const char* key = std::getenv("QUILLO_PRINT_TOKEN")) text = without(std::move(text), key);
  if (const char* value = std::getenv("QUILLO_EINK_WEBHOOK")) {
    const std::string_view webhook(value);
    text = without(std::move(text), webhook);
    // The part after the host: "https://host/path?query" -> "/path?query".
    if (auto scheme = webhook.find("://"); scheme != std::string_view::npos) {
      if (auto path = webhook.find('/', scheme + 3); path != std::string_view::npos && webhook.size() - path > 1) {
        text = without(std::move(text), webhook.substr(path));
      }
    }
  }
  return text;
}

}  // namespace quillo
