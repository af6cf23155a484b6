#pragma once
// Where a PDF page paints raster images: the bounds of every image XObject, inline image and
// image mask that its content draws, found by following the current transformation matrix
// through the page's content and the form XObjects it uses.

#include <vector>

class QPDFPageObjectHelper;

namespace quillo {

// An axis-aligned box in the page's default user space (points, y upwards): the bounds of an
// image's unit square under the matrix in force when it is painted. Clipping is not applied.
struct ImageBounds {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Every image the page paints, in content order. Content that cannot be parsed ends the search
// there: the images found before it are kept.
std::vector<ImageBounds> image_bounds(QPDFPageObjectHelper& page);

}  // namespace quillo
