#include "redact.hpp"

#include <cstdlib>

namespace quillo {

std::string without(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  if (secret.size() < min_secret_piece) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + redacted.size())) {
      text.replace(at, secret.size(), redacted);
    }
    return text;
  }
  // From each place in the text, the longest run that the secret also holds; one of at least
  // min_secret_piece bytes goes. A run cut short where another began still leaves less than
  // that in the open, since the scan resumes right after the part replaced.
  std::string out;
  out.reserve(text.size());
  const std::string_view view(text);
  for (std::size_t i = 0; i < view.size();) {
    std::size_t length = 0;
    while (i + length < view.size() && secret.find(view.substr(i, length + 1)) != std::string_view::npos) ++length;
    if (length >= min_secret_piece) {
      out += redacted;
      i += length;
    } else {
      out += view[i];
      ++i;
    }
  }
  return out;
}

std::string without_secrets(std::string text) {
  if (const char* key = std::getenv("QUILLO_PRINT_TOKEN")) text = without(std::move(text), key);
  if (const char* value = std::getenv("QUILLO_EINK_WEBHOOK")) {
    const std::string_view webhook(value);
    // The whole address first, then every piece of the part after the host: "https://host/path?query"
    // -> "/path?query", since a request line quotes it without the host.
    text = without_whole(std::move(text), webhook);
    if (auto scheme = webhook.find("://"); scheme != std::string_view::npos) {
      if (auto path = webhook.find('/', scheme + 3); path != std::string_view::npos && webhook.size() - path > 1) {
        text = without(std::move(text), webhook.substr(path));
      }
    }
  }
  return text;
}

std::string without_whole(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + redacted.size())) {
    text.replace(at, secret.size(), redacted);
  }
  return text;
}

}  // namespace quillo
