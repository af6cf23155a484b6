// Feeds arbitrary text to the webhook checks. A webhook that passes comes back in its
// normalised form, which goes between double quotes into curl's configuration, so it must hold
// no double quote, backslash, control character or line break, must name the vendor's https
// host and an /api/ path, and, while within the length limit, must pass the checks again
// unchanged. A webhook that fails gets one of the known messages.
#include "common/constants.hpp"
#include "common/url.hpp"
#include "eink/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

bool known_error(const std::string& message) {
  namespace e = quillo::url_error;
  for (std::string_view known : {e::empty_host, e::invalid_idn, e::invalid_port, e::invalid_ipv4, e::invalid_ipv6,
                                 e::invalid_domain_character, e::relative_without_base,
                                 quillo::eink::paste_webhook_message}) {
    if (message == known) return true;
  }
  return message == quillo::eink::vendor_webhook_message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto normalized = quillo::eink::normalize_webhook(input);
  if (!normalized) {
    if (!known_error(normalized.error())) fail("unknown message", normalized.error());
    return 0;
  }
  const std::string& url = *normalized;
  const std::string prefix = "https://" + std::string(quillo::constants::display_vendor_domain) + "/api/";
  if (!url.starts_with(prefix) || url.size() == prefix.size()) fail("not a vendor /api/ address", url);
  for (unsigned char c : url) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '#') fail("unsafe character in normalised address", url);
  }
  // Percent-encoding can take a normalised address past the 2048-byte limit of the checks (an
  // invalid byte becomes "%EF%BF%BD"); within the limit it must pass again unchanged.
  if (url.size() > quillo::eink::max_webhook_bytes) return 0;
  auto again = quillo::eink::normalize_webhook(url);
  if (!again || *again != url) fail("normalisation is not stable", url);
  return 0;
}
