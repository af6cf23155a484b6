/*
 * Tests that eink::validate_png accepts only single-frame 1-bit greyscale PNGs of the requested
 * size, and that each refusal carries the right error. Frames come from the png_builder helpers,
 * which build an image from a PngLayout and then splice, corrupt, cut or pad its chunks. The
 * expected texts are compared exactly. The cases also pin down the order of checks: size limit
 * first, then width, height, colour type and depth, then animation. Faults found while decoding
 * carry the decoder's own text instead of any of these.
 */
#include "eink/frame.hpp"

#include "tests/support/paths.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace quillo;
using namespace quillo::test;

namespace {

// Exact error texts; a wording change in the validator must be repeated here.
const std::string shape = "Display image must match your device dimensions and be a 1-bit monochrome PNG";
const std::string too_big = "Display image must be no larger than 1 MB";
const std::string animated = "Animated PNG is not a display frame";

// Folds a result into one string, with "(valid)" for success, so a wrongly accepted frame shows up
// readably in EXPECT_EQ.
std::string error_of(const std::expected<void, std::string>& result) { return result ? "(valid)" : result.error(); }

// Colour type 0 with bit depth 1 is 1-bit greyscale, the one combination the accepting cases use;
// the fault cases vary the other two fields.
PngLayout layout_of(std::uint32_t w, std::uint32_t h, int colour, int depth, bool interlaced = false) {
  PngLayout s;
  s.width = w;
  s.height = h;
  s.colour_type = colour;
  s.bit_depth = depth;
  s.interlaced = interlaced;
  return s;
}

// Covers two sizes, three pixel patterns and both interlace modes, twelve frames, so neither the
// content nor Adam7 interlacing affects acceptance.
TEST(ValidatePng, AcceptsFramesOfBothDisplaySizes) {
  for (auto [w, h] : {std::pair{800u, 480u}, std::pair{1872u, 1404u}}) {
    for (auto pattern : {PngPattern::blank, PngPattern::checker, PngPattern::noise}) {
      for (bool interlaced : {false, true}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (interlaced ? " interlaced" : ""));
        auto layout = layout_of(w, h, 0, 1, interlaced);
        layout.pattern = pattern;
        auto got = eink::validate_png(build_png(layout), w, h);
        EXPECT_TRUE(got.has_value()) << got.error();
      }
    }
  }
}

TEST(ValidatePng, ShapeFaults) {
  struct Case {
    std::string name;
    std::string bytes;
    std::uint32_t w, h;
  };
  // The acTL and cut-IDAT cases sit on frames that are also the wrong shape, and they still get
  // the shape text, so shape is judged before animation and before the pixel data is decoded.
  std::vector<Case> cases = {
      {"swapped_size", build_png(layout_of(480, 800, 0, 1)), 800, 480},
      {"x_frame_as_og", frame_png(1872, 1404), 800, 480},
      {"og_frame_as_x", frame_png(800, 480), 1872, 1404},
      {"one_pixel_wider", frame_png(801, 480), 800, 480},
      {"acTL_on_wrong_size", insert_chunk_before_idat(frame_png(480, 800), "acTL", actl_data(1, 0)), 800, 480},
      {"cut_idat_on_wrong_depth", cut_idat(build_png(layout_of(800, 480, 0, 8)), 40), 800, 480},
  };
  // Every listed colour type and depth pair except greyscale 1-bit, each at the right size, so the
  // text is caused by format alone.
  for (auto [colour, depth] : std::vector<std::pair<int, int>>{
           {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1}, {3, 2}, {3, 8}, {4, 8}, {6, 8}, {6, 16}}) {
    cases.push_back({"colour" + std::to_string(colour) + "_depth" + std::to_string(depth),
                     build_png(layout_of(800, 480, colour, depth)), 800, 480});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = eink::validate_png(c.bytes, c.w, c.h);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), shape);
  }
}

// Right shape plus an acTL chunk declaring two frames, so only the animation test can refuse it.
TEST(ValidatePng, AnimationAfterShape) {
  auto frame = insert_chunk_before_idat(frame_png(800, 480), "acTL", actl_data(2, 0));
  auto got = eink::validate_png(frame, 800, 480);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), animated);
  // The same chunk after the image data does not declare an animation.
  auto late = insert_chunk_before_iend(frame_png(800, 480), "acTL", actl_data(2, 0));
  EXPECT_TRUE(eink::validate_png(late, 800, 480).has_value());
}

// Decoder errors are only required to be non-empty and distinct from the shape and size texts,
// since their wording comes from the decoder.
TEST(ValidatePng, DecoderFaultsCarryTheDecoderText) {
  const std::string good = frame_png(800, 480, PngPattern::noise);
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"cut_idat", cut_idat(good, 200)},
      {"bad_idat_crc", corrupt_crc(good, "IDAT")},
      {"bad_ihdr_crc", corrupt_crc(good, "IHDR")},
      {"bad_iend_crc", corrupt_crc(good, "IEND")},
      {"bad_ancillary_crc", corrupt_crc(insert_chunk_before_idat(good, "tEXt", std::string("Title\0x", 7)), "tEXt")},
      {"truncated_file", good.substr(0, good.size() / 2)},
      {"no_iend", good.substr(0, good.size() - 12)},
      {"not_png", std::string("GIF89a") + std::string(100, '\0')},
      {"signature_only", good.substr(0, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = eink::validate_png(c.bytes, 800, 480);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error(), shape);
    EXPECT_NE(got.error(), too_big);
    EXPECT_FALSE(got.error().empty());
  }
}

TEST(ValidatePng, UnknownChunks) {
  const std::string good = frame_png(800, 480);
  // Ancillary chunks (first letter lower case) may be skipped by any decoder.
  for (const auto& frame : {insert_chunk_before_idat(good, "quIl", "x"), insert_chunk_before_iend(good, "quIl", "x")}) {
    auto got = eink::validate_png(frame, 800, 480);
    EXPECT_TRUE(got.has_value()) << got.error();
  }
  // A critical chunk the decoder does not know, ahead of the image data, means it cannot
  // decode the image.
  for (const auto& type : {"QUIL", "QUIl"}) {
    SCOPED_TRACE(type);
    auto got = eink::validate_png(insert_chunk_before_idat(good, type, "x"), 800, 480);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error(), shape);
    EXPECT_FALSE(got.error().empty());
  }
}

// The limit is inclusive at 1,000,000 bytes: padding to exactly that passes, one byte more fails.
TEST(ValidatePng, SizeLimitIsOneDecimalMegabyte) {
  const std::string frame = frame_png(800, 480);
  const std::string exact = pad_png_to(frame, 1'000'000);
  ASSERT_EQ(exact.size(), 1'000'000u);
  EXPECT_TRUE(eink::validate_png(exact, 800, 480).has_value());
  const std::string over = pad_png_to(frame, 1'000'001);
  EXPECT_EQ(error_of(eink::validate_png(over, 800, 480)), too_big);
  // Empty input and 1,000,001 bytes of non-PNG data both get the size text, so the size check runs
  // before any PNG parsing.
  EXPECT_EQ(error_of(eink::validate_png("", 800, 480)), too_big);
  EXPECT_EQ(error_of(eink::validate_png(std::string(1'000'001, 'x'), 800, 480)), too_big);
}

// Runs the PNG conformance files in shared_dir/pngsuite against a 32x32 target; names outside the
// three branches are only counted.
TEST(ValidatePng, PngSuite) {
  const std::filesystem::path dir = std::filesystem::path(shared_dir) / "pngsuite";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".png") continue;
    SCOPED_TRACE(name);
    ++seen;
    auto got = eink::validate_png(read_file(entry.path().string()), 32, 32);
    if (name.starts_with("x")) {
      // Corrupt files: refused, and a 1-bit greyscale one by the decoder, not the shape test.
      ASSERT_FALSE(got.has_value());
      // Only the corrupt 1-bit greyscale files must fail in the decoder; other corrupt files may
      // fail the shape test first.
      if (name.ends_with("0g01.png")) {
        EXPECT_NE(got.error(), shape);
      }
    } else if (name == "basn0g01.png" || name == "basi0g01.png") {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else if (name.substr(0, 1) == "s" || name.substr(4, 4) != "0g01") {
      // Other sizes, colour types or depths.
      ASSERT_FALSE(got.has_value());
      if (name.starts_with("bas")) {
        EXPECT_EQ(got.error(), shape);
      }
    }
  }
  // Guards against a missing or half-copied suite making the loop pass by seeing almost nothing.
  EXPECT_GT(seen, 150);
}

}  // namespace
