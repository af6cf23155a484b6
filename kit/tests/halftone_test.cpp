// Halftone frames of the page kinds a subscriber meets: text over a paper texture, a photograph
// or a tint; a chart of grey and coloured series; a grey scan of a printed page; a page of
// photographs among many paths. The fixtures are drawn here with cairo.
#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kit/display_renderer.hpp"
#include "kit/tests/frame_reader.hpp"
#include "tests/support/process.hpp"

// fontconfig, loaded by the PDF renderer, keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace quillo {
namespace {

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// A one-page US Letter PDF drawn by `draw` in points, origin at the top left.
std::string cairo_pdf(const std::function<void(cairo_t*)>& draw) {
  std::string pdf;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &pdf, 612, 792);
  cairo_t* cr = cairo_create(surface);
  draw(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return pdf;
}

// A grey picture whose grey at (x, y) is `grey(x, y)`, 0 to 255.
cairo_surface_t* grey_picture(int width, int height, const std::function<int(int, int)>& grey) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const auto g = static_cast<std::uint32_t>(std::clamp(grey(x, y), 0, 255));
      row[x] = (g << 16) | (g << 8) | g;
    }
  }
  cairo_surface_mark_dirty(image);
  return image;
}

// Paints `picture` stretched over the box (x, y, w, h) and releases it.
void paint_picture(cairo_t* cr, cairo_surface_t* picture, double x, double y, double w, double h) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, w / cairo_image_surface_get_width(picture), h / cairo_image_surface_get_height(picture));
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(picture);
}

// A repeatable grain, -amplitude to amplitude.
int grain(int x, int y, int amplitude) {
  const std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
  return static_cast<int>((h >> 7) % static_cast<std::uint32_t>(2 * amplitude + 1)) - amplitude;
}

// Lines of body text in the box (x, y) to (x + width, y + height), in the current colour.
void body_text(cairo_t* cr, double x, double y, double width, double height, double size) {
  static const char* const words[] = {"council", "harbour", "weather", "market", "the", "of", "and", "ferry",
                                      "residents", "said", "week", "local", "board", "opens", "river"};
  cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  int next = 0;
  for (double line = y + size; line <= y + height; line += size * 1.3) {
    cairo_move_to(cr, x, line);
    double at = x;
    while (true) {
      const char* word = words[next++ % 15];
      cairo_text_extents_t extents;
      cairo_text_extents(cr, word, &extents);
      if (at + extents.x_advance > x + width) break;
      cairo_show_text(cr, word);
      cairo_show_text(cr, " ");
      double cy = 0;
      cairo_get_current_point(cr, &at, &cy);
    }
  }
}

// Where the page lands in the frame (see the renderer): scale and offsets.
struct Placement {
  double s, tx, ty;
};
Placement placement_for(DisplayModel model, DisplayLayout layout) {
  if (layout == DisplayLayout::top) return {model.width() / 612.0, 0, 0};
  const double s = std::min(model.width() / 612.0, model.height() / 792.0);
  return {s, (model.width() - 612 * s) / 2, (model.height() - 792 * s) / 2};
}

// The frame pixels whose centres lie inside a box of the page, in points from the top left.
struct Block {
  int c0, r0, c1, r1;
  bool contains(int c, int r) const { return c >= c0 && c < c1 && r >= r0 && r < r1; }
};
Block block_for(DisplayModel model, DisplayLayout layout, double x0, double y0, double x1, double y1) {
  const Placement p = placement_for(model, layout);
  const auto first = [](double edge) { return static_cast<int>(std::ceil(edge - 0.5)); };
  return {std::max(first(p.tx + p.s * x0), 0), std::max(first(p.ty + p.s * y0), 0),
          std::min(first(p.tx + p.s * x1), model.width()), std::min(first(p.ty + p.s * y1), model.height())};
}

double black_share(const test::FrameFile& frame, const Block& block) {
  std::size_t black = 0, all = 0;
  for (int r = block.r0; r < block.r1; ++r) {
    for (int c = block.c0; c < block.c1; ++c) {
      ++all;
      black += !frame.is_white(c, r);
    }
  }
  return all == 0 ? 0 : static_cast<double>(black) / static_cast<double>(all);
}

class HalftoneTest : public ::testing::Test {
 protected:
  test::FrameFile frame_of(const std::string& pdf, DisplayModel model, DisplayPhotos photos,
                           DisplayLayout layout = DisplayLayout::whole) {
    test::write_file(dir / "page.pdf", pdf);
    auto result = DisplayRenderer::render(dir / "page.pdf", dir / "frame.png", model, photos, layout);
    if (!result) ADD_FAILURE() << result.error().errorDescription();
    return test::read_frame(test::read_file(dir / "frame.png"));
  }

  test::TempDir dir;
};

// The black pixels of `reference` that are black in `frame` too, as a share of them.
double ink_kept(const test::FrameFile& reference, const test::FrameFile& frame, const Block& where) {
  std::size_t ink = 0, kept = 0;
  for (int r = where.r0; r < where.r1; ++r) {
    for (int c = where.c0; c < where.c1; ++c) {
      if (reference.is_white(c, r)) continue;
      ++ink;
      kept += !frame.is_white(c, r);
    }
  }
  return ink == 0 ? 0 : static_cast<double>(kept) / static_cast<double>(ink);
}

// The page's text: a headline, body text in two columns and a caption, black.
void page_text(cairo_t* cr) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 30);
  cairo_move_to(cr, 50, 80);
  cairo_show_text(cr, "Harbour festival opens");
  body_text(cr, 50, 110, 250, 330, 10);
  body_text(cr, 320, 110, 240, 330, 10);
  body_text(cr, 50, 460, 510, 80, 7);
  body_text(cr, 50, 560, 510, 120, 12);
}

TEST_F(HalftoneTest, TextKeepsTheInkItHasOnWhitePaperOverAnyBackground) {
  struct Background {
    const char* name;
    std::function<void(cairo_t*)> paint;
    double level;  // the grey of its plain part, 0 to 1; below 0 when not flat
  };
  const Background backgrounds[] = {
      {"paper texture",
       [](cairo_t* cr) {
         paint_picture(cr, grey_picture(306, 396, [](int x, int y) { return 231 + grain(x, y, 9); }), 0, 0, 612, 792);
       },
       -1},
      {"flat light grey picture",
       [](cairo_t* cr) { paint_picture(cr, grey_picture(8, 8, [](int, int) { return 215; }), 0, 0, 612, 792); }, -1},
      {"tint", [](cairo_t* cr) {
         cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
         cairo_paint(cr);
       },
       0.85},
      {"photograph",
       [](cairo_t* cr) {
         paint_picture(cr,
                       grey_picture(200, 260, [](int x, int y) {
                         return 150 + static_cast<int>(70 * std::sin(x / 23.0) * std::cos(y / 31.0)) + grain(x, y, 8);
                       }),
                       0, 0, 612, 792);
       },
       -1},
  };
  const std::string white_paper = cairo_pdf(page_text);
  for (DisplayModel model : DisplayModel::allCases()) {
    for (DisplayLayout layout : DisplayLayout::allCases()) {
      const test::FrameFile on_white = frame_of(white_paper, model, DisplayPhotos::dithered, layout);
      const Block page = block_for(model, layout, 0, 0, 612, 792);
      for (const Background& background : backgrounds) {
        SCOPED_TRACE(std::string(background.name) + ", " + std::string(model.rawValue()) + ", " +
                     std::string(layout.rawValue()));
        const std::string pdf = cairo_pdf([&](cairo_t* cr) {
          background.paint(cr);
          page_text(cr);
        });
        const test::FrameFile halftone = frame_of(pdf, model, DisplayPhotos::dithered, layout);
        EXPECT_GE(ink_kept(on_white, halftone, page), 0.95);
        if (background.level >= 0) {
          // Under and around the text the background is a halftone of its own grey.
          const Block margin = block_for(model, layout, 50, 446, 560, 457);
          if (margin.r1 > margin.r0) {
            EXPECT_NEAR(black_share(halftone, margin), 1 - background.level, 0.05);
          }
        }
      }
    }
  }
}

TEST_F(HalftoneTest, TintsOfAChartStayDistinctAndBlackArtStaysCrisp) {
  const double greys[] = {0.25, 0.4, 0.55, 0.7, 0.85};
  // Red, blue, green and yellow: greys 0.34, 0.23, 0.59 and 0.86; the threshold draws three of
  // them black.
  const double colours[][3] = {{0.9, 0.1, 0.1}, {0.1, 0.2, 0.7}, {0.3, 0.8, 0.3}, {1, 0.9, 0.3}};
  const double series[] = {0.15, 0.3, 0.45, 0.6, 0.75};
  for (DisplayModel model : DisplayModel::allCases()) {
    SCOPED_TRACE(std::string(model.rawValue()));
    const double pixel = 1 / placement_for(model, DisplayLayout::whole).s;  // a frame pixel, in points
    const std::string pdf = cairo_pdf([&](cairo_t* cr) {
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
      cairo_set_font_size(cr, 24);
      cairo_move_to(cr, 50, 60);
      cairo_show_text(cr, "Rainfall by month");
      for (int i = 0; i < 5; ++i) {
        cairo_set_source_rgb(cr, greys[i], greys[i], greys[i]);
        cairo_rectangle(cr, 50 + i * 100, 90, 80, 110);
        cairo_fill(cr);
      }
      for (int i = 0; i < 4; ++i) {
        cairo_set_source_rgb(cr, colours[i][0], colours[i][1], colours[i][2]);
        cairo_rectangle(cr, 50 + i * 125, 220, 105, 110);
        cairo_fill(cr);
      }
      cairo_set_line_width(cr, 2.5);
      for (int i = 0; i < 5; ++i) {
        cairo_set_source_rgb(cr, series[i], series[i], series[i]);
        cairo_move_to(cr, 50, 360 + i * 25);
        cairo_line_to(cr, 560, 360 + i * 25);
        cairo_stroke(cr);
      }
      // Half a frame pixel wide, light grey: across and down.
      cairo_set_line_width(cr, pixel / 2);
      cairo_set_source_rgb(cr, 0.75, 0.75, 0.75);
      cairo_move_to(cr, 50, 505.3);
      cairo_line_to(cr, 560, 505.3);
      cairo_move_to(cr, 580.3, 90);
      cairo_line_to(cr, 580.3, 500);
      cairo_stroke(cr);
      // A black rule and black text.
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_set_line_width(cr, 1);
      cairo_move_to(cr, 50, 530);
      cairo_line_to(cr, 560, 530);
      cairo_stroke(cr);
      body_text(cr, 50, 545, 510, 200, 9);
    });
    const test::FrameFile threshold = frame_of(pdf, model, DisplayPhotos::threshold);
    const test::FrameFile halftone = frame_of(pdf, model, DisplayPhotos::dithered);
    const DisplayLayout whole = DisplayLayout::whole;
    const auto inner = [&](double x0, double y0, double x1, double y1) {
      return block_for(model, whole, x0 + 3, y0 + 3, x1 - 3, y1 - 3);
    };

    double previous = 2;
    for (int i = 0; i < 5; ++i) {
      const double share = black_share(halftone, inner(50 + i * 100, 90, 130 + i * 100, 200));
      EXPECT_NEAR(share, 1 - greys[i], 0.06) << "grey " << greys[i];
      EXPECT_LT(share, previous - 0.08) << "grey " << greys[i];
      previous = share;
    }
    std::vector<double> shares;
    std::size_t merged = 0;
    for (int i = 0; i < 4; ++i) {
      const Block bar = inner(50 + i * 125, 220, 155 + i * 125, 330);
      shares.push_back(black_share(halftone, bar));
      merged += black_share(threshold, bar) > 0.99;
    }
    EXPECT_EQ(merged, 3u) << "the threshold draws red, blue and green alike";
    for (std::size_t a = 0; a < shares.size(); ++a) {
      for (std::size_t b = a + 1; b < shares.size(); ++b) {
        EXPECT_GT(std::abs(shares[a] - shares[b]), 0.08) << "colours " << a << " and " << b;
      }
    }
    // Every grey series is drawn.
    for (int i = 0; i < 5; ++i) {
      const Block band = block_for(model, whole, 60, 360 + i * 25 - 2, 550, 360 + i * 25 + 2);
      std::size_t dots = 0;
      for (int c = band.c0; c < band.c1; ++c) {
        for (int r = band.r0; r < band.r1; ++r) dots += !halftone.is_white(c, r);
      }
      EXPECT_GT(static_cast<double>(dots), 0.3 * (band.c1 - band.c0)) << "series " << series[i];
    }
    // The half-pixel lines keep dots all along.
    const Block across = block_for(model, whole, 60, 503, 550, 508), down = block_for(model, whole, 578, 100, 583, 490);
    std::size_t columns_with_ink = 0, rows_with_ink = 0;
    for (int c = across.c0; c < across.c1; ++c) {
      bool ink = false;
      for (int r = across.r0; r < across.r1; ++r) ink = ink || !halftone.is_white(c, r);
      columns_with_ink += ink;
    }
    for (int r = down.r0; r < down.r1; ++r) {
      bool ink = false;
      for (int c = down.c0; c < down.c1; ++c) ink = ink || !halftone.is_white(c, r);
      rows_with_ink += ink;
    }
    EXPECT_GT(static_cast<double>(columns_with_ink), 0.2 * (across.c1 - across.c0));
    EXPECT_GT(static_cast<double>(rows_with_ink), 0.2 * (down.r1 - down.r0));
    // The black rule, the text and the headline are the threshold's, pixel for pixel.
    for (const Block& black_art : {block_for(model, whole, 40, 525, 570, 760), block_for(model, whole, 40, 30, 570, 70)}) {
      std::size_t differing = 0;
      for (int r = black_art.r0; r < black_art.r1; ++r) {
        for (int c = black_art.c0; c < black_art.c1; ++c) differing += halftone.is_white(c, r) != threshold.is_white(c, r);
      }
      EXPECT_EQ(differing, 0u);
    }
  }
}

// A grey scan of a printed page: dark grey letters on grey paper with grain, as a scanner gives
// it, and a blank band at the foot.
std::string scanned_page() {
  return cairo_pdf([](cairo_t* cr) {
    cairo_surface_t* scan = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 612, 792);
    cairo_t* paper = cairo_create(scan);
    cairo_set_source_rgb(paper, 0.8, 0.8, 0.78);
    cairo_paint(paper);
    cairo_set_source_rgb(paper, 0.22, 0.22, 0.22);
    cairo_select_font_face(paper, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(paper, 26);
    cairo_move_to(paper, 40, 60);
    cairo_show_text(paper, "The Valley Gazette, 1962");
    body_text(paper, 40, 80, 530, 600, 13);
    cairo_destroy(paper);
    cairo_surface_flush(scan);
    unsigned char* data = cairo_image_surface_get_data(scan);
    const int stride = cairo_image_surface_get_stride(scan);
    for (int y = 0; y < 792; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < 612; ++x) {
        const int g = std::clamp(static_cast<int>((row[x] >> 8) & 0xFF) + grain(x, y, 12), 0, 255);
        row[x] = static_cast<std::uint32_t>((g << 16) | (g << 8) | g);
      }
    }
    cairo_surface_mark_dirty(scan);
    paint_picture(cr, scan, 0, 0, 612, 792);
  });
}

TEST_F(HalftoneTest, AScannedPageKeepsItsLettersSolid) {
  const std::string pdf = scanned_page();
  for (DisplayModel model : DisplayModel::allCases()) {
    SCOPED_TRACE(std::string(model.rawValue()));
    const test::FrameFile threshold = frame_of(pdf, model, DisplayPhotos::threshold);
    const test::FrameFile halftone = frame_of(pdf, model, DisplayPhotos::dithered);
    const DisplayLayout whole = DisplayLayout::whole;
    // The paper stays clean, the letters as solid as the threshold draws them.
    EXPECT_LT(black_share(halftone, block_for(model, whole, 20, 700, 590, 780)), 0.005);
    const Block text = block_for(model, whole, 30, 30, 580, 690);
    EXPECT_GE(ink_kept(threshold, halftone, text), 0.95);
    EXPECT_LE(black_share(halftone, text), 1.25 * black_share(threshold, text));
  }
}

TEST_F(HalftoneTest, APhotoPageWithManyPathsEqualsTheThresholdBesideItsPhotos) {
  struct Photo {
    double x, y, w, h;
  };
  const Photo photos[] = {{40, 40, 300, 200}, {360, 60, 210, 150}, {60, 500, 220, 160}};
  const std::string pdf = cairo_pdf([&](cairo_t* cr) {
    for (const Photo& p : photos) {
      paint_picture(cr,
                    grey_picture(120, 90, [](int x, int y) {
                      return 128 + static_cast<int>(90 * std::sin(x / 17.0 + y / 29.0)) + grain(x, y, 10);
                    }),
                    p.x, p.y, p.w, p.h);
    }
    // Many small black paths: a map's roads and marks.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 0.6);
    for (int i = 0; i < 3000; ++i) {
      const double x = 300 + (i * 37 % 280), y = 260 + (i * 53 % 220);
      cairo_move_to(cr, x, y);
      cairo_line_to(cr, x + 3 + i % 7, y + 2 + i % 5);
      if (i % 3 == 0) {
        cairo_rectangle(cr, x, y, 1.5, 1.5);
        cairo_fill(cr);
      } else {
        cairo_stroke(cr);
      }
    }
    body_text(cr, 40, 260, 240, 220, 9);
    body_text(cr, 300, 500, 270, 250, 9);
  });
  for (DisplayModel model : DisplayModel::allCases()) {
    SCOPED_TRACE(std::string(model.rawValue()));
    const test::FrameFile threshold = frame_of(pdf, model, DisplayPhotos::threshold);
    const test::FrameFile halftone = frame_of(pdf, model, DisplayPhotos::dithered);
    const DisplayLayout whole = DisplayLayout::whole;
    std::vector<Block> reach;  // each photo and the pixels its edges partly cover
    for (const Photo& p : photos) reach.push_back(block_for(model, whole, p.x - 2, p.y - 2, p.x + p.w + 2, p.y + p.h + 2));
    std::size_t outside_differing = 0;
    for (int r = 0; r < model.height(); ++r) {
      for (int c = 0; c < model.width(); ++c) {
        const bool near_photo = std::ranges::any_of(reach, [&](const Block& b) { return b.contains(c, r); });
        if (!near_photo) outside_differing += halftone.is_white(c, r) != threshold.is_white(c, r);
      }
    }
    EXPECT_EQ(outside_differing, 0u);
    for (const Photo& p : photos) {
      const Block inside = block_for(model, whole, p.x + 3, p.y + 3, p.x + p.w - 3, p.y + p.h - 3);
      const double share = black_share(halftone, inside);
      EXPECT_GT(share, 0.3);
      EXPECT_LT(share, 0.7);
      EXPECT_NE(share, black_share(threshold, inside));
    }
  }
}

}  // namespace
}  // namespace quillo
