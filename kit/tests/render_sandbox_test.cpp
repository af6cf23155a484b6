// Display frames are drawn by quillo-render, which bounds itself before it reads the PDF. A real
// issue gives the frame the renderer gives in-process; small hostile files that cost a careless
// reader seconds and gigabytes are refused as too complex (or as not an issue) within the
// bounds, and leave no frame behind.
#include "kit/render_sandbox.hpp"
#include "tests/support/confinement.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/pdf_builder.hpp"
#include "tests/support/process.hpp"
#include "tools/sample_issue.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

namespace quillo {
namespace {

namespace fs = std::filesystem;

TEST(RenderSandbox, ARealIssueDrawsAsInProcessAndEveryBombIsRefusedWithinTheBounds) {
  test::TempDir dir;
  tools::SampleIssue issue;
  issue.pages = 4;
  test::write_file(dir / "issue.pdf", tools::sample_issue_pdf(issue));
  for (const auto photos : DisplayPhotos::allCases()) {
    SCOPED_TRACE(std::string(photos.rawValue()));
    ASSERT_TRUE(DisplayRenderer::render(dir / "issue.pdf", dir / "in-process.png", DisplayModel::x, photos));
    const auto drawn =
        renderSandboxed(test::quillo_render_bin, dir / "issue.pdf", dir / "sandboxed.png", DisplayModel::x, photos);
    ASSERT_TRUE(drawn) << drawn.error().errorDescription();
    EXPECT_EQ(test::read_file(dir / "sandboxed.png"), test::read_file(dir / "in-process.png"));
    EXPECT_EQ(fs::status(dir / "sandboxed.png").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // Text in a font the file does not carry: the renderer reads the font configuration inside its
  // sandbox and finds the font among the system's fonts, so the frame differs from a blank
  // page's. A font folder of the user's that fontconfig has no cache for is scanned there, and
  // the cache it cannot write costs the frame nothing. (Drawn in the sandbox only: this process
  // keeps no system font that its exit handlers would trip on.)
  test::TempDir home;
  fs::create_directories(home / ".local/share/fonts");
  for (const auto& font : fs::recursive_directory_iterator("/usr/share/fonts")) {
    if (font.path().extension() != ".ttf") continue;
    fs::copy_file(font.path(), home / ".local/share/fonts/own.ttf");
    break;
  }
  ASSERT_TRUE(fs::exists(home / ".local/share/fonts/own.ttf")) << "no TrueType font under /usr/share/fonts";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  test::write_file(dir / "system-font.pdf", test::letter_pdf(1, "BT /F1 96 Tf 40 500 Td (Quillo) Tj ET"));
  test::write_file(dir / "blank.pdf", test::letter_pdf(1));
  for (const std::string name : {"system-font", "blank"}) {
    const auto drawn = renderSandboxed(test::quillo_render_bin, dir / (name + ".pdf"), dir / (name + ".png"), DisplayModel::og);
    ASSERT_TRUE(drawn) << name << ": " << drawn.error().errorDescription();
  }
  EXPECT_NE(test::read_file(dir / "system-font.png"), test::read_file(dir / "blank.png"));
  EXPECT_FALSE(fs::exists(home / ".cache")) << "a cache written from inside the sandbox";

  const std::vector<std::pair<std::string, std::string>> bombs = {
      {"catalog-array-5m", test::catalog_array_pdf(5'000'000)},
      {"catalog-array-30m", test::catalog_array_pdf(30'000'000)},
      {"kids-2m", test::repeated_kids_pdf(2'000'000, true)},
      {"kids-10m", test::repeated_kids_pdf(10'000'000, true)},
      {"nested-arrays-1m", test::nested_arrays_pdf(1'000'000)},
      {"xref-1g", test::xref_bomb_pdf(std::size_t{1} << 30)},
  };
  std::vector<std::pair<std::string, std::future<std::expected<void, RenderError>>>> runs;
  for (const auto& [name, bytes] : bombs) {
    test::write_file(dir / (name + ".pdf"), bytes);
    runs.emplace_back(name, std::async(std::launch::async, [&dir, name] {
                        return renderSandboxed(test::quillo_render_bin, dir / (name + ".pdf"), dir / (name + ".png"),
                                               DisplayModel::x, DisplayPhotos::dithered);
                      }));
  }
  for (auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    const auto result = run.get();
    ASSERT_FALSE(result);
    const auto error = result.error().displayError();
    ASSERT_TRUE(error);
    EXPECT_TRUE(*error == DisplayError::tooComplex || *error == DisplayError::invalidPDF) << result.error().errorDescription();
    EXPECT_FALSE(fs::exists(dir / (name + ".png")));
  }
}

// What holds the renderer while it draws, seen from outside: its seccomp filter, no new
// privileges, its address-space and CPU-time limits. It is caught waiting for the end of its
// standard input, which it reads only once it is confined.
TEST(RenderSandbox, TheRendererIsConfinedBeforeItReadsAByte) {
  test::TempDir dir;
  test::write_file(dir / "a.pdf", test::letter_pdf(1));
  test::expect_parse_bounds(test::observe_confinement({test::quillo_render_bin, "og", "threshold", "whole"}, dir / "a.pdf"));
}

}  // namespace
}  // namespace quillo
