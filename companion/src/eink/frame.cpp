#include "eink/frame.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace quillo::eink {
namespace {

const char* const shape_message = "Display image must match your device dimensions and be a 1-bit monochrome PNG";
constexpr std::size_t read_chunk = 8192;

// State shared with libpng's callbacks. libpng reports errors by calling the error function,
// which must not return; it jumps back to validate_png's setjmp point.
struct Decoder {
  std::string_view bytes;
  std::size_t offset = 0;
  bool in_header = true;
  bool animated = false;
  std::string error;
  // The row being decoded, held only during the check.
  std::vector<png_byte> row;
};

void on_error(png_structp png, png_const_charp message) {
  auto* decoder = static_cast<Decoder*>(png_get_error_ptr(png));
  decoder->error = message != nullptr ? message : "PNG decode error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* decoder = static_cast<Decoder*>(png_get_io_ptr(png));
  // Serve the request in slices of at most 8 KiB straight from the caller's bytes.
  while (length > 0) {
    std::size_t left = decoder->bytes.size() - decoder->offset;
    if (left == 0) png_error(png, "unexpected end of file");
    std::size_t n = std::min({length, left, read_chunk});
    std::memcpy(out, decoder->bytes.data() + decoder->offset, n);
    decoder->offset += n;
    out += n;
    length -= n;
  }
}

int on_unknown_chunk(png_structp png, png_unknown_chunkp chunk) {
  auto* decoder = static_cast<Decoder*>(png_get_user_chunk_ptr(png));
  if (decoder->in_header && std::memcmp(chunk->name, "acTL", 4) == 0) decoder->animated = true;
  // A chunk whose first letter is upper case is critical: a decoder that does not know it
  // cannot decode the image.
  if ((chunk->name[0] & 0x20) == 0) png_chunk_error(png, "unknown critical chunk");
  return 1;  // handled (ignored); unknown ancillary chunks are fine in a frame
}

struct ReadStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadStruct() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

// The part after the size test. Everything that changes after setjmp lives in `decoder` or in
// libpng's own structures, so nothing is left in an indeterminate state by the jump back.
std::expected<void, std::string> decode(Decoder& decoder, std::uint32_t width, std::uint32_t height) {
  ReadStruct rs;
  rs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &decoder, on_error, on_warning);
  if (rs.png == nullptr) return std::unexpected(std::string("out of memory"));
  rs.info = png_create_info_struct(rs.png);
  if (rs.info == nullptr) return std::unexpected(std::string("out of memory"));

  if (setjmp(png_jmpbuf(rs.png)) != 0) return std::unexpected(decoder.error);

  png_set_read_fn(rs.png, &decoder, on_read);
  png_set_read_user_chunk_fn(rs.png, &decoder, on_unknown_chunk);
  png_set_keep_unknown_chunks(rs.png, PNG_HANDLE_CHUNK_AS_DEFAULT, nullptr, 0);
  // A checksum mismatch is a fault in any chunk, ancillary ones included.
  png_set_crc_action(rs.png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);

  png_read_info(rs.png, rs.info);
  decoder.in_header = false;

  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(rs.png, rs.info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  if (w != width || h != height || colour != PNG_COLOR_TYPE_GRAY || depth != 1) {
    return std::unexpected(std::string(shape_message));
  }
  if (decoder.animated) return std::unexpected(std::string("Animated PNG is not a display frame"));

  std::uint64_t bits = 0, row_bytes = 0, total = 0;
  std::uint64_t channels = png_get_channels(rs.png, rs.info);
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(depth), &bits) ||
      __builtin_mul_overflow(bits, channels, &bits) || __builtin_add_overflow(bits, 7u, &bits) ||
      (row_bytes = bits / 8, __builtin_mul_overflow(row_bytes, static_cast<std::uint64_t>(h), &total)) ||
      total > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    return std::unexpected(std::string("Image is too large"));
  }

  // Every row of every pass is decoded (and so checked) into one row buffer: the pixels
  // themselves are not kept.
  const int passes = png_set_interlace_handling(rs.png);
  png_read_update_info(rs.png, rs.info);
  decoder.row.assign(static_cast<std::size_t>(row_bytes), 0);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(rs.png, decoder.row.data(), nullptr);
  }
  png_read_end(rs.png, nullptr);
  return {};
}

}  // namespace

std::expected<void, std::string> validate_png(std::string_view bytes, std::uint32_t width, std::uint32_t height) {
  if (bytes.empty() || bytes.size() > max_frame_bytes) {
    return std::unexpected(std::string(frame_size_message));
  }
  Decoder decoder;
  decoder.bytes = bytes;
  try {
    return decode(decoder, width, height);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("Image is too large"));
  }
}

}  // namespace quillo::eink
