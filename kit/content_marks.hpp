#pragma once
// Rewrites decoded PDF content (of a page, a form or a tiling pattern) so that one drawing of
// the page tells tints and inline pictures apart from black-and-white art:
// - a fill or stroke colour outside text objects whose grey is a tint (between kTintDarkest and
//   kTintLightest) becomes the DeviceRGB colour (L, L, 250/255) for its grey L (a stroke's grey
//   is first multiplied by kStrokeDarkening, so that a thin line keeps dots in every row and
//   column of the ordered dither); no other painting gives that blue with equal red and green,
//   and what is painted over a tint lowers it; text keeps its own colours, so a tint set before
//   a text object is set back to the original for the text and to the tint after it;
// - an inline image that is not a stencil mask is followed by `inline_marks`, the fills that mark
//   a picture.
// Colours are read in DeviceGray, DeviceRGB, DeviceCMYK and the ICC-based, calibrated spaces of
// one, three or four components; colours of other spaces (patterns, separations, indexed) are
// left as they are.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillo {

// Grey levels, 0 black to 1 white, between which a painted colour is a tint.
inline constexpr double kTintDarkest = 0.1;
inline constexpr double kTintLightest = 0.94;
inline constexpr double kStrokeDarkening = 0.5;

// The number of components of a colour space named in content (a device name such as
// /DeviceRGB, or a resource name): 1, 3 or 4 for a space whose colours can be read as grey,
// none for any other.
using ColourSpaceLookup = std::function<std::optional<int>(std::string_view name)>;

struct MarkedContent {
  std::string content;
  std::size_t tints = 0;          // colours turned into marked tints
  std::size_t inline_images = 0;  // inline images followed by the marks
};

// `content` rewritten, or none when it has neither tints nor inline images to mark.
std::optional<MarkedContent> mark_content(std::string_view content, const ColourSpaceLookup& spaces,
                                          std::string_view inline_marks);

}  // namespace quillo
