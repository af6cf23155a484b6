// The renderer alone, without QuilloBar's process start: render_frame PDF OUT.png og|x
#include <iostream>

#include "kit/display_renderer.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: render_frame PDF OUT.png og|x\n";
    return 2;
  }
  auto model = quillo::DisplayModel::fromRawValue(argv[3]);
  if (!model) return 2;
  auto result = quillo::DisplayRenderer::render(argv[1], argv[2], *model);
  if (!result) {
    std::cerr << result.error().errorDescription() << "\n";
    return 1;
  }
  return 0;
}
