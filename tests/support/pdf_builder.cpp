#include "tests/support/pdf_builder.hpp"

#define POINTERHOLDER_TRANSITION 4  // use std::shared_ptr, not qpdf's PointerHolder
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <memory>
#include <stdexcept>

namespace quillo::test {
namespace {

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
  std::vector<std::pair<std::string, std::string>> swaps;  // placeholder name, raw text

  QPDFObjectHandle add(const std::string& raw) {
    std::string name = "/QuilloRaw" + std::to_string(swaps.size()) + "_";
    if (name.size() < raw.size()) name.append(raw.size() - name.size(), 'x');
    swaps.emplace_back(name, raw + std::string(name.size() - raw.size(), ' '));
    return QPDFObjectHandle::newName(name);
  }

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
  for (int i = 0; i <= layout.depth; ++i) {
    auto node = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Pages /Kids [] /Count 0 >>"));
    if (!nodes.empty()) {
      node.replaceKey("/Parent", nodes.back());
      nodes.back().getKey("/Kids").appendItem(node);
    }
    nodes.push_back(node);
  }
  if (layout.inherited_box) {
    int index = static_cast<int>(nodes.size()) - layout.inherited_at;
    if (index < 0 || index >= static_cast<int>(nodes.size())) throw std::invalid_argument("inherited_at");
    nodes[static_cast<std::size_t>(index)].replaceKey("/MediaBox", box_array(*layout.inherited_box));
  }

  auto font = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  auto leaf = nodes.back();
  for (const auto& page : layout.pages) {
    auto dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    dict.replaceKey("/Parent", leaf);
    auto resources = QPDFObjectHandle::parse("<< /Font << >> >>");
    resources.getKey("/Font").replaceKey("/F1", font);
    dict.replaceKey("/Resources", resources);
    if (page.media_box_raw) {
      dict.replaceKey("/MediaBox", raw.add(*page.media_box_raw));
    } else if (page.media_box) {
      auto box = box_array(*page.media_box);
      dict.replaceKey("/MediaBox", page.box_as_reference ? pdf.makeIndirectObject(box) : box);
    }
    if (page.rotate != 0) dict.replaceKey("/Rotate", QPDFObjectHandle::newInteger(page.rotate));
    if (page.crop_box) dict.replaceKey("/CropBox", box_array(*page.crop_box));
    if (!page.content.empty()) {
      dict.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, page.content));
    }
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
    nodes.front().replaceKey("/Kids", pdf.makeIndirectObject(nodes.front().getKey("/Kids")));
  }
  root.replaceKey("/Pages", nodes.front());

  QPDFWriter writer(pdf);
  writer.setOutputMemory();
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

std::string letter_pdf(int count, const std::string& content) {
  PdfLayout layout;
  PdfPage page;
  page.content = content;
  layout.pages.assign(static_cast<std::size_t>(count), page);
  return build_pdf(layout);
}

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

std::string break_xref(std::string pdf) {
  auto at = pdf.rfind("\nxref");
  if (at == std::string::npos) throw std::invalid_argument("no xref table");
  pdf.replace(at + 1, 4, "xxxx");  // startxref now points at no table
  return pdf;
}

std::string truncate_pdf(const std::string& pdf, double keep_fraction) {
  return pdf.substr(0, static_cast<std::size_t>(static_cast<double>(pdf.size()) * keep_fraction));
}

}  // namespace quillo::test
