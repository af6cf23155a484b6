#pragma once
// Frame sizes of the TRMNL display models, in pixels (landscape).

#include <array>
#include <cstdint>

namespace quillo {

struct FrameSize {
  std::uint32_t width;
  std::uint32_t height;
};

inline constexpr FrameSize og_frame{800, 480};     // TRMNL OG
inline constexpr FrameSize x_frame{1872, 1404};    // TRMNL X
inline constexpr std::array<FrameSize, 2> display_frames{og_frame, x_frame};

// True when width and height are exactly those of a display model.
constexpr bool is_display_frame(std::uint32_t width, std::uint32_t height) {
  for (const FrameSize& frame : display_frames) {
    if (frame.width == width && frame.height == height) return true;
  }
  return false;
}

}  // namespace quillo
