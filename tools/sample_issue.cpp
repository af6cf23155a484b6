#include "tools/sample_issue.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>

namespace quillo::tools {
namespace {

constexpr std::string_view kWords[] = {
    "council", "harbour", "weather", "market", "evening", "library", "garden", "river",   "school",
    "bridge",  "season",  "museum",  "railway", "festival", "village", "winter", "concert", "report",
    "the",     "of",      "and",     "a",       "to",       "in",      "new",    "plans",   "after",
    "residents", "said",  "week",    "local",   "board",    "opens",   "votes",  "city",    "ferry"};

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string sentence(std::mt19937& rng, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (!out.empty()) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

// Grey noise does not compress, so its size in the file is about side * side bytes.
cairo_surface_t* noise_picture(std::mt19937& rng, int side) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
  const int stride = cairo_image_surface_get_stride(image);
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  for (int y = 0; y < side; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < side; ++x) {
      const std::uint32_t g = 96 + rng() % 128;
      row[x] = (g << 16) | (g << 8) | g;
    }
  }
  cairo_surface_mark_dirty(image);
  return image;
}

// The front page's lead photograph, made up so that it needs no file: a harbour at first light,
// with a bright sky, a low sun and its glitter on the water, hills, a pier and a boat; every grey
// from near black to near white, in smooth gradients and sharp edges.
cairo_surface_t* harbour_picture(int width, int height) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  const int stride = cairo_image_surface_get_stride(image);
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const double horizon = 0.56;
  const double sun_x = 0.68, sun_y = 0.40, sun_r = 0.055;
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    const double v = (y + 0.5) / height;
    for (int x = 0; x < width; ++x) {
      const double u = (x + 0.5) / width;
      const double aspect = static_cast<double>(width) / height;
      double g;
      const double hills = horizon - 0.05 - 0.035 * std::sin(u * 7.0 + 0.6) - 0.02 * std::sin(u * 17.0);
      if (v < horizon) {
        const double d = std::hypot((u - sun_x) * aspect, v - sun_y);
        g = 0.48 + 0.32 * v / horizon + 0.35 * std::exp(-d * 9.0);  // sky, brighter towards the sun
        if (d < sun_r) g = 1.0;
        if (v > hills) g = 0.30 + 0.18 * (v - hills) / (horizon - hills);  // hills in the haze
      } else {
        const double depth = (v - horizon) / (1 - horizon);
        g = 0.62 - 0.45 * depth + 0.06 * std::sin(v * 260.0 + std::sin(u * 30.0) * 2.0);  // water and ripples
        const double glitter = std::exp(-std::pow((u - sun_x) * aspect / (0.05 + 0.12 * depth), 2.0));
        g += 0.38 * glitter * (0.6 + 0.4 * std::sin(v * 420.0 + u * 50.0));
      }
      // The pier from the left edge, on posts, and a small boat with a mast.
      if (u < 0.42 && v > 0.60 && v < 0.635) g = 0.12;
      if (u < 0.42 && v >= 0.635 && v < 0.74 && std::fmod(u, 0.06) < 0.012) g = 0.10;
      const double hull_top = 0.70, hull_bottom = 0.76;
      if (v > hull_top && v < hull_bottom && u > 0.52 + (v - hull_top) * 0.6 && u < 0.62 - (v - hull_top) * 0.6) g = 0.06;
      if (u > 0.566 && u < 0.572 && v > 0.50 && v <= hull_top) g = 0.08;
      const auto level = static_cast<std::uint32_t>(std::clamp(g, 0.0, 1.0) * 255.0 + 0.5);
      row[x] = (level << 16) | (level << 8) | level;
    }
  }
  cairo_surface_mark_dirty(image);
  return image;
}

void paint_picture(cairo_t* cr, cairo_surface_t* picture, double x, double y, double w, double h) {
  cairo_save(cr);
  cairo_rectangle(cr, x, y, w, h);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, w / cairo_image_surface_get_width(picture), h / cairo_image_surface_get_height(picture));
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(picture);
}

// The picture cropped by the box, as newspapers crop their photographs: enlarged by `zoom` about
// the box's centre, so that its edges reach past the box (and under the text beside it) and the
// clip path alone shows what the reader sees.
void paint_cropped(cairo_t* cr, cairo_surface_t* picture, double x, double y, double w, double h, double zoom) {
  cairo_save(cr);
  cairo_rectangle(cr, x, y, w, h);
  cairo_clip(cr);
  cairo_translate(cr, x + w / 2, y + h / 2);
  cairo_scale(cr, zoom * w / cairo_image_surface_get_width(picture), zoom * h / cairo_image_surface_get_height(picture));
  cairo_translate(cr, -cairo_image_surface_get_width(picture) / 2.0, -cairo_image_surface_get_height(picture) / 2.0);
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(picture);
}

void draw_page(cairo_t* cr, const SampleIssue& o, unsigned page, std::mt19937& rng, int noise_side) {
  const double margin = 36;
  const double inner = o.width - 2 * margin;
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);

  // Masthead on the front page, a running head on the others.
  cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  double y = margin;
  if (page == 0) {
    cairo_set_font_size(cr, 44);
    cairo_move_to(cr, margin, y + 40);
    cairo_show_text(cr, "The Quillo Daily");
    y += 52;
  } else {
    cairo_set_font_size(cr, 14);
    cairo_move_to(cr, margin, y + 14);
    cairo_show_text(cr, "The Quillo Daily");
    y += 20;
  }
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 9);
  cairo_move_to(cr, margin, y + 10);
  const std::string dateline = "Issue " + o.issue + " \xC2\xB7 page " + std::to_string(page + 1) + " of " +
                               std::to_string(o.pages);
  cairo_show_text(cr, dateline.c_str());
  y += 16;
  cairo_set_line_width(cr, 1.5);
  cairo_move_to(cr, margin, y);
  cairo_line_to(cr, o.width - margin, y);
  cairo_stroke(cr);
  y += 10;

  // Headline.
  cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, page == 0 ? 26 : 20);
  std::string headline = sentence(rng, 5);
  headline[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(headline[0])));
  cairo_move_to(cr, margin, y + 26);
  cairo_show_text(cr, headline.c_str());
  y += 40;

  // The photo box across the first two columns: the lead photograph on the front page, a grey
  // box on the others, or noise pictures that bring the file up to size.
  const double gap = 14;
  const double column = (inner - 2 * gap) / 3;
  const double photo_w = 2 * column + gap;
  const double photo_h = 200;
  cairo_rectangle(cr, margin, y, photo_w, photo_h);
  cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
  cairo_fill(cr);
  if (noise_side > 0) {
    paint_picture(cr, noise_picture(rng, noise_side), margin, y, photo_w, photo_h);
  } else if (page == 0) {
    paint_cropped(cr, harbour_picture(427, 240), margin, y, photo_w, photo_h, 1.3);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_ITALIC, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 8);
  cairo_move_to(cr, margin, y + photo_h + 11);
  cairo_show_text(cr, "Photo: the harbour at first light.");

  // Three columns of body text; the third starts level with the photo.
  cairo_select_font_face(cr, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 9);
  const double line = 11.5;
  for (int c = 0; c < 3; ++c) {
    const double x = margin + c * (column + gap);
    double ty = (c == 2 ? y : y + photo_h + 26) + 9;
    while (ty < o.height - margin) {
      const std::string text = sentence(rng, 4);
      cairo_move_to(cr, x, ty);
      cairo_show_text(cr, text.c_str());
      ty += line;
    }
  }
}

// cairo and fontconfig keep their font caches for the life of the process; hand them back at
// exit so that leak checkers see a clean process.
void release_caches_at_exit() {
  static const bool registered = [] {
    std::atexit([] {
      cairo_debug_reset_static_data();
      FcFini();
    });
    return true;
  }();
  (void)registered;
}

std::string render(const SampleIssue& o, int noise_side) {
  release_caches_at_exit();
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &out, o.width, o.height);
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, ("The Quillo Daily " + o.issue).c_str());
  // A fixed date keeps the bytes the same for the same options.
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, "2026-01-01T00:00:00Z");
  cairo_t* cr = cairo_create(surface);
  std::mt19937 rng(o.seed);
  for (unsigned p = 0; p < o.pages; ++p) {
    draw_page(cr, o, p, rng, noise_side);
    cairo_show_page(cr);
  }
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const cairo_status_t surface_status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
  if (surface_status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(surface_status));
  return out;
}

}  // namespace

std::string sample_issue_pdf(const SampleIssue& options) {
  std::string plain = render(options, 0);
  if (options.pages == 0 || options.target_bytes <= plain.size()) return plain;
  const double per_page = static_cast<double>(options.target_bytes - plain.size()) / options.pages;
  int side = std::max(1, static_cast<int>(std::sqrt(per_page)));
  std::string out = render(options, side);
  // The noise compresses a little; one correction brings the size close to the target.
  if (out.size() > plain.size() && out.size() < options.target_bytes) {
    const double scale = static_cast<double>(options.target_bytes - plain.size()) / (out.size() - plain.size());
    side = static_cast<int>(side * std::sqrt(scale));
    out = render(options, side);
  }
  return out;
}

}  // namespace quillo::tools
