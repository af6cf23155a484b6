// quillo-render: draws one display frame from an untrusted issue PDF inside the parse sandbox.
// QuilloBar runs it for every frame it renders (render_sandbox.cpp); nothing else needs it.
//
//   quillo-render MODEL PHOTOS LAYOUT     (raw values: og|x, threshold|dithered, whole|top)
//
// Input: the PDF as descriptor 3. Standard input is read to its end first, once the bounds are
// set (QuilloBar gives /dev/null; a test holds it open to look at the bounds). Output: the
// frame's PNG bytes on standard output, exit status 0; or the failure's case ("invalidPDF",
// "render") as the first line of standard error, exit status 1. A drawing that passes a bound
// ends with over_bound_status or a signal (SIGXCPU, SIGKILL) and writes nothing the parent takes.

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/file_io.hpp"
#include "common/sandbox/parse_sandbox.hpp"
#include "kit/display_renderer.hpp"

#if defined(__SANITIZE_ADDRESS__)
// In sanitizer builds: fontconfig, when the page needs it, keeps its configuration for the life
// of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace {

int say(std::string_view text, int status) {
  (void)quillo::write_all(STDERR_FILENO, text);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillo;
  if (argc != 4) return say("usage: quillo-render og|x threshold|dithered whole|top < /dev/null 3< issue.pdf\n", 2);
  const auto model = DisplayModel::fromRawValue(argv[1]);
  const auto photos = DisplayPhotos::fromRawValue(argv[2]);
  const auto layout = DisplayLayout::fromRawValue(argv[3]);
  if (!model || !photos || !layout) return say("quillo-render: unknown model, photos or layout\n", 2);

  // The font configuration is read inside the bounds, and only when the page names a font it
  // does not carry (an issue made for print carries all of its fonts): then fontconfig reads its
  // files and caches, and the fonts, for reading. It cannot write a cache from here; a stale one
  // (fonts added since) is scanned again for such a page until a program outside rewrites it, as
  // QuilloBar's application does at its start through Qt, and the system's fc-cache does for
  // packaged fonts.
  if (auto confined = sandbox::confine_render(); !confined) return say("quillo-render: " + confined.error() + "\n", 2);

  char drained[512];
  while (::read(STDIN_FILENO, drained, sizeof drained) > 0) {
  }

  auto png = DisplayRenderer::drawFrame(3, *model, *photos, *layout);
  if (!png) {
    if (sandbox::near_address_space_bound()) return sandbox::over_bound_status;
    const auto display = png.error().displayError();
    return say(display && *display == DisplayError::invalidPDF ? "invalidPDF\n" : "render\n", 1);
  }
  const int status = write_all(STDOUT_FILENO, *png) ? 0 : 2;
#if !defined(__SANITIZE_ADDRESS__)
  // The frame is out: the libraries' exit handlers would only free what the end of the process
  // frees (a millisecond per frame). Sanitizer builds run them, to look for leaks.
  ::_exit(status);
#endif
  return status;
}
