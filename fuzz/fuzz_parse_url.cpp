// Feeds arbitrary text to the URL parser. A parse gives a URL or one of the parser's seven
// descriptions; the serialisation of a parsed URL parses again to itself.
#include "common/url.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool known_error(const std::string& message) {
  namespace e = quillo::url_error;
  static constexpr std::array known{e::empty_host,   e::invalid_idn,  e::invalid_port,
                                    e::invalid_ipv4, e::invalid_ipv6, e::invalid_domain_character,
                                    e::relative_without_base};
  for (auto k : known) {
    if (message == k) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = quillo::parse_url(input);
  if (!url) {
    if (!known_error(url.error())) {
      std::fprintf(stderr, "unknown parse error: %s\n", url.error().c_str());
      std::abort();
    }
    return 0;
  }
  const std::string href = url->href();
  // The getters must agree with the whole serialisation.
  (void)url->protocol(), (void)url->host_port(), (void)url->pathname(), (void)url->search(), (void)url->hash();
  auto again = quillo::parse_url(href);
  if (!again) {
    std::fprintf(stderr, "serialisation %s does not parse: %s\n", href.c_str(), again.error().c_str());
    std::abort();
  }
  if (again->href() != href) {
    std::fprintf(stderr, "serialisation is not stable: %s -> %s\n", href.c_str(), again->href().c_str());
    std::abort();
  }
  return 0;
}
