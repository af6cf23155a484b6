#pragma once
// The display vocabulary shared by the settings, the delivery run and the renderer: which TRMNL
// model the subscriber owns (and so the exact frame size), how photographs are drawn on it, where
// an issue goes, and the ways a display frame render can fail. The frame sizes are those of
// common/display_frames.hpp, which the companion checks against too.
//
// Each type wraps a plain enumeration, so cases read as `DisplayModel::og` and switch statements
// work on the value directly; raw values are the stored and exchanged forms.

#include "common/display_frames.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace quillo {

class DisplayModel {
 public:
  enum Case { og, x };

  constexpr DisplayModel(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  // "og" or "x" exactly (case-sensitive); any other text gives no model.
  static std::optional<DisplayModel> fromRawValue(std::string_view raw);
  static constexpr std::array<DisplayModel, 2> allCases() { return {og, x}; }

  std::string_view rawValue() const;
  // Label shown to the user, e.g. "TRMNL OG · 800 × 480" (UTF-8).
  std::string_view name() const;
  // Frame size in pixels, landscape.
  FrameSize frame() const;
  int width() const;
  int height() const;

 private:
  Case value_;
};

class DeliveryDestination {
 public:
  enum Case { printer, display, both };

  constexpr DeliveryDestination(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  // "printer", "display" or "both" exactly; titles and other texts give no destination.
  static std::optional<DeliveryDestination> fromRawValue(std::string_view raw);
  static constexpr std::array<DeliveryDestination, 3> allCases() { return {printer, display, both}; }

  std::string_view rawValue() const;
  // Label of the destination picker.
  std::string_view title() const;
  // Whether a delivery includes printing / a display frame.
  bool prints() const { return value_ != display; }
  bool displays() const { return value_ != printer; }

 private:
  Case value_;
};

// How a display frame turns the page's raster images (photographs) into black and white:
// `threshold` like everything else on the page, or `dithered` into a halftone by error
// diffusion. Text and drawings outside the images are thresholded either way.
class DisplayPhotos {
 public:
  enum Case { threshold, dithered };

  constexpr DisplayPhotos(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  // "threshold" or "dithered" exactly; any other text gives no choice.
  static std::optional<DisplayPhotos> fromRawValue(std::string_view raw);
  static constexpr std::array<DisplayPhotos, 2> allCases() { return {threshold, dithered}; }

  std::string_view rawValue() const;
  // Label of the choice in the settings window: "Sharp" or "Halftone".
  std::string_view title() const;

 private:
  Case value_;
};

// Which part of the page a display frame shows: the `whole` page fitted to the frame's height
// and centred, or its `top` scaled to the frame's width (masthead, lead photo, headline).
class DisplayLayout {
 public:
  enum Case { whole, top };

  constexpr DisplayLayout(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  // "whole" or "top" exactly; any other text gives no choice.
  static std::optional<DisplayLayout> fromRawValue(std::string_view raw);
  static constexpr std::array<DisplayLayout, 2> allCases() { return {whole, top}; }

  std::string_view rawValue() const;
  // Label of the choice in the settings window: "Whole page" or "Top, full width".
  std::string_view title() const;

 private:
  Case value_;
};

class DisplayError {
 public:
  enum Case { invalidPDF, render, save, tooComplex };

  constexpr DisplayError(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  // The user-facing description shown wherever the error is reported.
  std::string_view errorDescription() const;

 private:
  Case value_;
};

}  // namespace quillo
