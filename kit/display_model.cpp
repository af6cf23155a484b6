/*
 * Maps each option enum (display model, delivery destination, photo style, layout) and the display
 * error to fixed strings, and the model also to its frame size. Each fromRawValue scans allCases()
 * and returns the first case whose rawValue() equals the text exactly, case included, so the raw
 * strings must stay distinct. Each switch ends with a fallback return, an empty view or a zero
 * frame, which is reached only when value_ holds none of the listed cases.
 */
#include "kit/display_model.hpp"

#include "common/display_frames.hpp"

namespace quillo {

// A case missing from allCases() is never returned here, even though rawValue() still names it;
// unknown or empty text gives none.
std::optional<DisplayModel> DisplayModel::fromRawValue(std::string_view raw) {
  for (DisplayModel model : allCases()) {
    if (model.rawValue() == raw) return model;
  }
  return std::nullopt;
}

// These strings are exactly what fromRawValue accepts, so changing one changes which text reads
// back as this case.
std::string_view DisplayModel::rawValue() const {
  switch (value_) {
    case og: return "og";
    case x: return "x";
  }
  return {};
}

std::string_view DisplayModel::name() const {
  switch (value_) {
    // The middle dot and multiplication sign are universal character names, encoded by the
    // compiler's narrow execution character set.
    case og: return "TRMNL OG \u00B7 800 \u00D7 480";
    case x: return "TRMNL X \u00B7 1872 \u00D7 1404";
  }
  return {};
}

// The sizes come from og_frame and x_frame; the {0, 0} fallback makes width() and height() both 0.
FrameSize DisplayModel::frame() const {
  switch (value_) {
    case og: return og_frame;
    case x: return x_frame;
  }
  return {0, 0};
}

// The frame's width is cast to int, so width() and height() carry no range check of their own.
int DisplayModel::width() const { return static_cast<int>(frame().width); }

int DisplayModel::height() const { return static_cast<int>(frame().height); }

std::optional<DeliveryDestination> DeliveryDestination::fromRawValue(std::string_view raw) {
  for (DeliveryDestination destination : allCases()) {
    if (destination.rawValue() == raw) return destination;
  }
  return std::nullopt;
}

std::string_view DeliveryDestination::rawValue() const {
  switch (value_) {
    case printer: return "printer";
    case display: return "display";
    case both: return "both";
  }
  return {};
}

std::string_view DeliveryDestination::title() const {
  switch (value_) {
    case printer: return "Printer";
    case display: return "E-ink display";
    case both: return "Both";
  }
  return {};
}

std::optional<DisplayPhotos> DisplayPhotos::fromRawValue(std::string_view raw) {
  for (DisplayPhotos photos : allCases()) {
    if (photos.rawValue() == raw) return photos;
  }
  return std::nullopt;
}

std::string_view DisplayPhotos::rawValue() const {
  switch (value_) {
    case threshold: return "threshold";
    case dithered: return "dithered";
  }
  return {};
}

std::string_view DisplayPhotos::title() const {
  switch (value_) {
    case threshold: return "Sharp";
    case dithered: return "Halftone";
  }
  return {};
}

std::optional<DisplayLayout> DisplayLayout::fromRawValue(std::string_view raw) {
  for (DisplayLayout layout : allCases()) {
    if (layout.rawValue() == raw) return layout;
  }
  return std::nullopt;
}

std::string_view DisplayLayout::rawValue() const {
  switch (value_) {
    case whole: return "whole";
    case top: return "top";
  }
  return {};
}

std::string_view DisplayLayout::title() const {
  switch (value_) {
    case whole: return "Whole page";
    case top: return "Top, full width";
  }
  return {};
}

// The texts are written for the user; a value outside the four cases gives an empty view.
std::string_view DisplayError::errorDescription() const {
  switch (value_) {
    case invalidPDF: return "The issue must contain portrait US Letter pages.";
    case render: return "Could not render this display frame.";
    case save: return "Could not save the monochrome display frame.";
    case tooComplex: return "The issue's PDF is too complex to draw safely; no display frame was made.";
  }
  return {};
}

}  // namespace quillo
