#pragma once
// Turns the front page of an issue PDF into a display frame: a 1-bit greyscale PNG of the
// model's exact size, readable only by the user. The page is fitted to the frame height and
// centred (or, with the top layout, scaled to the frame's width from its top-left corner),
// drawn into a white 8-bit grey raster and thresholded at grey 170; optionally the pixels
// where a picture or a tint shows are dithered instead.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kit/display_model.hpp"

namespace quillo {

// Why a render failed: one of the display errors, or the file system's own error when the
// frame's permissions could not be set.
class RenderError {
 public:
  RenderError(DisplayError error) : display_(error) {}
  RenderError(DisplayError::Case error) : display_(error) {}
  explicit RenderError(std::error_code system) : system_(system) {}

  std::optional<DisplayError> displayError() const { return display_; }
  std::error_code systemError() const { return system_; }
  // The user-facing description.
  std::string errorDescription() const;

 private:
  std::optional<DisplayError> display_;
  std::error_code system_;
};

// One byte per pixel, 0 black to 255 white, rows of exactly `width` bytes, first row at the top.
struct GreyRaster {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint8_t at(int column, int row) const {
    return pixels[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(column)];
  }
};

// The grey level below which a pixel of the frame is black.
inline constexpr int kWhiteThreshold = 170;

class DisplayRenderer {
 public:
  // Renders page 0 of `pdf` to a PNG frame at `to` and sets its permissions to 0600. A file
  // there is replaced, or left as it is when it already holds the same frame. The PDF must
  // have 1 to 4 unrotated US Letter portrait pages. With `dithered` photos, the page's pictures
  // and tints are marked (see picture_marks.hpp) and the page is drawn once: pixels where a
  // picture shows become an Atkinson halftone (or, for a picture that holds text such as a
  // scan, its own threshold), pixels where a tint shows an ordered halftone, except where what
  // is painted over them would be black on white paper, which stays black. Every other pixel
  // is thresholded as with `threshold`, so a page without pictures or tints gives the same
  // frame either way.
  static std::expected<void, RenderError> render(const std::filesystem::path& pdf, const std::filesystem::path& to,
                                                 DisplayModel model, DisplayPhotos photos = DisplayPhotos::threshold,
                                                 DisplayLayout layout = DisplayLayout::whole);

  // The frame `render` makes, as PNG bytes, drawn from the PDF open for reading at `pdf`
  // (read from its current offset to its end). Opens and writes no file of its own.
  static std::expected<std::string, RenderError> drawFrame(int pdf, DisplayModel model,
                                                           DisplayPhotos photos = DisplayPhotos::threshold,
                                                           DisplayLayout layout = DisplayLayout::whole);

  // Stores a frame's PNG bytes at `to` as `render` does: a file there is replaced, or left as
  // it is when it already holds the same bytes; mode 0600 either way.
  static std::expected<void, RenderError> writeFrame(const std::filesystem::path& to, const std::string& png);

  // The same drawing as `render`, stopped at the 8-bit grey raster before the threshold.
  static std::expected<GreyRaster, RenderError> rasterise(const std::filesystem::path& pdf, DisplayModel model,
                                                          DisplayLayout layout = DisplayLayout::whole);
};

}  // namespace quillo
