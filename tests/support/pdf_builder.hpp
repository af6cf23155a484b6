#pragma once
// Builds small PDF files in memory for tests, with the page-tree shapes and media-box forms
// that real issues and damaged files show, plus helpers that damage the bytes afterwards.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quillo::test {

using PdfBox = std::array<double, 4>;  // x0 y0 x1 y1
inline constexpr PdfBox letter_box{0, 0, 612, 792};

struct PdfPage {
  // The page's own /MediaBox; std::nullopt leaves it out so the page inherits.
  std::optional<PdfBox> media_box = letter_box;
  // Raw PDF object text used as /MediaBox instead of media_box, e.g. "[0 0 612 /X]",
  // "[0 0 612 792 0]", "99 0 R". References are allowed.
  std::optional<std::string> media_box_raw;
  // Store the media box as an indirect object and refer to it.
  bool box_as_reference = false;
  // Raw PDF object text for /Parent ("" removes the entry, e.g. "/Name", "99 0 R").
  std::optional<std::string> parent_raw;
  int rotate = 0;  // /Rotate, left out when 0
  std::optional<PdfBox> crop_box;  // /CropBox, left out when absent
  // Content stream of the page, raw operators such as "0.5 g 0 0 612 792 re f"; empty: none.
  // Text operators may use the font /F1 (Helvetica), which every page lists in its resources.
  std::string content;
};

struct PdfLayout {
  std::vector<PdfPage> pages;
  // Number of intermediate /Pages nodes between the root node and the pages (a chain).
  int depth = 0;
  // Media box set on one /Pages node: inherited_at = 1 is the pages' direct parent, 2 its
  // parent, and so on (depth + 1 is the root node).
  std::optional<PdfBox> inherited_box;
  int inherited_at = 1;
  // Write the root node's /Kids array as an indirect object.
  bool kids_as_reference = false;
  // /Rotate on the root /Pages node, inherited by every page; left out when 0.
  int inherited_rotate = 0;
};

// The PDF file for `layout`, written by qpdf (uncompressed, no object streams).
std::string build_pdf(const PdfLayout& layout);

// `count` US Letter pages, each with the same content stream.
std::string letter_pdf(int count, const std::string& content = "");

// One US Letter page below `levels` nested /Pages nodes, written out as text without qpdf
// (whose writer recurses through the tree), for trees far deeper than any real file.
std::string deep_tree_pdf(int levels);

// A PDF written as text from its object bodies, numbered from 1 in order; object 1 is the
// catalog. For page trees that qpdf's writer would repair.
std::string objects_pdf(const std::vector<std::string>& objects);

// A PDF whose objects 2 onwards are packed, Flate-compressed, in one object stream, with a
// cross-reference stream; object 1 (the catalog) stays plain.
std::string packed_objects_pdf(const std::vector<std::string>& objects);

// Hostile files that are small but cost a careless reader gigabytes:
// one US Letter page listed `count` times in the root node's /Kids, as plain text or packed
// in a compressed object stream;
std::string repeated_kids_pdf(std::size_t count, bool packed);
// a one-page file whose compressed cross-reference stream inflates to `padding` bytes more
// than its entries need.
std::string xref_bomb_pdf(std::size_t padding);
// a one-page file whose catalog, packed in a compressed object stream, holds an array of
// `zeros` zeros (30 million of them compress to some 60 KB);
std::string catalog_array_pdf(std::size_t zeros);
// the same with `depth` arrays nested in one another instead.
std::string nested_arrays_pdf(std::size_t depth);

// Damage helpers on finished files.
std::string break_xref(std::string pdf);             // overwrites the "xref" keyword
std::string truncate_pdf(const std::string& pdf, double keep_fraction);  // keeps the front part

}  // namespace quillo::test
