#pragma once
// Builds PNG files in memory for tests with libpng, plus byte-level helpers that add chunks
// and damage finished files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillo::test {

enum class PngPattern { blank, checker, noise };

struct PngLayout {
  std::uint32_t width = 800;
  std::uint32_t height = 480;
  int colour_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bit_depth = 1;
  bool interlaced = false;  // Adam7
  PngPattern pattern = PngPattern::checker;
};

// The encoded PNG. Palette images get a grey palette of 2^bit_depth entries.
std::string build_png(const PngLayout& layout);

// A valid 1-bit greyscale frame of the given size.
std::string frame_png(std::uint32_t width, std::uint32_t height, PngPattern pattern = PngPattern::checker);

// Chunk-level edits. Chunks are found by their four-letter type; "first" means the first one.
// Inserts a chunk (with a correct CRC) right before the first IDAT.
std::string insert_chunk_before_idat(std::string png, std::string_view type, std::string_view data);
// Inserts a chunk right before IEND.
std::string insert_chunk_before_iend(std::string png, std::string_view type, std::string_view data);
// Flips one bit of the stored CRC of the first chunk of `type`.
std::string corrupt_crc(std::string png, std::string_view type);
// Shortens the data of the first IDAT by `drop` bytes, keeping its length field and CRC
// consistent, so only the compressed stream is cut short.
std::string cut_idat(std::string png, std::size_t drop);
// Pads a PNG to exactly `size` bytes with one private ancillary chunk before IEND (size must
// leave room for the 12-byte chunk frame).
std::string pad_png_to(std::string png, std::size_t size);
// An acTL chunk body: frame count and play count.
std::string actl_data(std::uint32_t frames, std::uint32_t plays);

}  // namespace quillo::test
