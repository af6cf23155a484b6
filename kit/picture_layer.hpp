#pragma once
// Puts every picture of a PDF document into one optional-content layer of its own, so that a
// renderer that honours optional content can draw the pages with and without their pictures.
// Pictures are image XObjects (photographs, cut-outs with soft masks, image masks), wherever
// they are used, and the inline images of the front page's content and of every form and
// tiling pattern.

#include <cstddef>
#include <string_view>
#include <vector>

#include <qpdf/QPDFObjectHandle.hh>

class QPDF;
class QPDFPageObjectHelper;

namespace quillo {

// The layer's title, unique enough not to meet a layer of the document's own.
inline constexpr std::string_view kPictureLayerTitle = "Quillo pictures 5f3c9a";

// Adds the layer to `qpdf` and makes every picture a member of it, visible by default: each
// resource name of an image XObject then names a small form of the layer that draws the image.
// Image XObjects that already belong to a layer of the document keep it. Every object is looked
// at once, in file order, whatever the nesting of the forms that use it; content streams are
// decoded to look for inline images, at most kMaxInlineContentBytes of them in total (the
// inline images past that stay outside the layer), and rewritten only when they have some.
// Appends every indirect object it changed or made to `changed`, each once. Returns the number
// of pictures put in the layer; with none the document is left as it was.
std::size_t put_pictures_in_layer(QPDF& qpdf, QPDFPageObjectHelper& front_page, std::vector<QPDFObjectHandle>& changed);

inline constexpr std::size_t kMaxInlineContentBytes = std::size_t{64} << 20;

}  // namespace quillo
