// Feeds arbitrary bytes to the display frame check for both display models. Each answer must
// be success or a non-empty message, and a file can match at most one of the two sizes.
#include "eink/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto og = quillo::eink::validate_png(bytes, 800, 480);
  auto x = quillo::eink::validate_png(bytes, 1872, 1404);
  if (!og && og.error().empty()) std::abort();
  if (!x && x.error().empty()) std::abort();
  if (og && x) std::abort();
  return 0;
}
