// The renderer alone, without QuilloBar's process start:
//   render_frame PDF OUT.png og|x [threshold|dithered [whole|top]]
#include <iostream>

#include "kit/display_renderer.hpp"

// Parses the display model, the photo treatment and the layout from their raw names, taking
// threshold and whole when the last two are left out, then renders the PDF into the PNG path.
// Exits 2 on a wrong argument count or any name not recognised, 1 with the renderer's error
// description, otherwise 0.
int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::cerr << "usage: render_frame PDF OUT.png og|x [threshold|dithered [whole|top]]\n";
    return 2;
  }
  auto model = quillo::DisplayModel::fromRawValue(argv[3]);
  auto photos = argc >= 5 ? quillo::DisplayPhotos::fromRawValue(argv[4]) : quillo::DisplayPhotos::threshold;
  auto layout = argc == 6 ? quillo::DisplayLayout::fromRawValue(argv[5]) : quillo::DisplayLayout::whole;
  if (!model || !photos || !layout) return 2;
  auto result = quillo::DisplayRenderer::render(argv[1], argv[2], *model, *photos, *layout);
  if (!result) {
    std::cerr << result.error().errorDescription() << "\n";
    return 1;
  }
  return 0;
}
