/*
 * Tests parse_issue_pdf, which returns an issue's page count (1 to 4) or an error text. Documents
 * come from the pdf_builder helpers, either as a PdfLayout of pages and page-tree settings or as
 * raw object text. Each page must be US Letter portrait; its media box may be on the page or
 * inherited from an ancestor. The cases fix which error wins: the page count before geometry, and
 * the first bad page in order. Errors raised by the PDF reader pass through verbatim. Further
 * limits refuse deep page trees, oversized page trees and compressed streams that inflate too far.
 */
#include "pdf_structure.hpp"

#include "tests/support/pdf_builder.hpp"

#include <gtest/gtest.h>

// Set ahead of the qpdf headers, which read it while they are being included.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <string>
#include <vector>

using namespace quillo;
using namespace quillo::test;

namespace {

// US Letter portrait is 612 by 792 points at 72 points per inch.
const std::string not_letter = "Every PDF page must be US Letter portrait (8.5 x 11 inches)";

PdfPage page_with(PdfBox box) {
  PdfPage page;
  page.media_box = box;
  return page;
}

// Leaves the page with no box of its own, so its size must come from an ancestor.
PdfPage inheriting() {
  PdfPage page;
  page.media_box.reset();
  return page;
}

// Writes the box text as given, which allows malformed arrays, references or dictionaries.
PdfPage raw_box(const std::string& raw) {
  PdfPage page;
  page.media_box_raw = raw;
  return page;
}

PdfLayout pages(std::vector<PdfPage> list) {
  PdfLayout layout;
  layout.pages = std::move(list);
  return layout;
}

// want holds either the expected page count or the exact error text.
struct PdfCase {
  std::string name;
  PdfLayout layout;
  std::expected<std::uint64_t, std::string> want;
};

std::vector<PdfCase> cases() {
  std::vector<PdfCase> c;
  c.push_back({"one_letter_page", pages({PdfPage{}}), 1});
  c.push_back({"four_pages", pages(std::vector<PdfPage>(4)), 4});
  // 612.05 by 791.95 passes while 612.1 or 791.9 fails, so the allowed difference lies between
  // 0.05 and 0.1 points.
  c.push_back({"within_tolerance", pages({page_with({0, 0, 612.05, 791.95})}), 1});
  c.push_back({"width_off_by_tolerance", pages({page_with({0, 0, 612.1, 792})}), std::unexpected(not_letter)});
  c.push_back({"height_off", pages({page_with({0, 0, 612, 791.9})}), std::unexpected(not_letter)});
  c.push_back({"landscape", pages({page_with({0, 0, 792, 612})}), std::unexpected(not_letter)});
  c.push_back({"a4", pages({page_with({0, 0, 595, 842})}), std::unexpected(not_letter)});
  // Corners (612,792) to (0,0) fail, so width and height are upper minus lower coordinate, not
  // absolute differences; the offset box below gives 622-10 = 612 and 812-20 = 792 and passes.
  c.push_back({"swapped_corners", pages({page_with({612, 792, 0, 0})}), std::unexpected(not_letter)});
  c.push_back({"non_zero_origin", pages({page_with({10, 20, 622, 812})}), 1});
  c.push_back({"no_pages", pages({}), std::unexpected(std::string("An issue has 1 to 4 pages; this PDF has 0"))});
  c.push_back({"five_letter_pages", pages(std::vector<PdfPage>(5)),
               std::unexpected(std::string("An issue has 1 to 4 pages; this PDF has 5"))});
  // Five 1x1 pages report the count, not the size, so the count is checked before any page
  // geometry.
  c.push_back({"count_before_geometry", pages(std::vector<PdfPage>(5, page_with({0, 0, 1, 1}))),
               std::unexpected(std::string("An issue has 1 to 4 pages; this PDF has 5"))});
  // The second page's malformed box is reported and the third page's wrong size is not, so pages
  // are checked in order and the first fault ends the check.
  c.push_back({"first_bad_page_wins", pages({PdfPage{}, raw_box("[0 0 612 /X]"), page_with({0, 0, 1, 1})}),
               std::unexpected(std::string("Invalid PDF dimensions"))});
  {
    PdfPage rotated;
    rotated.rotate = 90;
    // A /Rotate of 90 does not make a Letter box count as landscape.
    c.push_back({"rotation_ignored", pages({rotated, PdfPage{}}), 2});
  }
  {
    PdfPage ref;
    ref.box_as_reference = true;
    c.push_back({"box_as_reference", pages({ref}), 1});
  }
  c.push_back({"box_entries_as_references", pages({raw_box("[0 0 612 1 0 R]")}),
               std::unexpected(std::string("Invalid PDF dimensions"))});
  c.push_back({"box_entry_name", pages({raw_box("[0 0 612 /Tall]")}), std::unexpected(std::string("Invalid PDF dimensions"))});
  // Arrays with the wrong number of entries get the Letter text, while a name or reference inside
  // the array is reported as invalid dimensions.
  c.push_back({"box_five_entries", pages({raw_box("[0 0 612 792 0]")}), std::unexpected(not_letter)});
  c.push_back({"box_three_entries", pages({raw_box("[0 0 612]")}), std::unexpected(not_letter)});
  // These texts are the reader's own messages, passed on unchanged.
  c.push_back({"box_not_array", pages({raw_box("<< /W 612 >>")}),
               std::unexpected(std::string("object has wrong type; expected type Array but found type Dictionary"))});
  c.push_back({"box_reference_missing", pages({raw_box("99 0 R")}),
               std::unexpected(std::string("object ID 99 0 not found"))});
  {
    // With no box of its own the page must reach its parent; each malformed /Parent yields the
    // reader's message.
    PdfPage orphan = inheriting();
    orphan.parent_raw = "";
    c.push_back({"no_box_no_parent", pages({orphan}),
                 std::unexpected(std::string("missing required dictionary key \"Parent\""))});
    orphan.parent_raw = "/Up";
    c.push_back({"parent_not_reference", pages({orphan}),
                 std::unexpected(std::string("object has wrong type; expected type Reference but found type Name"))});
    orphan.parent_raw = "12 0 R";
    c.push_back({"parent_missing_object", pages({orphan}), std::unexpected(std::string("object ID 12 0 not found"))});
    orphan.parent_raw = "[1 2]";
    c.push_back({"parent_array", pages({orphan}),
                 std::unexpected(std::string("object has wrong type; expected type Reference but found type Array"))});
  }
  {
    PdfLayout layout = pages({inheriting(), PdfPage{}});
    layout.inherited_box = letter_box;
    c.push_back({"inherited_from_parent", layout, 2});
    layout.inherited_box = PdfBox{0, 0, 792, 612};
    c.push_back({"inherited_landscape", layout, std::unexpected(not_letter)});
  }
  {
    // The page is dictionary 1; the box on its ninth ancestor is dictionary 10 and counts.
    PdfLayout layout = pages({inheriting()});
    layout.depth = 8;
    layout.inherited_box = letter_box;
    layout.inherited_at = 9;
    // A box nine levels up counts and one ten levels up gives the Letter text, so inherited boxes
    // are looked up through at most nine ancestors.
    c.push_back({"box_nine_levels_up", layout, 1});
    layout.depth = 9;
    layout.inherited_at = 10;
    c.push_back({"box_ten_levels_up", layout, std::unexpected(not_letter)});
    layout.depth = 20;
    layout.inherited_at = 3;
    // A twenty-level tree passes when the box is three levels up, so the search stops at the
    // nearest box and tree depth alone does not fail here.
    c.push_back({"deep_tree_box_near", layout, 1});
  }
  {
    PdfLayout layout = pages({PdfPage{}, PdfPage{}});
    layout.kids_as_reference = true;
    layout.depth = 2;
    c.push_back({"kids_as_references", layout, 2});
  }
  return c;
}

// The page count or the error of a validation, as a case wants it.
void expect_result(const std::expected<std::uint64_t, std::string>& got,
                   const std::expected<std::uint64_t, std::string>& want) {
  // On success the count must match; on failure the text must match exactly. The streamed value in
  // each assertion is only printed when that assertion fails.
  if (want) {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, *want);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), want.error());
  }
}

TEST(ValidatePdf, Cases) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    expect_result(parse_issue_pdf(build_pdf(c.layout)), c.want);
  }
}

TEST(ValidatePdf, DeepTrees) {
  // The page carries its own box, so depth alone decides.
  EXPECT_EQ(parse_issue_pdf(deep_tree_pdf(30)).value_or(0), 1u);
  // 999 levels still pass and 1000 fail, so the nesting limit sits between them.
  EXPECT_EQ(parse_issue_pdf(deep_tree_pdf(999)).value_or(0), 1u);
  for (int levels : {1000, 200000}) {
    auto got = parse_issue_pdf(deep_tree_pdf(levels));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "PDF page tree is nested too deeply");
  }
}

// Page trees that other writers produce, written as text so that no writer repairs them.
TEST(ValidatePdf, PageTreesAsWritten) {
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>";
  const std::string wrong_count = "PDF page tree has a wrong page count";
  struct TreeCase {
    std::string name;
    std::vector<std::string> objects;
    std::expected<std::uint64_t, std::string> want;
  };
  // Pages are counted as the tree lists them, so one page listed twice counts as two, and /Count
  // must be a number equal to that total.
  const std::vector<TreeCase> cases = {
      {"page_listed_twice", {catalog, "<< /Type /Pages /Count 2 /Kids [3 0 R 3 0 R] >>", page}, 2},
      {"inline_page", {catalog, "<< /Type /Pages /Count 1 /Kids [" + page + "] >>"}, 1},
      {"inline_page_inherits",
       {catalog, "<< /Type /Pages /Count 1 /MediaBox [0 0 612 792] /Kids [<< /Type /Page /Parent 2 0 R >>] >>"}, 1},
      {"count_zero_with_a_page", {catalog, "<< /Type /Pages /Count 0 /Kids [3 0 R] >>", page},
       std::unexpected(wrong_count)},
      {"count_above_pages", {catalog, "<< /Type /Pages /Count 3 /Kids [3 0 R] >>", page}, std::unexpected(wrong_count)},
      {"count_missing", {catalog, "<< /Type /Pages /Kids [3 0 R] >>", page}, std::unexpected(wrong_count)},
      {"count_not_a_number", {catalog, "<< /Type /Pages /Count /One /Kids [3 0 R] >>", page},
       std::unexpected(wrong_count)},
      {"empty_tree", {catalog, "<< /Type /Pages /Count 0 /Kids [] >>"},
       std::unexpected(std::string("An issue has 1 to 4 pages; this PDF has 0"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(parse_issue_pdf(objects_pdf(c.objects)), c.want);
  }
}

// The name passed in is used only to label load errors; without a name, no file name appears in
// the message.
TEST(ValidatePdf, LoadErrorsNameTheGivenFile) {
  const std::string damaged = break_xref(letter_pdf(1));
  auto named = parse_issue_pdf(damaged, "some-other.pdf");
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(named.error().starts_with("some-other.pdf")) << named.error();
  for (const auto& bytes : {damaged, std::string("<html></html>")}) {
    auto unnamed = parse_issue_pdf(bytes);
    ASSERT_FALSE(unnamed.has_value());
    EXPECT_EQ(unnamed.error().find(".pdf"), std::string::npos) << unnamed.error();
  }
}

TEST(ValidatePdf, DamagedFilesFailWithReaderMessage) {
  const std::string good = letter_pdf(2, "0.5 g 0 0 612 792 re f");
  ASSERT_EQ(parse_issue_pdf(good).value_or(0), 2u);
  struct Damaged {
    std::string name;
    std::string bytes;
  };
  std::vector<Damaged> damaged = {
      {"broken_xref", break_xref(good)},
      {"truncated_half", truncate_pdf(good, 0.5)},
      {"truncated_end", good.substr(0, good.size() - 10)},
      {"not_a_pdf", "<html><body>Service unavailable</body></html>"},
      {"empty", ""},
      {"header_only", "%PDF-1.7\n"},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    auto got = parse_issue_pdf(d.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().empty());
    // Damaged input must fail in the reader, not reach the Letter check.
    EXPECT_EQ(got.error().find("US Letter"), std::string::npos) << got.error();
  }
}

// A small file whose object streams inflate far beyond any issue is refused before its
// objects are read; the same issue with modest object streams is accepted.
TEST(ValidatePdf, BoundsWhatObjectStreamsInflateTo) {
  // Rewrites a two-page Letter PDF with generated object streams; a /Pad string of pad spaces on
  // the first page compresses into a small file that inflates to pad bytes.
  auto packed = [](std::size_t pad) {
    const std::string plain = letter_pdf(2);
    QPDF pdf;
    pdf.processMemoryFile("plain.pdf", plain.data(), plain.size());
    if (pad > 0) {
      QPDFObjectHandle page = pdf.getAllPages().front();
      page.replaceKey("/Pad", QPDFObjectHandle::newString(std::string(pad, ' ')));
    }
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  };
  EXPECT_EQ(parse_issue_pdf(packed(1000)).value(), 2u);
  // 80 MiB of spaces packs into under 1 MiB yet exceeds the 64 MB limit on what object streams
  // inflate to.
  const std::string bomb = packed(std::size_t{80} << 20);
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  EXPECT_EQ(parse_issue_pdf(bomb).error(), "PDF object streams expand to more than 64 MB");
}

}  // namespace

namespace {

// Small files built to cost a careless reader gigabytes are refused by their shape, before
// the reader lists or inflates what they hold; the same shapes at a sane size pass.
TEST(ValidatePdf, RefusesPageTreeAndCrossReferenceBombs) {
  // Up to four pages in either form pass and five get the count text, so the node limit of 1000 is
  // separate from the page limit.
  EXPECT_EQ(parse_issue_pdf(repeated_kids_pdf(1, true)).value_or(0), 1u);
  EXPECT_EQ(parse_issue_pdf(repeated_kids_pdf(4, false)).value_or(0), 4u);
  EXPECT_EQ(parse_issue_pdf(repeated_kids_pdf(5, true)).error(), "An issue has 1 to 4 pages; this PDF has 5");
  EXPECT_EQ(parse_issue_pdf(xref_bomb_pdf(0)).value_or(0), 1u);
  for (bool packed : {false, true}) {
    SCOPED_TRACE(packed);
    EXPECT_EQ(parse_issue_pdf(repeated_kids_pdf(1001, packed)).error(), "PDF page tree has more than 1000 nodes");
    EXPECT_EQ(parse_issue_pdf(repeated_kids_pdf(500000, packed)).error(), "PDF page tree has more than 1000 nodes");
  }
  // 256 MiB of cross-reference data packed into under 1 MiB must hit the 4 MB limit.
  const std::string bomb = xref_bomb_pdf(std::size_t{256} << 20);
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  EXPECT_EQ(parse_issue_pdf(bomb).error(), "PDF cross-reference streams expand to more than 4 MB");
}

}  // namespace
