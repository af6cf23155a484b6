/*
 * Builds test PDFs as bytes in three ways. build_pdf lays out a /Pages chain and its pages with
 * qpdf and writes them in memory, and RawValues then patches in object texts that qpdf would not
 * keep, without moving any offset. objects_pdf and deep_tree_pdf write the file as plain text with
 * a classic cross-reference table. The packed and hostile builders put objects into
 * Flate-compressed object streams and end with a cross-reference stream through with_xref_stream.
 * break_xref and truncate_pdf then damage finished files.
 */
#include "tests/support/pdf_builder.hpp"

#define POINTERHOLDER_TRANSITION 4  // use std::shared_ptr, not qpdf's PointerHolder
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace quillo::test {
namespace {

// Writes a coordinate with no fractional part as a PDF integer (612.0 becomes 612) and any other
// value as a real with up to four decimals, so letter boxes read [0 0 612 792].
QPDFObjectHandle box_array(const PdfBox& box) {
  auto array = QPDFObjectHandle::newArray();
  for (double v : box) {
    if (v == static_cast<double>(static_cast<long long>(v))) {
      array.appendItem(QPDFObjectHandle::newInteger(static_cast<long long>(v)));
    } else {
      array.appendItem(QPDFObjectHandle::newReal(v, 4, true));
    }
  }
  return array;
}

// Raw object texts go into the file after writing, in place of a name of the same length, so
// that they reach the file as written (the writer would drop a reference to a missing object)
// and the cross-reference offsets stay right.
struct RawValues {
  // Filled by add in call order. apply swaps the pairs back in that order, so each placeholder
  // must still appear in the written bytes.
  std::vector<std::pair<std::string, std::string>> swaps;  // placeholder name, raw text

  QPDFObjectHandle add(const std::string& raw) {
    // The trailing underscore ends the number, so /QuilloRaw1_ is never found inside
    // /QuilloRaw10_. The name and the text are then padded to one length: the 6-byte raw "99 0 R"
    // against the 12-byte /QuilloRaw0_ gets six spaces, and a 15-byte raw text stretches the name
    // with x up to 15 bytes.
    std::string name = "/QuilloRaw" + std::to_string(swaps.size()) + "_";
    if (name.size() < raw.size()) name.append(raw.size() - name.size(), 'x');
    swaps.emplace_back(name, raw + std::string(name.size() - raw.size(), ' '));
    return QPDFObjectHandle::newName(name);
  }

  // Replaces the first occurrence of each placeholder with its text of equal length. It throws if
  // the writer dropped or altered a name, since the raw value would otherwise be silently missing.
  void apply(std::string& pdf) const {
    for (const auto& [name, raw] : swaps) {
      auto at = pdf.find(name);
      if (at == std::string::npos) throw std::logic_error("raw value placeholder lost");
      pdf.replace(at, name.size(), raw);
    }
  }
};

}  // namespace

std::string build_pdf(const PdfLayout& layout) {
  QPDF pdf;
  pdf.emptyPDF();
  RawValues raw;
  auto root = pdf.getRoot();

  // Chain of /Pages nodes: nodes[0] is the root node, nodes.back() holds the pages.
  std::vector<QPDFObjectHandle> nodes;
  // Builds depth + 1 nodes, each the only kid of the one before it. With depth 0 a single node is
  // both the root and the leaf.
  for (int i = 0; i <= layout.depth; ++i) {
    auto node = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Pages /Kids [] /Count 0 >>"));
    if (!nodes.empty()) {
      node.replaceKey("/Parent", nodes.back());
      nodes.back().getKey("/Kids").appendItem(node);
    }
    nodes.push_back(node);
  }
  if (layout.inherited_box) {
    // inherited_at counts up from the leaf. With depth 2 there are three nodes: 1 picks nodes[2],
    // the leaf, and 3 picks nodes[0], the root, while 0 or 4 falls outside the range and throws.
    int index = static_cast<int>(nodes.size()) - layout.inherited_at;
    if (index < 0 || index >= static_cast<int>(nodes.size())) throw std::invalid_argument("inherited_at");
    nodes[static_cast<std::size_t>(index)].replaceKey("/MediaBox", box_array(*layout.inherited_box));
  }

  auto font = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  // Every page hangs on the last node of the chain.
  auto leaf = nodes.back();
  for (const auto& page : layout.pages) {
    auto dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    dict.replaceKey("/Parent", leaf);
    auto resources = QPDFObjectHandle::parse("<< /Font << >> >>");
    resources.getKey("/Font").replaceKey("/F1", font);
    dict.replaceKey("/Resources", resources);
    // A raw box takes precedence over media_box. With neither set, the page has no /MediaBox and
    // must inherit one.
    if (page.media_box_raw) {
      dict.replaceKey("/MediaBox", raw.add(*page.media_box_raw));
    } else if (page.media_box) {
      auto box = box_array(*page.media_box);
      // With box_as_reference the array is stored as its own object and the page refers to it.
      dict.replaceKey("/MediaBox", page.box_as_reference ? pdf.makeIndirectObject(box) : box);
    }
    if (page.rotate != 0) dict.replaceKey("/Rotate", QPDFObjectHandle::newInteger(page.rotate));
    if (page.crop_box) dict.replaceKey("/CropBox", box_array(*page.crop_box));
    if (!page.content.empty()) {
      dict.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, page.content));
    }
    // Checked after /Parent was set to the leaf, so an empty text drops the entry and any other
    // text overrides it through a placeholder.
    if (page.parent_raw) {
      if (page.parent_raw->empty()) {
        dict.removeKey("/Parent");
      } else {
        dict.replaceKey("/Parent", raw.add(*page.parent_raw));
      }
    }
    leaf.getKey("/Kids").appendItem(pdf.makeIndirectObject(dict));
  }
  // Counts: every node counts all pages below it.
  for (auto& node : nodes) node.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(layout.pages.size())));
  if (layout.inherited_rotate != 0) {
    nodes.front().replaceKey("/Rotate", QPDFObjectHandle::newInteger(layout.inherited_rotate));
  }
  if (layout.kids_as_reference) {
    // The array is made indirect only after every kid was appended, so the reference holds the
    // full list.
    nodes.front().replaceKey("/Kids", pdf.makeIndirectObject(nodes.front().getKey("/Kids")));
  }
  root.replaceKey("/Pages", nodes.front());

  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  // Object streams are disabled so that every dictionary, and with it each placeholder name, stays
  // readable for RawValues::apply. Streams stay uncompressed, and the static ID keeps the bytes
  // the same from run to run.
  writer.setQDFMode(false);
  writer.setObjectStreamMode(qpdf_o_disable);
  writer.setCompressStreams(false);
  writer.setStaticID(true);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  std::string bytes(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  raw.apply(bytes);
  return bytes;
}

// Makes count copies of a default PdfPage, whose box is letter_box. A count of 0 yields a tree
// with no pages.
std::string letter_pdf(int count, const std::string& content) {
  PdfLayout layout;
  PdfPage page;
  page.content = content;
  layout.pages.assign(static_cast<std::size_t>(count), page);
  return build_pdf(layout);
}

// The catalog is object 1, the /Pages nodes are objects 2 to levels + 1, each naming the next as
// its only kid, and the page comes last. For levels 2: node 2 holds 3, node 3 (parent 2) holds 4,
// and page 4 has parent 3.
std::string deep_tree_pdf(int levels) {
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
  for (int i = 0; i < levels; ++i) {
    int id = 2 + i;
    std::string parent = i == 0 ? "" : " /Parent " + std::to_string(id - 1) + " 0 R";
    objects.push_back("<< /Type /Pages /Count 1 /Kids [" + std::to_string(id + 1) + " 0 R]" + parent + " >>");
  }
  objects.push_back("<< /Type /Page /Parent " + std::to_string(levels + 1) + " 0 R /MediaBox [0 0 612 792] >>");
  return objects_pdf(objects);
}

// Each object is numbered by its position, starting from 1, and its offset is recorded before its
// header is written. The table lists the free object 0, then one 20-byte line per object with the
// offset zero-padded to ten digits, so the first object after the 9-byte header reads 0000000009.
// /Size counts object 0 too.
std::string objects_pdf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (const auto& body : objects) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

namespace {

// Flate-compresses `size` bytes made of `head` followed by zero bytes, without holding them all.
std::string deflate(const std::string& head, std::size_t size) {
  Pl_Buffer buffer("deflated");
  Pl_Flate flate("deflate", &buffer, Pl_Flate::a_deflate);
  flate.write(reinterpret_cast<const unsigned char*>(head.data()), head.size());
  const std::string zeros(std::size_t{1} << 20, '\0');
  for (std::size_t left = size - head.size(); left > 0;) {
    const std::size_t n = std::min(left, zeros.size());
    flate.write(reinterpret_cast<const unsigned char*>(zeros.data()), n);
    left -= n;
  }
  flate.finish();
  auto out = buffer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
}

// Fills the string from its last byte, eight bits per step. For example, 300 in 2 bytes gives 0x01
// 0x2C.
std::string big_endian(std::uint64_t value, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
  return out;
}

// Object `number` as an uncompressed cross-reference stream over `entries` (type, field 2,
// field 3 each), with `padding` zero bytes after them, Flate-compressed when padded.
std::string xref_stream(std::size_t number, const std::vector<std::array<std::uint64_t, 3>>& entries,
                        std::size_t padding) {
  std::string data;
  // Each entry takes 7 bytes to match /W [1 4 2]: the type, an offset or stream number, and a
  // generation or index.
  for (const auto& e : entries) data += big_endian(e[0], 1) + big_endian(e[1], 4) + big_endian(e[2], 2);
  std::string dict = "<< /Type /XRef /Size " + std::to_string(entries.size()) + " /W [1 4 2] /Root 1 0 R";
  if (padding > 0) {
    // Only the decoded data grows by the padding. /Length counts the compressed bytes, so the file
    // stays small, while a reader that inflates it meets 7 bytes per entry followed by the padding
    // zeros.
    data = deflate(data, data.size() + padding);
    dict += " /Filter /FlateDecode";
  }
  dict += " /Length " + std::to_string(data.size()) + " >>";
  return std::to_string(number) + " 0 obj\n" + dict + "\nstream\n" + data + "\nendstream\nendobj\n";
}

std::string with_xref_stream(std::string pdf, std::vector<std::array<std::uint64_t, 3>> entries, std::size_t padding) {
  const std::size_t at = pdf.size();
  // The stream lists itself as a type-1 entry at the offset where it starts, numbered
  // entries.size() - 1 after the push. For xref_bomb_pdf, the free entry plus three objects make
  // the stream object 4.
  entries.push_back({1, at, 0});
  pdf += xref_stream(entries.size() - 1, entries, padding);
  return pdf + "startxref\n" + std::to_string(at) + "\n%%EOF\n";
}

}  // namespace

std::string packed_objects_pdf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.7\n";
  // Object 1 lands right after the 9-byte header, so its entry records offset 9.
  std::vector<std::array<std::uint64_t, 3>> entries = {{0, 0, 65535}, {1, pdf.size(), 0}};
  pdf += "1 0 obj\n" + objects.at(0) + "\nendobj\n";
  // Object stream: "number offset" pairs, then the bodies.
  const std::size_t stream_number = objects.size() + 1;
  std::string header, bodies;
  for (std::size_t i = 1; i < objects.size(); ++i) {
    // Offsets are relative to /First, the end of the header. Each body is followed by a newline,
    // which the next offset counts. The entries point each object at the stream and its index,
    // starting from 0.
    header += std::to_string(i + 1) + " " + std::to_string(bodies.size()) + " ";
    bodies += objects[i] + "\n";
    entries.push_back({2, stream_number, i - 1});
  }
  // size equals the text length, so deflate appends no zeros.
  const std::string data = deflate(header + bodies, header.size() + bodies.size());
  entries.push_back({1, pdf.size(), 0});
  pdf += std::to_string(stream_number) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(objects.size() - 1) +
         " /First " + std::to_string(header.size()) + " /Filter /FlateDecode /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream\nendobj\n";
  return with_xref_stream(std::move(pdf), std::move(entries), 0);
}

namespace {

// An object's text made of `prefix`, `piece` repeated `count` times and `suffix`, so that a
// huge one is compressed without ever being held whole.
struct Repeated {
  std::string prefix;
  std::string piece;
  std::size_t count = 0;
  std::string suffix;
  std::size_t size() const { return prefix.size() + piece.size() * count + suffix.size(); }
};

// A file whose objects 2 onwards (1 too when `catalog` is empty) are packed in one object
// stream, compressed as they are written.
std::string packed_repeated_pdf(const std::string& catalog, const std::vector<Repeated>& packed) {
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::array<std::uint64_t, 3>> entries = {{0, 0, 65535}};
  // number is the first object number that goes into the stream: 1 when there is no plain catalog,
  // 2 otherwise.
  std::size_t number = 1;
  if (!catalog.empty()) {
    entries.push_back({1, pdf.size(), 0});
    pdf += "1 0 obj\n" + catalog + "\nendobj\n";
    ++number;
  }
  const std::size_t stream_number = number + packed.size();
  std::string header;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    header += std::to_string(number + i) + " " + std::to_string(offset) + " ";
    // Each object is written with a newline after its suffix, hence the + 1.
    offset += packed[i].size() + 1;
    entries.push_back({2, stream_number, i});
  }
  Pl_Buffer buffer("deflated");
  // The level is a process-wide Pl_Flate setting. It is raised for the flate built just below and
  // put back to the default -1 once that stream is finished, so other compression keeps its usual
  // level.
  Pl_Flate::setCompressionLevel(9);
  {
    Pl_Flate flate("deflate", &buffer, Pl_Flate::a_deflate);
    auto put = [&](const std::string& text) {
      flate.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    };
    put(header);
    for (const Repeated& object : packed) {
      put(object.prefix);
      // Writes at most about 1 MiB per call from one prebuilt chunk of pieces. For the 6-byte
      // piece "3 0 R ", per_chunk is 174762, so a count of 1000000 takes five full writes and one
      // of 126190 pieces. An empty piece or a zero count writes nothing.
      const std::size_t per_chunk = std::max<std::size_t>(1, (std::size_t{1} << 20) / std::max<std::size_t>(1, object.piece.size()));
      std::string chunk;
      for (std::size_t i = 0; i < std::min(per_chunk, object.count); ++i) chunk += object.piece;
      for (std::size_t left = object.count; left > 0;) {
        const std::size_t n = std::min(left, per_chunk);
        flate.write(reinterpret_cast<const unsigned char*>(chunk.data()), n * object.piece.size());
        left -= n;
      }
      put(object.suffix + "\n");
    }
    // Finishing inside the scope flushes the compressed tail into buffer before it is read.
    flate.finish();
  }
  Pl_Flate::setCompressionLevel(-1);
  auto out = buffer.getBufferSharedPointer();
  const std::string data(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
  entries.push_back({1, pdf.size(), 0});
  pdf += std::to_string(stream_number) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(packed.size()) + " /First " +
         std::to_string(header.size()) + " /Filter /FlateDecode /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream\nendobj\n";
  return with_xref_stream(std::move(pdf), std::move(entries), 0);
}

// A plain tree node and page. In the builders below they are numbered 2 and 3, matching the
// references they carry.
const Repeated one_page_tree = {"<< /Type /Pages /Count 1 /Kids [3 0 R] >>", "", 0, ""};
const Repeated letter_page = {"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>", "", 0, ""};

}  // namespace

std::string repeated_kids_pdf(std::size_t count, bool packed) {
  if (packed) {
    // The catalog stays plain as object 1, and the /Pages node (2) and the page (3) go into object
    // stream 4, with the 6-byte "3 0 R " kid streamed count times.
    return packed_repeated_pdf("<< /Type /Catalog /Pages 2 0 R >>",
                               {{"<< /Type /Pages /Count " + std::to_string(count) + " /Kids [", "3 0 R ", count, "] >>"},
                                letter_page});
  }
  std::string kids;
  // Each kid reference is 6 bytes.
  kids.reserve(count * 6);
  for (std::size_t i = 0; i < count; ++i) kids += "3 0 R ";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Count " + std::to_string(count) + " /Kids [" + kids + "] >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"};
  return packed ? packed_objects_pdf(objects) : objects_pdf(objects);
}

std::string catalog_array_pdf(std::size_t zeros) {
  // With an empty catalog text, the catalog itself is packed as object 1, followed by the tree (2)
  // and the page (3), so the zeros only appear after inflating.
  return packed_repeated_pdf("", {{"<< /Type /Catalog /Pages 2 0 R /Junk [", "0 ", zeros, "] >>"}, one_page_tree, letter_page});
}

std::string nested_arrays_pdf(std::size_t depth) {
  // The opening brackets are streamed in chunks, while the closing ones are built as one string of
  // depth bytes in the suffix.
  return packed_repeated_pdf("", {{"<< /Type /Catalog /Pages 2 0 R /Junk ", "[", depth, std::string(depth, ']') + " >>"},
                                  one_page_tree, letter_page});
}

// Writes the three objects plain with type-1 entries, then a cross-reference stream padded with
// padding zero bytes.
std::string xref_bomb_pdf(std::size_t padding) {
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::array<std::uint64_t, 3>> entries = {{0, 0, 65535}};
  const std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                            "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                                            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"};
  for (std::size_t i = 0; i < objects.size(); ++i) {
    entries.push_back({1, pdf.size(), 0});
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  return with_xref_stream(std::move(pdf), std::move(entries), padding);
}

std::string break_xref(std::string pdf) {
  // Searching for "\nxref" skips "startxref", so only a classic table is hit. Files ending in a
  // cross-reference stream have no such keyword and throw.
  auto at = pdf.rfind("\nxref");
  if (at == std::string::npos) throw std::invalid_argument("no xref table");
  pdf.replace(at + 1, 4, "xxxx");  // startxref now points at no table
  return pdf;
}

// The kept length is size times keep_fraction, rounded down: 0.5 of a 1001-byte file keeps 500
// bytes.
std::string truncate_pdf(const std::string& pdf, double keep_fraction) {
  return pdf.substr(0, static_cast<std::size_t>(static_cast<double>(pdf.size()) * keep_fraction));
}

}  // namespace quillo::test
