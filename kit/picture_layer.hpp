#pragma once
// Puts every picture of a PDF document into one optional-content layer of its own, so that a
// renderer that honours optional content can draw the pages with and without their pictures.
// Pictures are image XObjects (photographs, cut-outs with soft masks, image masks), wherever
// they are used, and the inline images of the front page's content and of every form and
// tiling pattern.

#include <cstddef>
#include <string_view>

class QPDF;
class QPDFPageObjectHelper;

namespace quillo {

// The layer's title, unique enough not to meet a layer of the document's own.
inline constexpr std::string_view kPictureLayerTitle = "Quillo pictures 5f3c9a";

// Adds the layer to `qpdf` and makes every picture a member of it, visible by default. Image
// XObjects that already belong to a layer of the document keep it. Content streams are only
// rewritten when they contain inline images, and each at most once, whatever the nesting of
// the forms that use it; at most kMaxInlineContentBytes of them in total, after which the
// remaining inline images stay outside the layer. Returns the number of pictures put in the
// layer; with none the document is left as it was.
std::size_t put_pictures_in_layer(QPDF& qpdf, QPDFPageObjectHelper& front_page);

inline constexpr std::size_t kMaxInlineContentBytes = std::size_t{64} << 20;

}  // namespace quillo
