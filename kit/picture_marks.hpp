#pragma once
// Marks every picture of a PDF document so that one drawing of the page tells, pixel by pixel,
// where a picture shows and what is painted over it. Pictures are image XObjects (photographs,
// cut-outs with soft or stencil masks), wherever they are used, and the inline images of the
// front page's content and of every form and tiling pattern; stencil masks (/ImageMask), which
// paint a shape in one colour like text, are not pictures.
//
// Right after a picture is drawn, two fills over its footprint (its unit square, through its
// own soft or stencil mask) recolour what was just drawn there: the first, a neutral grey with
// the blend mode /Saturation, makes it grey with the luminosity it had; the second, green of
// level 254/255 with /Lighten, raises the green channel to 254. A pixel showing a picture is
// then (Y, 254, Y) for its grey Y below 254, and anything painted over it later blends into all
// three channels alike: the red (and blue) channel is the grey the reader sees, the green
// channel what the painting over the picture would give on white paper. Pixels no picture
// reaches keep their colours. Tints of drawn art are marked alike with a full green channel
// (see content_marks.hpp), so both are told apart from each other and from black and white.

#include <cstddef>
#include <vector>

#include <qpdf/QPDFObjectHandle.hh>

class QPDF;
class QPDFPageObjectHelper;

namespace quillo {

// Marks the pictures of `qpdf`: each resource name of an image XObject then names a small form
// that draws the image and the two fills; inline images are followed by the fills; the tints of
// the front page's content and of every form and tiling pattern are marked. Every object
// is looked at once, in file order, whatever the nesting of the forms that use it; content
// streams are decoded to look for inline images and tints, at most kMaxInlineContentBytes of
// them in total (the content past that stays unmarked), and rewritten only when they have some.
// Appends every indirect object it changed or made to `changed`, each once. Returns the number
// of pictures and tints marked; with none the document is left as it was.
std::size_t mark_pictures(QPDF& qpdf, QPDFPageObjectHelper& front_page, std::vector<QPDFObjectHandle>& changed);

inline constexpr std::size_t kMaxInlineContentBytes = std::size_t{64} << 20;

}  // namespace quillo
