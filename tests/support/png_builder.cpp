/*
 * Builds PNGs by filling a pixel buffer with a pattern in build_png and handing its row pointers
 * to libpng in encode. libpng's error callback jumps back into encode, so failures become
 * exceptions. The other helpers work on finished bytes: find_chunk walks the chunk list from the
 * signature, and chunk frames new data with a length and a CRC, so inserted or rewritten chunks
 * stay valid.
 */
#include "tests/support/png_builder.hpp"

#include <png.h>

#include <array>
#include <csetjmp>
#include <stdexcept>
#include <vector>

namespace quillo::test {
namespace {

// Table-driven CRC-32 as PNG chunks use it. The 256-entry table is built once on the first call,
// and the register starts and ends inverted.
std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::uint32_t read_be32(const std::string& s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// The length field counts only the data, while the CRC covers type and data. The frame adds 12
// bytes.
std::string chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

// Offset of the first chunk of `type` (its length field).
std::size_t find_chunk(const std::string& png, std::string_view type) {
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    if (std::string_view(png).substr(at + 4, 4) == type) return at;
    at += 12 + read_be32(png, at);
  }
  throw std::invalid_argument("chunk not found: " + std::string(type));
}

// Stores libpng's message in the string given as error pointer (Encoded::error) and jumps back to
// the setjmp in encode, which throws it.
void on_error(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  png_longjmp(png, 1);
}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void on_flush(png_structp) {}

// Grey (0) and palette (3) fall through to 1, since a palette pixel is a single index.
int channels_of(int colour_type) {
  switch (colour_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// Owns the output and the pixel, row and palette buffers, so they stay alive while libpng reads
// them.
struct Encoded {
  std::string out;
  std::string error;
  std::vector<png_byte> pixels;
  std::vector<png_bytep> rows;
  std::vector<png_color> palette;
};

void encode(const PngLayout& layout, Encoded& e) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &e.error, on_error, nullptr);
  png_infop info = png_create_info_struct(png);
  // on_error returns control here. The structs are freed before the exception is thrown.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png encode: " + e.error);
  }
  png_set_write_fn(png, &e.out, on_write, on_flush);
  png_set_IHDR(png, info, layout.width, layout.height, layout.bit_depth, layout.colour_type,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (layout.colour_type == 3) {
    // A grey ramp over 2^bit_depth entries: bit depth 2 gives 0, 85, 170, 255. The entries == 1
    // case keeps the division off zero.
    int entries = 1 << layout.bit_depth;
    for (int i = 0; i < entries; ++i) {
      auto v = static_cast<png_byte>(entries == 1 ? 0 : i * 255 / (entries - 1));
      e.palette.push_back({v, v, v});
    }
    png_set_PLTE(png, info, e.palette.data(), entries);
  }
  png_write_info(png, info);
  png_write_image(png, e.rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
}

}  // namespace

std::string build_png(const PngLayout& layout) {
  Encoded e;
  const int channels = channels_of(layout.colour_type);
  const std::size_t bits_per_pixel = static_cast<std::size_t>(channels * layout.bit_depth);
  // Rows round up to whole bytes: 800 pixels at 1 bit give 100 bytes, and RGB at 8 bits gives
  // 2400.
  const std::size_t row_bytes = (layout.width * bits_per_pixel + 7) / 8;
  // Zeroed because samples narrower than a byte are ORed in.
  e.pixels.assign(row_bytes * layout.height, 0);
  // A fixed seed makes noise images identical on every call.
  std::uint32_t seed = 12345;
  const unsigned max_sample = layout.bit_depth >= 16 ? 0xFFFF : (1u << layout.bit_depth) - 1;
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    png_byte* row = e.pixels.data() + row_bytes * y;
    for (std::uint32_t x = 0; x < layout.width; ++x) {
      unsigned sample = 0;
      switch (layout.pattern) {
        // blank uses the top value, which is white in grey and the last palette entry. checker
        // alternates blocks of 8 by 8 pixels.
        case PngPattern::blank: sample = max_sample; break;
        case PngPattern::checker: sample = ((x / 8 + y / 8) % 2) != 0 ? max_sample : 0; break;
        case PngPattern::noise:
          seed = seed * 1103515245u + 12345u;
          // One sample per pixel, copied into every channel below.
          sample = (seed >> 16) & max_sample;
          break;
      }
      for (int c = 0; c < channels; ++c) {
        std::size_t bit = (static_cast<std::size_t>(x) * channels + c) * layout.bit_depth;
        if (layout.bit_depth == 16) {
          row[bit / 8] = static_cast<png_byte>(sample >> 8);
          row[bit / 8 + 1] = static_cast<png_byte>(sample);
        } else if (layout.bit_depth == 8) {
          row[bit / 8] = static_cast<png_byte>(sample);
        } else {
          // Packs from the high bit down: at 1 bit, x = 3 sits at bit offset 3 of its byte, giving
          // shift 4.
          int shift = 8 - layout.bit_depth - static_cast<int>(bit % 8);
          row[bit / 8] = static_cast<png_byte>(row[bit / 8] | (sample << shift));
        }
      }
    }
  }
  e.rows.resize(layout.height);
  for (std::uint32_t y = 0; y < layout.height; ++y) e.rows[y] = e.pixels.data() + row_bytes * y;
  encode(layout, e);
  return e.out;
}

std::string frame_png(std::uint32_t width, std::uint32_t height, PngPattern pattern) {
  PngLayout layout;
  layout.width = width;
  layout.height = height;
  layout.pattern = pattern;
  return build_png(layout);
}

std::string insert_chunk_before_idat(std::string png, std::string_view type, std::string_view data) {
  png.insert(find_chunk(png, "IDAT"), chunk(type, data));
  return png;
}

std::string insert_chunk_before_iend(std::string png, std::string_view type, std::string_view data) {
  png.insert(find_chunk(png, "IEND"), chunk(type, data));
  return png;
}

std::string corrupt_crc(std::string png, std::string_view type) {
  std::size_t at = find_chunk(png, type);
  // The CRC follows the 8 bytes of length and type plus the data. The low bit of its first byte is
  // flipped.
  std::size_t crc_at = at + 8 + read_be32(png, at);
  png[crc_at] = static_cast<char>(png[crc_at] ^ 0x01);
  return png;
}

std::string cut_idat(std::string png, std::size_t drop) {
  std::size_t at = find_chunk(png, "IDAT");
  std::uint32_t length = read_be32(png, at);
  // At least one data byte must remain. The old chunk, all 12 + length bytes, is replaced by one
  // rebuilt with a new length and CRC.
  if (drop >= length) throw std::invalid_argument("cut_idat: IDAT too small");
  std::string data = png.substr(at + 8, length - drop);
  png.replace(at, 12 + length, chunk("IDAT", data));
  return png;
}

std::string pad_png_to(std::string png, std::size_t size) {
  if (size < png.size() + 12) throw std::invalid_argument("pad_png_to: target too small");
  // The chunk's 12-byte frame comes out of the padding: a 1000-byte PNG padded to 4096 gets 3084
  // data bytes.
  std::string padding(size - png.size() - 12, '\0');
  return insert_chunk_before_iend(std::move(png), "quPd", padding);
}

// Eight bytes: the frame count, then the play count, each big-endian.
std::string actl_data(std::uint32_t frames, std::uint32_t plays) { return be32(frames) + be32(plays); }

}  // namespace quillo::test
