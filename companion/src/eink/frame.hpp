#pragma once
// The gate for display frames: a PNG of exactly the display's size, 1-bit greyscale, not
// animated, at most 1,000,000 bytes, that decodes completely.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillo::eink {

inline constexpr std::size_t max_frame_bytes = 1'000'000;
inline constexpr std::string_view frame_size_message = "Display image must be no larger than 1 MB";

// Checks `bytes` (the whole file) against the requested size. Messages:
// "Display image must be no larger than 1 MB" (empty or above 1,000,000 bytes),
// "Display image must match your device dimensions and be a 1-bit monochrome PNG",
// "Animated PNG is not a display frame" (an acTL chunk before the image data),
// "Image is too large" (decoded size not representable), or libpng's own error text for a
// file it cannot decode (bad signature, CRC mismatch, damaged or short image data).
// Writes nothing to standard error and touches no file.
std::expected<void, std::string> validate_png(std::string_view bytes, std::uint32_t width, std::uint32_t height);

}  // namespace quillo::eink
