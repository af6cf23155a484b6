#pragma once
// Reads display frames back for the tests: the PNG header as written, and the pixels as bits.

#include <png.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillo::test {

struct FrameFile {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = -1;
  int interlace = -1;
  std::vector<std::uint8_t> white;  // one byte per pixel: 1 white, 0 black, rows from the top

  bool is_white(int column, int row) const { return white[static_cast<std::size_t>(row) * width + static_cast<std::size_t>(column)] != 0; }
  std::size_t black_count() const {
    std::size_t n = 0;
    for (auto v : white) n += v == 0;
    return n;
  }
};

inline std::uint32_t big_endian32(const std::string& bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

// Throws when the bytes are not a PNG whose first chunk is IHDR.
inline FrameFile read_frame(const std::string& png) {
  static const std::string signature("\x89PNG\r\n\x1a\n", 8);
  if (png.size() < 33 || png.compare(0, 8, signature) != 0 || png.compare(12, 4, "IHDR") != 0) {
    throw std::runtime_error("not a PNG with an IHDR chunk first");
  }
  FrameFile frame;
  frame.width = big_endian32(png, 16);
  frame.height = big_endian32(png, 20);
  frame.bit_depth = std::uint8_t(png[24]);
  frame.colour_type = std::uint8_t(png[25]);
  frame.interlace = std::uint8_t(png[28]);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) throw std::runtime_error(image.message);
  image.format = PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> grey(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) throw std::runtime_error(image.message);
  frame.white.resize(grey.size());
  for (std::size_t i = 0; i < grey.size(); ++i) frame.white[i] = grey[i] >= 128 ? 1 : 0;
  return frame;
}

}  // namespace quillo::test
