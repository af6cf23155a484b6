// Writes a benchmark page. Usage: render_page OUT.pdf [BYTES] [KIND]
//   issue   (default) a three-page newspaper-like issue whose pages are dense text columns
//           around a photo-sized picture, about BYTES large (default 3000000; 0 for no noise)
//   vector  one page of 250,000 short strokes (a dense map or chart), no pictures
//   text    one page of small body text in six columns, no pictures
//   photos  one front page with five photographs, two cropped by their frames and one turned,
//           a headline across them and text columns beside
//   texture a front page printed over a page-sized paper texture (a picture)
//   bleed   a full-bleed photograph under a white headline and white text
//   chart   a chart of 24,000 paths: grey and coloured line series, tinted bars, black axes
//   scan    one grey scan of a printed page (a picture of text)
//   map     24,000 small paths (a map) among three photographs, with text
#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

#include "tools/sample_issue.hpp"

namespace {

// Cairo's write callback: each chunk of PDF output is appended to the std::string passed as the
// closure, so the whole file collects in memory. It always reports success, so cairo never stops
// on a write error.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// A photograph-like picture: smooth shapes of light and shade with fine grain.
cairo_surface_t* photo(std::mt19937& rng, int width, int height) {
  // RGB24 keeps each pixel in a 32-bit word with the top byte unused, which is why the grey level
  // is written into bits 16, 8 and 0.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  // The flush comes before writing pixels directly, and the mark_dirty at the end tells cairo the
  // buffer has changed.
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  std::uniform_real_distribution<double> phase(0, 6.28);
  // Three random phases per picture, so each call draws a different pattern as the shared
  // generator advances.
  const double a = phase(rng), b = phase(rng), c = phase(rng);
  std::normal_distribution<double> grain(0, 10);
  for (int y = 0; y < height; ++y) {
    // Rows are addressed by stride, which may exceed width times four. The cast keeps y times
    // stride from overflowing int.
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      // A broad wave of plus or minus 70 and a finer diagonal one of plus or minus 40 around 128,
      // so 18 to 238 before grain. With every phase at 0, u = v = 0 gives 128 plus grain.
      double level = 128 + 70 * std::sin(6 * u + a) * std::cos(4 * v + b) + 40 * std::sin(15 * (u + v) + c);
      level = std::clamp(level + grain(rng), 0.0, 255.0);
      const auto g = static_cast<std::uint32_t>(level);
      row[x] = (g << 16) | (g << 8) | g;
    }
  }
  cairo_surface_mark_dirty(image);
  return image;
}

// Fills each column with lines of random words. Column width is (x1 - x0 - 8 * (columns - 1)) /
// columns; for the text kind (24 to 588, six columns) that is (564 - 40) / 6, about 87.3 points.
// The colour is set to black here, whatever the caller set before.
void text_columns(cairo_t* cr, std::mt19937& rng, double x0, double y0, double x1, double y1, int columns, double size) {
  static constexpr std::string_view words[] = {"council", "harbour", "weather", "market", "the", "of", "and",
                                               "ferry",   "residents", "said", "week", "local", "board", "opens"};
  cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_set_source_rgb(cr, 0, 0, 0);
  const double gap = 8, width = (x1 - x0 - gap * (columns - 1)) / columns;
  for (int c = 0; c < columns; ++c) {
    const double left = x0 + c * (width + gap);
    // The first baseline sits one font size below y0, and the next ones follow 1.25 sizes apart
    // while they stay above y1.
    for (double y = y0 + size; y < y1; y += size * 1.25) {
      std::string line;
      cairo_text_extents_t extents;
      for (;;) {
        // Each try appends one more random word. The break keeps the last line that fit, so a
        // first word wider than the column leaves the line empty.
        std::string next = line.empty() ? std::string(words[rng() % std::size(words)])
                                        : line + " " + std::string(words[rng() % std::size(words)]);
        cairo_text_extents(cr, next.c_str(), &extents);
        if (extents.x_advance > width) break;
        line = next;
      }
      cairo_move_to(cr, left, y);
      cairo_show_text(cr, line.c_str());
    }
  }
}

// Makes a picture 600 pixels wide with the box's aspect ratio, then scales it by w / 600 on both
// axes so it fills w by h points. For example, 380 by 250 gives 600 by 394 pixels (truncated) at a
// scale of about 0.632.
void place_photo(cairo_t* cr, std::mt19937& rng, double x, double y, double w, double h) {
  cairo_surface_t* image = photo(rng, 600, static_cast<int>(600 * h / w));
  // The save and restore keep the translate and scale from reaching later drawing. The picture is
  // destroyed once painted.
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, w / 600, w / 600);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(image);
}

// A grey picture of `width` x `height` pixels, grey(x, y) from 0 to 255.
template <class Grey>
cairo_surface_t* grey_picture(int width, int height, Grey grey) {
  // Same pixel layout as photo(). The callback gets x, y and the pixel's current word, and its
  // result is clamped to 0 to 255, so callers may return any int.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const auto g = static_cast<std::uint32_t>(std::clamp(grey(x, y, row[x]), 0, 255));
      row[x] = (g << 16) | (g << 8) | g;
    }
  }
  cairo_surface_mark_dirty(image);
  return image;
}

// Stretches the picture so its full width and height cover the 612 by 792 point page, on each axis
// separately. It also destroys the surface, so callers hand over a fresh one and must not use it
// afterwards.
void paint_over_page(cairo_t* cr, cairo_surface_t* image) {
  cairo_save(cr);
  cairo_scale(cr, 612.0 / cairo_image_surface_get_width(image), 792.0 / cairo_image_surface_get_height(image));
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(image);
}

// Many short paths in the box, black and in colours.
void paths(cairo_t* cr, std::mt19937& rng, double x0, double y0, double x1, double y1, int count, bool tinted) {
  // Each path starts at a random point in the box and turns at two points within 6 points of it.
  // Odd paths are filled and even ones stroked. Tinted paths cycle through five colours by i % 5:
  // i = 3 gives level 0.6 and the colour (0.6, 0.6, 0.5).
  std::uniform_real_distribution<double> x(x0, x1), y(y0, y1), d(-6, 6);
  cairo_set_line_width(cr, 0.6);
  for (int i = 0; i < count; ++i) {
    const double px = x(rng), py = y(rng);
    cairo_move_to(cr, px, py);
    cairo_line_to(cr, px + d(rng), py + d(rng));
    cairo_line_to(cr, px + d(rng), py + d(rng));
    if (tinted) {
      const double level = (i % 5) / 5.0;
      cairo_set_source_rgb(cr, level, 0.3 + level / 2, 0.8 - level / 2);
    } else {
      cairo_set_source_rgb(cr, 0, 0, 0);
    }
    if (i % 2) {
      cairo_fill(cr);
    } else {
      cairo_stroke(cr);
    }
  }
}

// Draws one 612 by 792 point page into a PDF held in a string. The final branch draws the photos
// layout, since main passes only the listed kinds.
std::string page(std::string_view kind) {
  std::string pdf;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &pdf, 612, 792);
  cairo_t* cr = cairo_create(surface);
  // A fixed seed makes every run draw the same words, shapes and grain for a kind.
  std::mt19937 rng(7);
  if (kind == "vector") {
    std::uniform_real_distribution<double> x(20, 592), y(20, 772), d(-6, 6);
    cairo_set_line_width(cr, 0.4);
    // Each segment is stroked on its own, with its blue cycling through sevenths by i % 7, so the
    // page carries 250,000 separate strokes.
    for (int i = 0; i < 250000; ++i) {
      const double px = x(rng), py = y(rng);
      cairo_move_to(cr, px, py);
      cairo_line_to(cr, px + d(rng), py + d(rng));
      cairo_set_source_rgb(cr, 0, 0, (i % 7) / 7.0);
      cairo_stroke(cr);
    }
  } else if (kind == "text") {
    text_columns(cr, rng, 24, 24, 588, 768, 6, 6.5);
  } else if (kind == "texture") {
    std::normal_distribution<double> grain(0, 5);
    // Near-white paper at grey 232, with grain of deviation 5.
    paint_over_page(cr, grey_picture(612, 792, [&](int, int, std::uint32_t) { return 232 + static_cast<int>(grain(rng)); }));
    cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 40);
    cairo_move_to(cr, 40, 70);
    cairo_show_text(cr, "The Harbour Courier");
    text_columns(cr, rng, 24, 100, 588, 768, 4, 8);
  } else if (kind == "bleed") {
    // A picture of 612 by 792 pixels, painted unscaled, puts one pixel on each point and covers
    // the whole page.
    cairo_surface_t* image = photo(rng, 612, 792);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(image);
    cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 44);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, 40, 120);
    cairo_show_text(cr, "The longest night");
    text_columns(cr, rng, 40, 600, 572, 760, 3, 10);
  } else if (kind == "chart") {
    paths(cr, rng, 40, 120, 572, 700, 20000, true);
    const double greys[] = {0.15, 0.3, 0.45, 0.6, 0.75};
    cairo_set_line_width(cr, 1.5);
    // Five grey series of 800 points each. A step of 0.665 carries x from 40 to about 571, and the
    // baselines run 300, 360 up to 540 with a swing of 25.
    for (int series = 0; series < 5; ++series) {
      cairo_set_source_rgb(cr, greys[series], greys[series], greys[series]);
      for (int i = 0; i < 800; ++i) {
        const double x = 40 + i * 0.665;
        const double y = 300 + series * 60 + 25 * std::sin(i / 40.0 + series);
        if (i == 0) cairo_move_to(cr, x, y); else cairo_line_to(cr, x, y);
      }
      cairo_stroke(cr);
    }
    // Two hundred bars per row, 2.66 points apart, in 20 rows from y = 700, 2.5 points apart. The
    // tint cycles by bar % 4.
    for (int bar = 0; bar < 4000; ++bar) {
      cairo_set_source_rgb(cr, 0.75 - (bar % 4) * 0.15, 0.75 - (bar % 4) * 0.1, 0.8);
      cairo_rectangle(cr, 40 + (bar % 200) * 2.66, 700 + (bar / 200) * 2.5, 2, 2);
      cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, 40, 110);
    cairo_line_to(cr, 40, 760);
    cairo_line_to(cr, 572, 760);
    cairo_stroke(cr);
    text_columns(cr, rng, 40, 30, 572, 100, 2, 9);
  } else if (kind == "scan") {
    // The scan's text is first drawn into a 1020 by 1320 pixel image. A scale of 1020 / 612 on
    // both axes maps the page's points onto it, since 792 times that scale is 1320.
    cairo_surface_t* paper = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1020, 1320);
    cairo_t* pen = cairo_create(paper);
    cairo_set_source_rgb(pen, 0.8, 0.8, 0.78);
    cairo_paint(pen);
    cairo_set_source_rgb(pen, 0.22, 0.22, 0.22);
    cairo_scale(pen, 1020.0 / 612, 1020.0 / 612);
    text_columns(pen, rng, 36, 36, 576, 756, 2, 10);
    cairo_destroy(pen);
    std::normal_distribution<double> grain(0, 6);
    // Each output grey is the green byte of the drawn pixel plus grain of deviation 6. The lambda
    // reads paper, so paper is destroyed only after paint_over_page returns.
    paint_over_page(cr, grey_picture(1020, 1320, [&](int x, int y, std::uint32_t) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(paper) +
                                                                static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(paper));
      return static_cast<int>((row[x] >> 8) & 0xFF) + static_cast<int>(grain(rng));
    }));
    cairo_surface_destroy(paper);
  } else if (kind == "map") {
    // Three photographs, then 24,000 black paths in the band from y 230 to 540, and text in the
    // lower right.
    place_photo(cr, rng, 24, 24, 280, 190);
    place_photo(cr, rng, 320, 24, 268, 190);
    place_photo(cr, rng, 24, 560, 260, 200);
    paths(cr, rng, 24, 230, 588, 540, 24000, false);
    text_columns(cr, rng, 300, 560, 588, 768, 2, 8);
  } else {
    // Masthead, headline, five photographs and the text around them.
    cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 40);
    cairo_move_to(cr, 40, 70);
    cairo_show_text(cr, "The Harbour Courier");
    place_photo(cr, rng, 24, 90, 380, 250);
    cairo_set_font_size(cr, 26);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, 40, 320);
    cairo_show_text(cr, "Ferries return as fog lifts");
    cairo_save(cr);  // cropped by its frame
    // The clip from 414 to 588 across and 90 to 250 down trims the 260 by 220 photo placed at 380,
    // 60 to its frame.
    cairo_rectangle(cr, 414, 90, 174, 160);
    cairo_clip(cr);
    place_photo(cr, rng, 380, 60, 260, 220);
    cairo_restore(cr);
    cairo_save(cr);  // turned
    cairo_translate(cr, 430, 290);
    // Rotates by 0.12 radians about the corner moved to 430, 290.
    cairo_rotate(cr, 0.12);
    place_photo(cr, rng, 0, 0, 150, 110);
    cairo_restore(cr);
    cairo_save(cr);  // cropped to a circle
    // 6.2832 is about two pi, so the arc closes a circle of radius 80. The 190-point square photo
    // at 30, 470 covers it.
    cairo_arc(cr, 120, 560, 80, 0, 6.2832);
    cairo_clip(cr);
    place_photo(cr, rng, 30, 470, 190, 190);
    cairo_restore(cr);
    place_photo(cr, rng, 230, 600, 150, 100);
    text_columns(cr, rng, 24, 350, 220, 460, 1, 8);
    text_columns(cr, rng, 230, 420, 588, 590, 3, 8);
    text_columns(cr, rng, 390, 600, 588, 768, 2, 8);
    text_columns(cr, rng, 24, 660, 220, 768, 1, 8);
  }
  // The surface is finished before returning, so cairo pushes the remaining PDF bytes through
  // append into pdf.
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return pdf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::cerr << "usage: render_page OUT.pdf [BYTES] [issue|vector|text|photos|texture|bleed|chart|scan|map]\n";
    return 2;
  }
  // BYTES is read only for the issue kind. strtoull turns text that is not a number into 0.
  const std::string_view kind = argc > 3 ? argv[3] : "issue";
  std::string pdf;
  if (kind == "issue") {
    quillo::tools::SampleIssue options;
    options.issue = "bench";
    options.pages = 3;
    options.target_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3'000'000;
    pdf = quillo::tools::sample_issue_pdf(options);
  } else if (kind == "vector" || kind == "text" || kind == "photos" || kind == "texture" || kind == "bleed" ||
             kind == "chart" || kind == "scan" || kind == "map") {
    pdf = page(kind);
  } else {
    std::cerr << "unknown page kind: " << kind << "\n";
    return 2;
  }
  // The temporary stream writes the whole PDF and closes when the statement ends.
  std::ofstream(argv[1], std::ios::binary) << pdf;
  return 0;
}
