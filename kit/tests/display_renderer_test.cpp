// Runs DisplayRenderer end to end. render writes a one-bit greyscale PNG of the model's size from
// a PDF, and rasterise returns the grey picture before the threshold; frames are read back through
// test::read_frame. The fixture gives each test a fresh temporary directory, writes the PDFs there
// and reads back the PNG with its permission bits. The checks cover the frame format and mode
// 0600, the grey-170 threshold, page placement and white side bands, page validation, halftones
// limited to the visible pictures, the top layout and skipping unchanged writes. Geometry is
// compared with poppler's pdftoppm, run as a separate process.
#define POINTERHOLDER_TRANSITION 4  // use std::shared_ptr, not qpdf's PointerHolder
#include "kit/display_renderer.hpp"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kit/tests/frame_reader.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/pdf_builder.hpp"
#include "tests/support/process.hpp"

// fontconfig, loaded by the PDF renderer, keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace quillo {
namespace {

using test::PdfBox;
using test::PdfPage;
using test::PdfLayout;

// Shapes at fractional positions, thin strokes, a curve, grey levels on both sides of the
// threshold and some text: enough edges to show a shifted or mis-scaled drawing.
const std::string kBusyContent =
    "0 g 40.3 700.7 220.25 50.5 re f "
    "0.5 g 300.6 610.2 250.1 120.3 re f "
    "0.8 g 60.2 400.4 480.7 150.9 re f "
    "0 G 1.5 w 30.5 380 m 580.25 380 l S "
    "0.75 w 30 360.5 m 300 120.5 l S "
    "0 g 306 250 m 406 250 406 350 306 350 c 306 250 l f "
    "0 g BT /F1 28 Tf 50 540 Td (Quillo Morning Edition) Tj ET "
    "0 g BT /F1 11 Tf 60 300 Td (Fog lifts over the harbour as the ferries return.) Tj ET "
    "0.2 g 450.45 60.55 120.1 200.2 re f ";

// Filled shapes only: rasterisers differ in glyph hinting and thin-line snapping, not in where
// a filled edge lies. pdftoppm also snaps axis-aligned rectangles to whole pixels, so the boxes
// are quadrilaterals with one corner a hair off the axes.
std::string quad(double x, double y, double w, double h) {
  char text[160];
  // Only the second corner is raised by 0.02, tilting the bottom edge so that the path is no
  // longer an axis-aligned rectangle; h closes it and f fills it.
  std::snprintf(text, sizeof text, "%.3f %.3f m %.3f %.3f l %.3f %.3f l %.3f %.3f l h f ", x, y, x + w, y + 0.02, x + w, y + h,
                x, y + h);
  return text;
}

// These are the busy page's filled shapes without strokes or text, plus a triangle and a thin
// full-height bar near the left edge. Each shape is preceded by its own grey.
const std::string kShapes = "0 g " + quad(40.3, 700.7, 220.25, 50.5) + "0.5 g " + quad(300.6, 610.2, 250.1, 120.3) +
                            "0.8 g " + quad(60.2, 400.4, 480.7, 150.9) +
                            "0 g 306 250 m 406 250 406 350 306 350 c 306 250 l f "
                            "0 g 100.7 100.3 m 250.2 180.9 l 120.4 330.6 l f "
                            "0.2 g " + quad(450.45, 60.55, 120.1, 200.2) + "0 g " + quad(20.25, 20.75, 8.5, 750.1);

// What rendered() returns: the decoded frame, the written file's permission bits and the raw PNG
// bytes, kept for size checks.
struct RenderedFrame {
  test::FrameFile frame;
  mode_t mode = 0;
  std::string bytes;
};

class DisplayRendererTest : public ::testing::Test {
 protected:
  // The file is written into the test's directory and replaces any earlier file of that name, so
  // repeated calls in one test reuse issue.pdf.
  std::string pdf_file(const std::string& bytes, const std::string& name = "issue.pdf") {
    std::string path = dir / name;
    test::write_file(path, bytes);
    return path;
  }

  std::expected<void, RenderError> render_bytes(const std::string& pdf, DisplayModel model,
                                                const std::string& out = "frame.png") {
    // Only the model is passed, so render's default photo and layout choices apply.
    return DisplayRenderer::render(pdf_file(pdf), dir / out, model);
  }

  RenderedFrame rendered(const std::string& pdf, DisplayModel model, const std::string& out = "frame.png") {
    auto result = render_bytes(pdf, model, out);
    // A failed render is recorded without stopping the test, and the reads below then run on
    // whatever is at the path.
    if (!result) ADD_FAILURE() << result.error().errorDescription();
    RenderedFrame r;
    r.bytes = test::read_file(dir / out);
    r.frame = test::read_frame(r.bytes);
    struct stat st {};
    ::stat((dir / out).c_str(), &st);
    // st starts zeroed, so if stat fails the mode reads 0 and the 0600 checks fail.
    r.mode = st.st_mode & 07777;
    return r;
  }

  // A fresh directory for each test; every path used here lies inside it.
  test::TempDir dir;
};

// Where the page lands in a frame: the fitted, centred media box.
struct Placement {
  // s scales points to frame pixels; tx and ty are the left and top margins in pixels.
  double s, tx, ty;
};
Placement placement_for(DisplayModel model, double w = 612, double h = 792) {
  // The page is fitted by its tighter side. For og, s = min(800/612, 480/792) = 0.606, so the page
  // is 370.9 pixels wide with tx = 214.5 and ty = 0. For x, s = 1.773 and tx = 393.5.
  double s = std::min(model.width() / w, model.height() / h);
  return {s, (model.width() - w * s) / 2, (model.height() - h * s) / 2};
}

PdfPage page_of(std::optional<PdfBox> media, const std::string& content = "", int rotate = 0,
                std::optional<PdfBox> crop = std::nullopt) {
  PdfPage page;
  // A nullopt media box leaves the page to inherit its box from the page tree's inherited_box.
  page.media_box = media;
  page.content = content;
  page.rotate = rotate;
  page.crop_box = crop;
  return page;
}

std::string grey_page(double level) {
  char content[96];
  // Six decimals keep level/255 close enough for the page to rasterise to the intended whole grey,
  // which the threshold test asserts.
  std::snprintf(content, sizeof content, "%.6f g 0 0 612 792 re f", level);
  return test::letter_pdf(1, content);
}

TEST_F(DisplayRendererTest, FramesHaveTheModelsShapeAndArePrivate) {
  for (DisplayModel model : DisplayModel::allCases()) {
    ::umask(022);
    // Under a 022 umask a plainly created file would be readable by others, so the 0600 check
    // shows that render narrows the mode itself.
    RenderedFrame r = rendered(test::letter_pdf(1), model);
    EXPECT_EQ(r.frame.width, static_cast<std::uint32_t>(model.width()));
    EXPECT_EQ(r.frame.height, static_cast<std::uint32_t>(model.height()));
    // These are the PNG header values for a one-bit greyscale image that is not interlaced.
    EXPECT_EQ(r.frame.bit_depth, 1);
    EXPECT_EQ(r.frame.colour_type, 0);
    EXPECT_EQ(r.frame.interlace, 0);
    EXPECT_EQ(r.mode, 0600u);
    EXPECT_EQ(r.frame.black_count(), 0u) << "a blank page is white everywhere";
    EXPECT_LE(r.bytes.size(), 1'000'000u);
    // The project's own validator checks the written file against the expected size in a separate
    // process.
    auto check = test::run_process({test::quillo_print_bin, "validate-image", dir / "frame.png", "--width",
                                    std::to_string(model.width()), "--height", std::to_string(model.height())});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  // A frame with ink passes too.
  rendered(test::letter_pdf(1, kBusyContent), DisplayModel::x);
  // This validates the busy x frame just written to frame.png, so a frame with ink is checked too,
  // not only a blank one.
  auto check = test::run_process({test::quillo_print_bin, "validate-image", dir / "frame.png", "--width", "1872", "--height", "1404"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(DisplayRendererTest, AnExistingFileIsReplacedAndMadePrivate) {
  // A 2 MB file of x bytes with mode 0644 already sits at the path. The result must be much
  // smaller, private and hold the black page, so nothing of the old file remains.
  test::write_file(dir / "frame.png", std::string(2'000'000, 'x'));
  ::chmod((dir / "frame.png").c_str(), 0644);
  RenderedFrame r = rendered(test::letter_pdf(1, "0 g 0 0 612 792 re f"), DisplayModel::og);
  EXPECT_EQ(r.mode, 0600u);
  EXPECT_LT(r.bytes.size(), 100'000u);
  EXPECT_GT(r.frame.black_count(), 0u);
}

TEST_F(DisplayRendererTest, GreyLevelsSplitAtTheThreshold) {
  for (DisplayModel model : DisplayModel::allCases()) {
    Placement p = placement_for(model);
    // first and last bound the columns the page covers fully, kept one pixel in. For og, tx =
    // 214.55 gives first = ceil(214.55) + 1 = 216, and floor(214.55 + 370.91) - 2 = 583. The
    // partly covered edge columns are skipped.
    const int first = static_cast<int>(std::ceil(p.tx)) + 1;
    const int last = static_cast<int>(std::floor(p.tx + 612 * p.s)) - 2;
    // 169 and 170 straddle the threshold: 170 must come out white and 169 black.
    for (int level : {169, 170}) {
      std::string pdf = grey_page(level / 255.0);
      auto raster = DisplayRenderer::rasterise(pdf_file(pdf), model);
      ASSERT_TRUE(raster.has_value());
      // This guards the fixture: if the grey did not rasterise to exactly level, the split below
      // would test the wrong value.
      ASSERT_EQ(raster->at(model.width() / 2, model.height() / 2), level) << "the fixture's grey rasterises as meant";

      test::FrameFile frame = rendered(pdf, model).frame;
      for (int row = 0; row < model.height(); ++row) {
        for (int column = 0; column < model.width(); ++column) {
          // Columns within two of the page edges are checked neither as page nor as band.
          bool inside = column >= first && column <= last;
          if (inside) {
            ASSERT_EQ(frame.is_white(column, row), level >= 170) << level << " at " << column << "," << row;
          } else if (column < first - 1 || column > last + 2) {
            ASSERT_TRUE(frame.is_white(column, row)) << "band at " << column << "," << row;
          }
        }
      }
    }
  }
}

TEST_F(DisplayRendererTest, BandsBesideThePageStayWhite) {
  // A black page with ink drawn far beyond its media box on every side.
  std::string pdf = test::letter_pdf(1, "0 g -500 -500 1612 1792 re f");
  test::FrameFile frame = rendered(pdf, DisplayModel::og).frame;
  for (int row = 0; row < 480; ++row) {
    for (int column = 0; column < 800; ++column) {
      // For og the page spans columns 214.5 to 585.5. Columns below 214 and from 586 on are band
      // and must stay white even though the ink runs far past the media box, and every column
      // between must be black.
      bool band = column < 214 || column >= 800 - 214;
      ASSERT_EQ(frame.is_white(column, row), band) << column << "," << row;
    }
  }
}

TEST_F(DisplayRendererTest, MediaBoxOriginIsShiftedAway) {
  PdfLayout at_origin;
  at_origin.pages.push_back(page_of(test::letter_box, kBusyContent));
  PdfLayout shifted;
  // The media box and the drawing both move by (10, 20), so the frame must match the reference
  // pixel for pixel.
  shifted.pages.push_back(page_of(PdfBox{10, 20, 622, 812}, "1 0 0 1 10 20 cm " + kBusyContent));
  // A crop box inside the media box changes nothing: the media box is drawn.
  PdfLayout cropped;
  cropped.pages.push_back(page_of(test::letter_box, kBusyContent, 0, PdfBox{100, 100, 500, 700}));
  // Inherited media box with an origin.
  PdfLayout inherited;
  inherited.pages.push_back(page_of(std::nullopt, "1 0 0 1 -30.5 15.25 cm " + kBusyContent));
  // The inherited box and the content move together by the same fractional offset.
  inherited.inherited_box = PdfBox{-30.5, 15.25, 581.5, 807.25};

  for (DisplayModel model : DisplayModel::allCases()) {
    test::FrameFile reference = rendered(test::build_pdf(at_origin), model, "origin.png").frame;
    EXPECT_GT(reference.black_count(), 1000u);
    // Each variant writes its own PNG name, so origin.png stays intact for comparison.
    for (const auto& [name, layout] : {std::pair{"shifted", shifted}, {"cropped", cropped}, {"inherited", inherited}}) {
      test::FrameFile frame = rendered(test::build_pdf(layout), model, std::string(name) + ".png").frame;
      std::size_t differing = 0;
      // Any pixel whose white flag differs counts. Zero means the box's origin was subtracted
      // exactly, with no half-pixel drift.
      for (std::size_t i = 0; i < frame.white.size(); ++i) differing += frame.white[i] != reference.white[i];
      EXPECT_EQ(differing, 0u) << name << " " << model.rawValue();
    }
  }
}

// A grey picture as written by pdftoppm -gray (binary PGM, maxval 255).
GreyRaster read_pgm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  in >> magic >> width >> height >> maxval;
  // This consumes the single whitespace byte after maxval, where the raw samples begin.
  in.get();
  // Only 8-bit binary PGM is read; anything else throws and fails the test.
  if (magic != "P5" || maxval != 255) throw std::runtime_error("not an 8-bit PGM");
  GreyRaster raster{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
  in.read(reinterpret_cast<char*>(raster.pixels.data()), static_cast<std::streamsize>(raster.pixels.size()));
  if (!in) throw std::runtime_error("short PGM");
  return raster;
}

// Summarises how a frame departs from a thresholded reference. The tests compare these counts by
// ratio, since pixels at anti-aliased edges may fall either way.
struct Comparison {
  std::size_t differing = 0;  // pixels on different sides of the threshold
  std::size_t clear = 0;      // of those, pixels that the reference draws well away from the threshold
  std::size_t boundary = 0;   // pixels of the thresholded reference beside one of the other colour
};

Comparison compare(const test::FrameFile& frame, const GreyRaster& reference) {
  Comparison c;
  // The reference is thresholded with the same kWhiteThreshold that the frames are drawn with.
  auto white = [&](int column, int row) { return reference.at(column, row) >= kWhiteThreshold; };
  for (int row = 0; row < reference.height; ++row) {
    for (int column = 0; column < reference.width; ++column) {
      int grey = reference.at(column, row);
      bool here = white(column, row);
      // A pixel is a boundary pixel when any of its four neighbours falls on the other side, which
      // measures how much edge the picture has.
      c.boundary += (column > 0 && white(column - 1, row) != here) || (column + 1 < reference.width && white(column + 1, row) != here) ||
                    (row > 0 && white(column, row - 1) != here) || (row + 1 < reference.height && white(column, row + 1) != here);
      if (frame.is_white(column, row) != here) {
        ++c.differing;
        // Greys below 64 or above 250 are far from the threshold, so a disagreement there is a
        // placement error, not anti-aliasing.
        c.clear += grey < 64 || grey > 250;
      }
    }
  }
  return c;
}

// `frame` against pdftoppm's greyscale drawing (its options `options`, then the PDF, written to
// `dir`/reference.pgm), which must have the frame's size.
Comparison against_pdftoppm(const test::FrameFile& frame, const std::vector<std::string>& options,
                            const test::TempDir& dir, const DisplayModel& model) {
  // -gray writes 8-bit PGM, and -singlefile drops the page number from the output name, so the
  // file is reference.pgm.
  std::vector<std::string> argv{"/usr/bin/pdftoppm", "-gray", "-singlefile"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(dir / "reference");
  auto run = test::run_process(argv);
  // A failed run is reported, but the comparison still goes ahead.
  EXPECT_EQ(run.status, 0) << run.err;
  GreyRaster grey = read_pgm(test::read_file(dir / "reference.pgm"));
  EXPECT_EQ(grey.width, model.width());
  EXPECT_EQ(grey.height, model.height());
  return compare(frame, grey);
}

// The independent reference: poppler's pdftoppm with its own rasteriser, at the frame's scale,
// over a page widened by the white bands so that its pixel grid is the frame's grid. Shifting
// that page by one frame pixel, or scaling it by 1 %, must be seen.
TEST_F(DisplayRendererTest, MatchesAnIndependentRasteriserUpToEdgePixels) {
  for (DisplayModel model : DisplayModel::allCases()) {
    Placement p = placement_for(model);
    test::FrameFile frame = rendered(test::letter_pdf(1, kShapes), model).frame;

    auto reference = [&](double shift_pixels, double scale) {
      // These convert the frame's left and top margins, and one frame pixel, into points. For og,
      // band = 214.55 / 0.606 = 354 points and a pixel is 1.65 points.
      const double band = p.tx / p.s, top = p.ty / p.s, pixel = 1 / p.s;
      // The media box starts band points left of the page, so the widened page's left band falls
      // on the same pixels as the frame's; shift_pixels moves it by whole frame pixels.
      PdfBox box{-band - shift_pixels * pixel, -top, 0, 0};
      // Scaling a box W/s/scale points wide to W pixels draws at s times scale. For og, scale 1
      // gives a box 1320 points wide, and 1.01 draws everything 1 % larger.
      box[2] = box[0] + model.width() / p.s / scale;
      box[3] = box[1] + model.height() / p.s / scale;
      PdfLayout layout;
      layout.pages.push_back(page_of(box, kShapes));
      test::write_file(dir / "reference.pdf", test::build_pdf(layout));
      return against_pdftoppm(frame,
                              {"-scale-to-x", std::to_string(model.width()), "-scale-to-y",
                               std::to_string(model.height()), dir / "reference.pdf"},
                              dir, model);
    };

    Comparison same = reference(0, 1);
    Comparison shifted = reference(1, 1);
    Comparison scaled = reference(0, 1.01);
    SCOPED_TRACE(std::string(model.rawValue()) + ": " + std::to_string(same.differing) + " differing of " +
                 std::to_string(same.boundary) + " boundary pixels");
    EXPECT_EQ(same.clear, 0u) << "every differing pixel is anti-aliased in the reference";
    // Differences must stay under a fifth of the edge pixels. A shifted or enlarged reference must
    // give clear differences above a tenth of them, so a correct frame is told apart from one off
    // by a pixel or by 1 %.
    EXPECT_LT(same.differing * 5, same.boundary);
    EXPECT_GT(shifted.clear * 10, same.boundary) << "a page one pixel off is seen";
    EXPECT_GT(scaled.clear * 10, same.boundary) << "a page 1 % too large is seen";
  }
}

TEST_F(DisplayRendererTest, PagesAreCheckedBeforeDrawing) {
  // Builds a PDF from the listed pages on a layout that may carry an inherited box or rotation on
  // the page tree.
  auto pages = [](std::vector<PdfPage> list, PdfLayout layout = {}) {
    layout.pages = std::move(list);
    return test::build_pdf(layout);
  };
  PdfPage letter;
  PdfPage a4 = page_of(PdfBox{0, 0, 595, 842});
  PdfPage rotated = page_of(test::letter_box, "", 90);
  PdfLayout rotated_tree;
  rotated_tree.inherited_rotate = 90;
  PdfLayout a4_tree;
  a4_tree.inherited_box = PdfBox{0, 0, 595, 842};

  // Hand-written objects give page trees that the builder does not make: a wrong /Count, a page
  // listed twice, and a page written inline in /Kids.
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>";

  struct Case {
    const char* name;
    std::string bytes;
  };
  // Rejected: five pages, any page that is not 612 by 792 within 0.1 points, any rotation
  // including an inherited one, no pages, bytes that are not a PDF or are cut short, trees 1000 or
  // more levels deep, and a /Count of 0 or 2 above a single page.
  const Case rejected[] = {
      {"five pages", test::letter_pdf(5)},
      {"A4 second page", pages({letter, a4})},
      {"rotated page", pages({letter, letter, rotated})},
      {"rotation inherited", pages({letter}, rotated_tree)},
      {"A4 inherited", pages({page_of(std::nullopt)}, a4_tree)},
      {"landscape letter", pages({page_of(PdfBox{0, 0, 792, 612})})},
      {"width off by 0.1", pages({page_of(PdfBox{0, 0, 612.1, 792})})},
      {"height off by 0.1", pages({page_of(PdfBox{0, 0, 612, 791.9})})},
      {"no pages", pages({})},
      {"empty file", ""},
      {"text file", "Quillo morning edition\nnot a PDF\n"},
      {"damaged", test::truncate_pdf(test::letter_pdf(1), 0.3)},
      {"page tree 1000 levels deep", test::deep_tree_pdf(1000)},
      {"page tree 100000 levels deep", test::deep_tree_pdf(100000)},
      {"/Count 0 above a page", test::objects_pdf({catalog, "<< /Type /Pages /Count 0 /Kids [3 0 R] >>", page})},
      {"/Count 2 above a page", test::objects_pdf({catalog, "<< /Type /Pages /Count 2 /Kids [3 0 R] >>", page})},
  };
  for (const Case& c : rejected) {
    auto result = render_bytes(c.bytes, DisplayModel::og);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().displayError(), DisplayError::invalidPDF) << c.name;
    EXPECT_EQ(result.error().errorDescription(), "The issue must contain portrait US Letter pages.");
    // A rejected PDF leaves no frame file, not even a partial one.
    EXPECT_FALSE(std::filesystem::exists(dir / "frame.png")) << c.name;
  }

  // A missing input file is reported as invalidPDF too.
  auto missing = DisplayRenderer::render(dir / "absent.pdf", dir / "frame.png", DisplayModel::x);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().displayError(), DisplayError::invalidPDF);

  // Accepted: four pages, sizes within 0.1 points, a media box whose corners are given in reverse,
  // one page listed twice under /Count 2, and a page dictionary written inline.
  const Case accepted[] = {
      {"four pages", test::letter_pdf(4)},
      {"within 0.1", pages({page_of(PdfBox{0, 0, 612.05, 791.95}), letter})},
      {"upside-down corners", pages({page_of(PdfBox{612, 792, 0, 0})})},
      {"page listed twice", test::objects_pdf({catalog, "<< /Type /Pages /Count 2 /Kids [3 0 R 3 0 R] >>", page})},
      {"page written inline", test::objects_pdf({catalog, "<< /Type /Pages /Count 1 /Kids [" + page + "] >>"})},
  };
  for (const Case& c : accepted) {
    EXPECT_TRUE(render_bytes(c.bytes, DisplayModel::og).has_value()) << c.name;
  }
}

TEST_F(DisplayRendererTest, AMissingDestinationFolderFails) {
  auto result = DisplayRenderer::render(pdf_file(test::letter_pdf(1)), dir / "no-such-folder/frame.png", DisplayModel::og);
  ASSERT_FALSE(result.has_value());
  auto error = result.error().displayError();
  ASSERT_TRUE(error.has_value());
  // Either error kind is allowed, but render must not create the missing folder.
  EXPECT_TRUE(*error == DisplayError::render || *error == DisplayError::save);
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}


// ---- photographs as halftones ----

// An inline image of `columns` x `rows` grey pixels, all `level`, painted with the matrix `cm`
// (its unit square becomes the image).
std::string inline_grey_image(const std::string& cm, int level, int columns = 4, int rows = 3) {
  // Two hex digits per sample. The > after the data ends the ASCIIHex stream named by /F /AHx.
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", level);
  std::string data;
  for (int i = 0; i < columns * rows; ++i) data += hex;
  // The image fills the unit square mapped by cm, so cm's scale terms are its size in points and
  // /W and /H only set the sample grid.
  return "q " + cm + " cm BI /W " + std::to_string(columns) + " /H " + std::to_string(rows) +
         " /BPC 8 /CS /G /F /AHx ID " + data + "> EI Q ";
}

// A copy of a one-page `pdf` whose page resources name /Im0, a 4 x 4 image of grey 128, and
// /Fm0, a form with the matrix `form_matrix` that paints /Im0 with `image_cm`.
std::string with_image_form(const std::string& pdf, const std::string& form_matrix, const std::string& image_cm) {
  QPDF qpdf;
  qpdf.processMemoryFile("page.pdf", pdf.data(), pdf.size());
  // Sixteen bytes fill the 4 x 4 grid of 8-bit grey samples exactly.
  QPDFObjectHandle image = QPDFObjectHandle::newStream(&qpdf, std::string(16, '\x80'));
  image.replaceDict(QPDFObjectHandle::parse(
      "<< /Type /XObject /Subtype /Image /Width 4 /Height 4 /BitsPerComponent 8 /ColorSpace /DeviceGray >>"));
  QPDFObjectHandle form = QPDFObjectHandle::newStream(&qpdf, "q " + image_cm + " cm /Im0 Do Q");
  // The wide /BBox keeps the form from clipping, so only the form's /Matrix and image_cm place the
  // image.
  form.replaceDict(QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Form /BBox [-1000 -1000 1000 1000] /Matrix [" +
                                           form_matrix + "] >>"));
  QPDFObjectHandle form_xobjects = QPDFObjectHandle::newDictionary();
  form_xobjects.replaceKey("/Im0", image);
  QPDFObjectHandle form_resources = QPDFObjectHandle::newDictionary();
  form_resources.replaceKey("/XObject", form_xobjects);
  form.getDict().replaceKey("/Resources", form_resources);

  QPDFPageObjectHelper page(qpdf.getAllPages().front());
  // The true argument gives this page its own copy of an inherited or shared /Resources, so the
  // change below lands on this page.
  QPDFObjectHandle resources = page.getAttribute("/Resources", true);
  QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
  xobjects.replaceKey("/Im0", image);
  xobjects.replaceKey("/Fm0", form);
  // Any /XObject dictionary the page had is replaced by one that names only /Im0 and /Fm0.
  resources.replaceKey("/XObject", xobjects);
  QPDFWriter writer(qpdf);
  writer.setOutputMemory();
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// The frame pixels whose centres lie inside a box of the page (user space, media box `media`).
struct Block {
  int c0, r0, c1, r1;
  bool contains(int column, int row) const { return column >= c0 && column < c1 && row >= r0 && row < r1; }
};
Block block_for(DisplayModel model, PdfBox box, PdfBox media = test::letter_box) {
  Placement p = placement_for(model);
  // A pixel's centre is at index + 0.5, so the first index whose centre lies at or past edge is
  // ceil(edge - 0.5): an edge of 10.5 gives 10, and 10.6 gives 11.
  const auto first_centre = [](double edge) { return static_cast<int>(std::ceil(edge - 0.5)); };
  // Page y grows upward and rows grow downward, so the top row comes from media[3] - box[3] and
  // the bottom from media[3] - box[1].
  return {first_centre(p.tx + p.s * (box[0] - media[0])), first_centre(p.ty + p.s * (media[3] - box[3])),
          first_centre(p.tx + p.s * (box[2] - media[0])), first_centre(p.ty + p.s * (media[3] - box[1]))};
}

TEST_F(DisplayRendererTest, AGreyPictureBecomesAHalftoneAndTheRestKeepsTheThreshold) {
  // Grey 128 is black under the threshold; text and a black bar beside the picture, one bar
  // touching it (grey bars are tints, which turn into halftones of their own).
  const std::string content = "0 g BT /F1 24 Tf 60 560 Td (Harbour at first light) Tj ET "
                              "0 g BT /F1 10 Tf 60 520 Td (The ferries return as the fog lifts.) Tj ET "
                              "0 g 60.4 150.2 180.3 60.1 re f 0.05 g 250.3 420.7 300.2 20.2 re f " +
                              inline_grey_image("300.3 0 0 200.6 250.3 220.1", 128);
  const std::string pdf = test::letter_pdf(1, content);
  for (DisplayModel model : DisplayModel::allCases()) {
    SCOPED_TRACE(std::string(model.rawValue()));
    auto raster = DisplayRenderer::rasterise(pdf_file(pdf), model);
    ASSERT_TRUE(raster.has_value());
    // This is the inline image's square from its cm: 300.3 points wide from x 250.3, and 200.6
    // high from y 220.1.
    const Block picture = block_for(model, {250.3, 220.1, 550.6, 420.7});
    // The middle of the picture rasterises to grey 128, below the threshold, so the threshold
    // frame draws it black.
    ASSERT_EQ(raster->at((picture.c0 + picture.c1) / 2, (picture.r0 + picture.r1) / 2), 128);

    test::FrameFile threshold = rendered(pdf, model, "threshold.png").frame;
    ASSERT_TRUE(DisplayRenderer::render(pdf_file(pdf), dir / "dithered.png", model, DisplayPhotos::dithered));
    test::FrameFile dithered = test::read_frame(test::read_file(dir / "dithered.png"));

    std::size_t inner = 0, inner_black = 0, outside_differing = 0;
    for (int row = 0; row < model.height(); ++row) {
      for (int column = 0; column < model.width(); ++column) {
        // Outside the picture, including the near-black 0.05 bar that touches it, the two frames
        // must agree. Inside, only pixels one in from every edge are counted, which leaves out
        // partly covered ones.
        if (!picture.contains(column, row)) {
          outside_differing += dithered.is_white(column, row) != threshold.is_white(column, row);
        } else if (column > picture.c0 && column < picture.c1 - 1 && row > picture.r0 && row < picture.r1 - 1) {
          ++inner;
          inner_black += !dithered.is_white(column, row);
          ASSERT_FALSE(threshold.is_white(column, row)) << "the threshold draws the picture black";
        }
      }
    }
    EXPECT_EQ(outside_differing, 0u);
    ASSERT_GT(inner, 1000u);
    // A halftone of grey 128 should be black on about 1 - 128/255 = 0.498 of its pixels, within
    // 0.03.
    EXPECT_NEAR(static_cast<double>(inner_black) / static_cast<double>(inner), 1 - 128.0 / 255.0, 0.03);
    auto check = test::run_process({test::quillo_print_bin, "validate-image", dir / "dithered.png", "--width",
                                    std::to_string(model.width()), "--height", std::to_string(model.height())});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// Black and white art and text of any colour: nothing a halftone would draw differently. Text
// keeps its colours even when the colour was set before the text object.
const std::string kBlackAndWhiteContent =
    "0 g 40.3 700.7 220.25 50.5 re f 1 g 60.2 710.4 80.7 20.9 re f "
    "0 G 1.5 w 30.5 380 m 580.25 380 l S 0.05 G 0.75 w 30 360.5 m 300 120.5 l S "
    "0.04 0.04 0.04 rg 306 250 m 406 250 406 350 306 350 c 306 250 l f "
    "0 g BT /F1 28 Tf 50 540 Td (Quillo Morning Edition) Tj ET "
    "0.5 g BT /F1 11 Tf 60 300 Td (Fog lifts over the harbour as the ferries return.) Tj ET "
    "BT 0.2 0.4 0.9 rg /F1 14 Tf 60 200 Td (A blue line of text) Tj ET 0 0 0 1 k 450.45 60.55 120.1 200.2 re f ";

TEST_F(DisplayRendererTest, PagesWithoutPicturesOrTintsGiveTheSameFrameEitherWay) {
  PdfLayout shifted;
  shifted.pages.push_back(page_of(PdfBox{10, 20, 622, 812}, "1 0 0 1 10 20 cm " + kBlackAndWhiteContent));
  // The three PDFs are the busy black-and-white page, two pages with one black quad, and the busy
  // page on a media box moved off the origin.
  for (const std::string& pdf :
       {test::letter_pdf(1, kBlackAndWhiteContent), test::letter_pdf(2, "0 g " + quad(40.3, 700.7, 220.25, 50.5)),
        test::build_pdf(shifted)}) {
    for (DisplayModel model : DisplayModel::allCases()) {
      rendered(pdf, model, "threshold.png");
      ASSERT_TRUE(DisplayRenderer::render(pdf_file(pdf), dir / "dithered.png", model, DisplayPhotos::dithered));
      // The PNG files are compared byte for byte, so the dithered choice must change neither the
      // pixels nor the encoding.
      EXPECT_EQ(test::read_file(dir / "dithered.png"), test::read_file(dir / "threshold.png")) << model.rawValue();
    }
  }
}

// Where the halftone lands: the pixels that differ from the threshold frame fill the bounds of
// the picture as the page places it, however it is turned, mirrored, shifted or nested.
TEST_F(DisplayRendererTest, PictureBoundsFollowThePagesTransform) {
  struct Case {
    const char* name;
    std::string pdf;
    PdfBox bounds;  // of the picture, in page space
    PdfBox media = test::letter_box;
  };
  PdfLayout shifted;
  shifted.pages.push_back(page_of(PdfBox{10.5, -20.25, 622.5, 771.75},
                                  inline_grey_image("200.2 0 0 120.4 100.3 400.7", 128)));
  // Bounds are the image's unit square mapped through every matrix. Turned 30 degrees, the corners
  // go to (0, 0), (129.9, 75), (-50, 86.6) and (79.9, 161.6), which moved by (300.2, 200.3) give
  // 250.2 to 430.1 by 200.3 to 361.9. In the form case, 200 by 160 halved and scaled by 0.75 is
  // 100 by 120, placed at 100 + 50.3 and 100 + 300.2.
  const Case cases[] = {
      {"upright", test::letter_pdf(1, inline_grey_image("200.2 0 0 120.4 100.3 400.7", 128)),
       {100.3, 400.7, 300.5, 521.1}},
      {"media box off the origin", test::build_pdf(shifted), {100.3, 400.7, 300.5, 521.1}, {10.5, -20.25, 622.5, 771.75}},
      {"quarter turn", test::letter_pdf(1, inline_grey_image("0 150.3 -90.2 0 400.2 300.4", 128, 6, 3)),
       {310.0, 300.4, 400.2, 450.7}},
      {"mirrored", test::letter_pdf(1, inline_grey_image("-120.4 0 0 -80.2 300.6 500.3", 128)),
       {180.2, 420.1, 300.6, 500.3}},
      {"turned 30 degrees", test::letter_pdf(1, "q 1 0 0 1 300.2 200.3 cm " +
                                                    inline_grey_image("129.9 75 -50 86.6 0 0", 128, 3, 3) + "Q"),
       {250.2, 200.3, 430.1, 361.9}},
      {"image in a scaled form", with_image_form(test::letter_pdf(1, "q 1 0 0 1 50.3 300.2 cm /Fm0 Do Q"),
                                                 "0.5 0 0 0.75 100 100", "200 0 0 160 0 0"),
       {150.3, 400.2, 250.3, 520.2}},
  };
  for (const Case& c : cases) {
    for (DisplayModel model : DisplayModel::allCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(model.rawValue()));
      test::FrameFile threshold = rendered(c.pdf, model, "threshold.png").frame;
      ASSERT_TRUE(DisplayRenderer::render(pdf_file(c.pdf), dir / "dithered.png", model, DisplayPhotos::dithered));
      test::FrameFile dithered = test::read_frame(test::read_file(dir / "dithered.png"));

      const Block expected = block_for(model, c.bounds, c.media);
      // A pixel the picture's edge only partly covers still shows some of it.
      const Block reach{expected.c0 - 1, expected.r0 - 1, expected.c1 + 1, expected.r1 + 1};
      // seen starts inverted, with its minimum at the frame size and its maximum at 0, so the
      // first differing pixel sets it.
      Block seen{model.width(), model.height(), 0, 0};
      std::size_t outside = 0;
      for (int row = 0; row < model.height(); ++row) {
        for (int column = 0; column < model.width(); ++column) {
          if (dithered.is_white(column, row) == threshold.is_white(column, row)) continue;
          outside += !reach.contains(column, row);
          seen = {std::min(seen.c0, column), std::min(seen.r0, row), std::max(seen.c1, column + 1),
                  std::max(seen.r1, row + 1)};
        }
      }
      EXPECT_EQ(outside, 0u);
      // The halftone reaches every side of the bounds (a turned picture only touches them).
      const int slack = 2 + (expected.c1 - expected.c0) / 25;
      EXPECT_LE(seen.c0 - expected.c0, slack);
      EXPECT_LE(seen.r0 - expected.r0, slack);
      EXPECT_LE(expected.c1 - seen.c1, slack);
      EXPECT_LE(expected.r1 - seen.r1, slack);
    }
  }
}

// A one-page PDF with `content` whose resources name /Im0, a 4 x 4 grey image of `level`, /Cut, the
// same image with a soft mask opaque in its left half and clear in its right half, and /Fm0, a
// form with the box `form_bbox` that paints /Im0 with `form_image_cm`.
std::string picture_page(const std::string& content, int level, const std::string& form_bbox = "0 0 1 1",
                         const std::string& form_image_cm = "1 0 0 1 0 0") {
  const std::string pdf = test::letter_pdf(1, content);
  QPDF qpdf;
  qpdf.processMemoryFile("page.pdf", pdf.data(), pdf.size());
  const auto image_of = [&](const std::string& samples, const std::string& extra) {
    QPDFObjectHandle image = QPDFObjectHandle::newStream(&qpdf, samples);
    image.replaceDict(QPDFObjectHandle::parse(
        "<< /Type /XObject /Subtype /Image /Width 4 /Height 4 /BitsPerComponent 8 /ColorSpace /DeviceGray " + extra +
        " >>"));
    return image;
  };
  // Each sample is the grey level as one byte.
  QPDFObjectHandle photo = image_of(std::string(16, static_cast<char>(level)), "");
  // One mask row repeated four times gives the left-and-right split described above.
  const std::string half = std::string("\xff\xff\x00\x00", 4);
  QPDFObjectHandle cut = image_of(std::string(16, static_cast<char>(level)), "");
  cut.getDict().replaceKey("/SMask", image_of(half + half + half + half, ""));
  QPDFObjectHandle form = QPDFObjectHandle::newStream(&qpdf, "q " + form_image_cm + " cm /Im0 Do Q");
  // Unlike in with_image_form, no /Matrix is set here, and form_bbox clips what the form paints.
  form.replaceDict(QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Form /BBox [" + form_bbox + "] >>"));
  QPDFObjectHandle form_xobjects = QPDFObjectHandle::newDictionary();
  form_xobjects.replaceKey("/Im0", photo);
  QPDFObjectHandle form_resources = QPDFObjectHandle::newDictionary();
  form_resources.replaceKey("/XObject", form_xobjects);
  form.getDict().replaceKey("/Resources", form_resources);

  QPDFPageObjectHelper page(qpdf.getAllPages().front());
  QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
  xobjects.replaceKey("/Im0", photo);
  xobjects.replaceKey("/Cut", cut);
  xobjects.replaceKey("/Fm0", form);
  page.getAttribute("/Resources", true).replaceKey("/XObject", xobjects);
  QPDFWriter writer(qpdf);
  writer.setOutputMemory();
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

using Point = std::array<double, 2>;

// Signed distance in frame pixels from a pixel's centre to a convex polygon of the page
// (counter-clockwise corners, user space): negative inside.
double pixel_distance(DisplayModel model, const std::vector<Point>& polygon, int column, int row) {
  const Placement p = placement_for(model);
  // This inverts the whole layout for a page at the origin: the pixel centre becomes points, with
  // y measured down from 792 because rows grow downward.
  const double x = (column + 0.5 - p.tx) / p.s, y = 792 - (row + 0.5 - p.ty) / p.s;
  // The maximum over the edges of the signed distance to each edge's line is negative only inside.
  // Outside it never exceeds the true distance, so the 1.5-pixel test below can only leave more
  // pixels out.
  double distance = -1e9;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const Point a = polygon[i], b = polygon[(i + 1) % polygon.size()];
    const double ex = b[0] - a[0], ey = b[1] - a[1], length = std::hypot(ex, ey);
    // Outward normal of a counter-clockwise edge: (ey, -ex).
    distance = std::max(distance, ((x - a[0]) * ey - (y - a[1]) * ex) / length);
  }
  // Multiplying by s turns points into frame pixels.
  return distance * p.s;
}

// The corners run counter-clockwise, as pixel_distance needs.
std::vector<Point> rectangle(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// What a reader sees of a picture is what turns into a halftone: the picture after clipping,
// the form's box, turning, its soft mask and what is painted over it. Text beside, under or
// over it keeps the threshold.
TEST_F(DisplayRendererTest, OnlyTheVisiblePictureBecomesAHalftone) {
  struct Case {
    const char* name;
    std::string pdf;
    std::vector<Point> visible;  // what shows of the picture (grey `level`)
    int level;
    PdfBox probe;     // a part of it with nothing else drawn there
    PdfBox text_box;  // text that the picture's unclipped square reaches, or over it
  };
  // TL sets a leading of 14, which each ' operator uses to move to the next line before showing
  // its string.
  const std::string text = "BT /F1 12 Tf 14 TL ";
  // Turned by 10 degrees about (150, 250): corners (150, 250), (445.44, 302.09), (393.35, 597.53),
  // (97.91, 545.44); its upright box is 97.91 to 445.44 by 250 to 597.53.
  const std::string turned = "295.44 52.09 -52.09 295.44 150 250";
  // In the first case a 400-point square of grey at (0, 200) is clipped to 100..300 by 300..500,
  // so the visible part is that clip. Its text sits in the unclipped square beside the crop and
  // must keep the threshold.
  const Case cases[] = {
      {"cropped by a clip path",
       picture_page("q 100 300 200 200 re W n 400 0 0 400 0 200 cm /Im0 Do Q 0 g " + text +
                        "320 440 Td (Text beside the crop) ' (in the photo's square) ' (as the reader sees it) ' ET",
                    128),
       rectangle(100, 300, 300, 500), 128, {110, 310, 290, 490}, {320, 380, 400, 450}},
      {"turned with text in the corners of its box",
       picture_page("q " + turned + " cm /Im0 Do Q 0 g BT /F1 8 Tf 330 255 Td (Corner text ok) Tj ET "
                    "BT /F1 8 Tf 103 587 Td (Upper corner) Tj ET",
                    128),
       {{150, 250}, {445.44, 302.09}, {393.35, 597.53}, {97.91, 545.44}}, 128, {200, 360, 340, 490},
       {100, 250, 445, 597}},
      {"soft-masked cut-out over text",
       picture_page("0 g " + text + "262 440 Td (Under the clear) ' (half of a cut-out) ' ET q 300 0 0 200 100 300 cm /Cut Do Q",
                    128),
       rectangle(100, 300, 250, 500), 128, {110, 310, 240, 490}, {262, 400, 400, 450}},
      {"form box clipping a photo away",
       picture_page("q 1 0 0 1 100 300 cm /Fm0 Do Q 0 g " + text +
                        "320 440 Td (Clipped away by) ' (the form's box) ' ET",
                    128, "0 0 200 200", "400 0 0 300 0 0"),
       rectangle(100, 300, 300, 500), 128, {110, 310, 290, 490}, {320, 400, 480, 450}},
      {"page-sized image under text",
       picture_page("q 612 0 0 792 0 0 cm /Im0 Do Q 0 g BT /F1 20 Tf 22 TL "
                    "60 700 Td (Paper under the body text) ' (line after line of it) ' ET",
                    128),
       rectangle(0, 0, 612, 792), 128, {60, 100, 550, 600}, {60, 630, 400, 700}},
      {"text over a photo",
       picture_page("q 300 0 0 200 100 300 cm /Im0 Do Q 1 g BT /F1 24 Tf 120 380 Td (Over the photo) Tj ET", 128),
       rectangle(100, 300, 400, 500), 128, {110, 420, 390, 490}, {120, 375, 380, 405}},
  };
  for (const Case& c : cases) {
    for (DisplayModel model : DisplayModel::allCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(model.rawValue()));
      test::FrameFile threshold = rendered(c.pdf, model, "threshold.png").frame;
      ASSERT_TRUE(DisplayRenderer::render(pdf_file(c.pdf), dir / "dithered.png", model, DisplayPhotos::dithered));
      test::FrameFile dithered = test::read_frame(test::read_file(dir / "dithered.png"));
      auto raster = DisplayRenderer::rasterise(pdf_file(c.pdf), model);
      ASSERT_TRUE(raster.has_value());

      const Block probe = block_for(model, c.probe), text_box = block_for(model, c.text_box);
      std::size_t outside_differing = 0, probed = 0, probed_black = 0, text_black = 0, cores = 0, cores_changed = 0;
      for (int row = 0; row < model.height(); ++row) {
        for (int column = 0; column < model.width(); ++column) {
          // A pixel differs when the halftone changed it. Such pixels are allowed only within 1.5
          // pixels of the visible polygon.
          const bool differs = dithered.is_white(column, row) != threshold.is_white(column, row);
          // Beyond the partly covered pixels at the picture's edge.
          if (pixel_distance(model, c.visible, column, row) > 1.5) outside_differing += differs;
          if (probe.contains(column, row)) {
            ++probed;
            probed_black += !dithered.is_white(column, row);
          }
          if (text_box.contains(column, row)) {
            text_black += !threshold.is_white(column, row);
            // The glyphs' solid cores, black or white, are drawn as they are.
            const int grey = raster->at(column, row);
            // Greys below 16 or above 240 are the glyphs' solid cores, which must not change;
            // their anti-aliased rims may.
            if (grey < 16 || grey > 240) {
              ++cores;
              cores_changed += differs;
            }
          }
        }
      }
      EXPECT_EQ(outside_differing, 0u);
      ASSERT_GT(probed, 500u);
      // The probe lies wholly inside the visible picture with nothing drawn over it, so its share
      // of black must match the level's halftone.
      EXPECT_NEAR(static_cast<double>(probed_black) / static_cast<double>(probed), 1 - c.level / 255.0, 0.03);
      EXPECT_GT(text_black, 40u) << "the text is drawn";
      EXPECT_GT(cores, 20u);
      EXPECT_EQ(cores_changed, 0u);
    }
  }
}

// The top of the page at full width: the page scaled to the frame's width from its top-left
// corner, drawn as the independent rasteriser draws that part of the page at that scale.
TEST_F(DisplayRendererTest, TheTopLayoutShowsThePagesTopAtFullWidth) {
  const std::string pdf = test::letter_pdf(1, kShapes);
  for (DisplayModel model : DisplayModel::allCases()) {
    SCOPED_TRACE(std::string(model.rawValue()));
    ASSERT_TRUE(DisplayRenderer::render(pdf_file(pdf), dir / "top.png", model, DisplayPhotos::threshold,
                                        DisplayLayout::top));
    test::FrameFile frame = test::read_frame(test::read_file(dir / "top.png"));
    ASSERT_EQ(frame.width, static_cast<std::uint32_t>(model.width()));
    ASSERT_EQ(frame.height, static_cast<std::uint32_t>(model.height()));

    // pdftoppm rounds the page's width in pixels down: a hair more keeps the last column.
    const double dpi = 72.0 * model.width() / 612.0 * (1 + 1e-9);
    // -r sets the resolution, and -x, -y, -W and -H crop a frame-sized area from the top-left
    // corner. shift_pixels moves that area right by whole pixels.
    auto reference = [&](int shift_pixels, double scale) {
      char resolution[32];
      std::snprintf(resolution, sizeof resolution, "%.10f", dpi * scale);
      return against_pdftoppm(frame,
                              {"-r", resolution, "-x", std::to_string(shift_pixels), "-y", "0", "-W",
                               std::to_string(model.width()), "-H", std::to_string(model.height()),
                               pdf_file(test::letter_pdf(1, kShapes), "reference.pdf")},
                              dir, model);
    };
    Comparison same = reference(0, 1);
    Comparison shifted = reference(1, 1);
    Comparison scaled = reference(0, 1.01);
    SCOPED_TRACE(std::to_string(same.differing) + " differing of " + std::to_string(same.boundary) + " boundary pixels");
    EXPECT_GT(same.boundary, 1000u);
    EXPECT_EQ(same.clear, 0u) << "every differing pixel is anti-aliased in the reference";
    EXPECT_LT(same.differing * 5, same.boundary);
    EXPECT_GT(shifted.clear * 10, same.boundary) << "a page one pixel off is seen";
    EXPECT_GT(scaled.clear * 10, same.boundary) << "a page 1 % too large is seen";

    // Halftones follow the same transform: a picture at the page's top-left corner.
    const std::string photo = test::letter_pdf(1, inline_grey_image("200 0 0 100 0 692", 128));
    // The picture covers 0 to 200 by 692 to 792, the page's top-left corner.
    ASSERT_TRUE(DisplayRenderer::render(pdf_file(photo), dir / "top.png", model, DisplayPhotos::dithered,
                                        DisplayLayout::top));
    test::FrameFile halftone = test::read_frame(test::read_file(dir / "top.png"));
    // The top layout uses the width scale alone: 800/612 = 1.307 for og, so its 480 rows show the
    // top 367 points.
    const double s = model.width() / 612.0;
    std::size_t inside = 0, inside_black = 0, outside_black = 0;
    for (int row = 0; row < model.height(); ++row) {
      for (int column = 0; column < model.width(); ++column) {
        const double x = (column + 0.5) / s, y = 792 - (row + 0.5) / s;
        // A point of margin around the 200 by 100 square keeps edge pixels out of both counts.
        const bool in = x > 1 && x < 199 && y > 693 && y < 791;
        const bool out = x > 201 || y < 691;
        inside += in;
        inside_black += in && !halftone.is_white(column, row);
        outside_black += out && !halftone.is_white(column, row);
      }
    }
    ASSERT_GT(inside, 1000u);
    EXPECT_NEAR(static_cast<double>(inside_black) / static_cast<double>(inside), 1 - 128.0 / 255.0, 0.03);
    // The rest of the page is blank, so no black may appear beyond the picture.
    EXPECT_EQ(outside_black, 0u);
  }
}

// Drawing an unchanged issue again leaves its frame file alone.
TEST_F(DisplayRendererTest, AnUnchangedFrameIsNotWrittenAgain) {
  const std::string pdf = pdf_file(test::letter_pdf(1, kBusyContent));
  const auto to = dir / "frame.png";
  ASSERT_TRUE(DisplayRenderer::render(pdf, to, DisplayModel::og));
  struct stat first {};
  ASSERT_EQ(::stat(to.c_str(), &first), 0);
  // Loosening the mode lets the later check see that render makes the file private again without
  // rewriting it.
  ASSERT_EQ(::chmod(to.c_str(), 0644), 0);
  ASSERT_TRUE(DisplayRenderer::render(pdf, to, DisplayModel::og));
  struct stat again {};
  ASSERT_EQ(::stat(to.c_str(), &again), 0);
  // The same inode and modification time mean the file was neither replaced nor rewritten.
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(again.st_mode & 07777, 0600u) << "made private either way";

  // A different frame replaces it.
  ASSERT_TRUE(DisplayRenderer::render(pdf, to, DisplayModel::og, DisplayPhotos::threshold, DisplayLayout::top));
  // The top layout draws a different frame, so this time the modification time must change.
  struct stat changed {};
  ASSERT_EQ(::stat(to.c_str(), &changed), 0);
  EXPECT_TRUE(changed.st_mtim.tv_sec != first.st_mtim.tv_sec || changed.st_mtim.tv_nsec != first.st_mtim.tv_nsec);
}

TEST_F(DisplayRendererTest, LayoutChoicesHaveFixedRawValuesAndTitles) {
  EXPECT_EQ(DisplayLayout::fromRawValue("whole"), DisplayLayout::whole);
  EXPECT_EQ(DisplayLayout::fromRawValue("top"), DisplayLayout::top);
  for (const char* raw : {"", "Whole", "top ", "full", "Top, full width"}) {
    EXPECT_FALSE(DisplayLayout::fromRawValue(raw).has_value()) << raw;
  }
  // Titles are what users see. Only the exact raw values parse, and a title such as "Top, full
  // width" does not.
  EXPECT_EQ(DisplayLayout(DisplayLayout::whole).title(), "Whole page");
  EXPECT_EQ(DisplayLayout(DisplayLayout::top).title(), "Top, full width");
}

TEST_F(DisplayRendererTest, PhotoChoicesHaveFixedRawValuesAndTitles) {
  EXPECT_EQ(DisplayPhotos::fromRawValue("threshold"), DisplayPhotos::threshold);
  EXPECT_EQ(DisplayPhotos::fromRawValue("dithered"), DisplayPhotos::dithered);
  for (const char* raw : {"", "Dithered", "halftone", "sharp", "threshold "}) {
    EXPECT_FALSE(DisplayPhotos::fromRawValue(raw).has_value()) << raw;
  }
  // The threshold choice is titled Sharp, yet "sharp" as a raw value is rejected along with
  // changed case and a trailing space.
  EXPECT_EQ(DisplayPhotos(DisplayPhotos::threshold).title(), "Sharp");
  EXPECT_EQ(DisplayPhotos(DisplayPhotos::dithered).title(), "Halftone");
}

}  // namespace
}  // namespace quillo
