#include "pdf_structure.hpp"
#include "issue_pdf.hpp"

#define POINTERHOLDER_TRANSITION 4  // use std::shared_ptr, not qpdf's PointerHolder
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/Pipeline.hh>

#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quillo {
namespace {

const std::string not_letter = "Every PDF page must be US Letter portrait (8.5 x 11 inches)";
constexpr int max_dictionaries = 10;
// qpdf lists pages recursively; a hostile tree thousands of levels deep would exhaust the
// stack, so deeper trees are refused before the pages are listed.
constexpr int max_tree_depth = 1000;

struct Failure {
  std::string message;
};

// Objects packed in object streams are inflated to be read; a small file can inflate to
// gigabytes, so their decoded size is bounded before any of them is read.
constexpr std::size_t max_object_stream_bytes = std::size_t{64} << 20;

// The reader inflates every cross-reference stream whole while it opens the file, before any
// check of ours can run. What a real issue keeps there is a few hundred kilobytes at most.
constexpr std::size_t max_xref_stream_bytes = std::size_t{4} << 20;
const std::string xref_too_large = "PDF cross-reference streams expand to more than 4 MB";

// A page tree of at most 4 pages needs a handful of nodes; listing one of thousands would copy
// every page it names, so a larger tree is refused after counting its nodes, not its pages.
constexpr std::size_t max_tree_nodes = 1000;

// The bound on what zlib may inflate on this thread while it is set (see inflate below).
thread_local std::size_t* inflate_budget = nullptr;
thread_local bool inflate_refused = false;

// Sets the thread's inflate bound for as long as it lives.
class InflateBound {
 public:
  explicit InflateBound(std::size_t bytes) : left_(bytes) {
    inflate_budget = &left_;
    inflate_refused = false;
  }
  ~InflateBound() { inflate_budget = nullptr; }
  InflateBound(const InflateBound&) = delete;
  InflateBound& operator=(const InflateBound&) = delete;
  bool passed() const { return inflate_refused; }

 private:
  std::size_t left_;
};

// Counts decoded bytes and stops the decoding once the bound is passed.
class BoundedSink : public Pipeline {
 public:
  explicit BoundedSink(std::size_t limit) : Pipeline("bounded", nullptr), left_(limit) {}
  void write(unsigned char const*, size_t len) override {
    if (len > left_) {
      exceeded = true;
      throw std::length_error("decoded data passes its bound");
    }
    left_ -= len;
  }
  void finish() override {}
  bool exceeded = false;

 private:
  std::size_t left_;
};

void check_object_streams(QPDF& pdf) {
  const auto xref = pdf.getXRefTable();
  std::set<int> streams;
  for (const auto& [og, entry] : xref) {
    if (entry.getType() == 2) streams.insert(entry.getObjStreamNumber());
  }
  BoundedSink sink(max_object_stream_bytes);
  for (int number : streams) {
    // Only streams stored plainly in the file; anything else fails when qpdf resolves it.
    auto found = xref.find(QPDFObjGen(number, 0));
    if (found == xref.end() || found->second.getType() != 1) continue;
    auto stream = pdf.getObjectByID(number, 0);
    if (!stream.isStream()) continue;
    stream.pipeStreamData(&sink, 0, qpdf_dl_generalized, true);
    if (sink.exceeded) throw Failure{"PDF object streams expand to more than 64 MB"};
  }
}

std::string type_name(QPDFObjectHandle object) {
  switch (object.getTypeCode()) {
    case ::ot_boolean: return "Boolean";
    case ::ot_integer: return "Integer";
    case ::ot_real: return "Real";
    case ::ot_name: return "Name";
    case ::ot_string: return "String";
    case ::ot_array: return "Array";
    case ::ot_dictionary: return "Dictionary";
    case ::ot_stream: return "Stream";
    default: return "Null";
  }
}

Failure wrong_type(const std::string& expected, QPDFObjectHandle found) {
  return {"object has wrong type; expected type " + expected + " but found type " + type_name(found)};
}

class PageChecker {
 public:
  explicit PageChecker(QPDF& pdf, std::map<QPDFObjGen, QPDFXRefEntry> xref) : pdf_(pdf), xref_(std::move(xref)) {}

  // Resolves a reference, failing when the file does not hold the object.
  QPDFObjectHandle fetch(QPDFObjectHandle reference) {
    auto og = reference.getObjGen();
    if (!xref_.contains(og)) {
      throw Failure{"object ID " + std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " not found"};
    }
    return pdf_.getObject(og);
  }

  // `page` comes from the page listing, which may have made a page written inline, or listed
  // twice, into an object of its own; only the references met after it are looked up.
  void check(QPDFObjectHandle page) {
    QPDFObjectHandle current = page;
    for (int number = 1;; ++number) {
      if (number > 1) current = fetch(current);
      if (!current.isDictionary()) throw wrong_type("Dictionary", current);
      auto entries = current.getDictAsMap();
      if (auto box = entries.find("/MediaBox"); box != entries.end()) {
        check_box(box->second);
        return;
      }
      auto parent = entries.find("/Parent");
      if (parent == entries.end()) throw Failure{"missing required dictionary key \"Parent\""};
      if (!parent->second.isIndirect()) throw wrong_type("Reference", parent->second);
      if (number == max_dictionaries) throw Failure{not_letter};
      current = parent->second;
    }
  }

 private:
  void check_box(QPDFObjectHandle box) {
    if (box.isIndirect()) box = fetch(box);
    if (!box.isArray()) throw wrong_type("Array", box);
    if (box.getArrayNItems() != 4) throw Failure{not_letter};
    double v[4];
    for (int i = 0; i < 4; ++i) {
      auto item = box.getArrayItem(i);
      if (item.isIndirect() || !(item.isInteger() || item.isReal())) throw Failure{"Invalid PDF dimensions"};
      v[i] = item.isInteger() ? static_cast<double>(item.getIntValue()) : item.getNumericValue();
    }
    double width = v[2] - v[0];
    double height = v[3] - v[1];
    if (!(std::fabs(width - 612.0) < 0.1 && std::fabs(height - 792.0) < 0.1)) throw Failure{not_letter};
  }

  QPDF& pdf_;
  std::map<QPDFObjGen, QPDFXRefEntry> xref_;
};

// Walks the page tree without recursion before qpdf lists its pages: refuses one nested deeper
// than max_tree_depth, or with more than max_tree_nodes entries in its /Kids arrays (each
// array's length is read before any of its entries is looked at).
void check_tree_shape(QPDF& pdf) {
  std::vector<std::pair<QPDFObjectHandle, int>> pending{{pdf.getRoot().getKey("/Pages"), 1}};
  std::set<QPDFObjGen> seen;
  std::size_t entries = 0;
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > max_tree_depth) throw Failure{"PDF page tree is nested too deeply"};
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
    if (!node.isDictionary()) continue;
    auto kids = node.getKey("/Kids");
    if (!kids.isArray()) continue;
    const int n = kids.getArrayNItems();
    entries += static_cast<std::size_t>(std::max(n, 0));
    if (entries > max_tree_nodes) {
      throw Failure{"PDF page tree has more than " + std::to_string(max_tree_nodes) + " nodes"};
    }
    for (int i = 0; i < n; ++i) pending.emplace_back(kids.getArrayItem(i), depth + 1);
  }
}

// The root node's /Count must state the pages found: renderers go by it, so a file whose
// /Count disagrees would show a different number of pages there.
void check_page_count(QPDF& pdf, std::uint64_t count) {
  auto stated = pdf.getRoot().getKey("/Pages").getKey("/Count");
  if (!stated.isInteger() || stated.getIntValue() < 0 || static_cast<std::uint64_t>(stated.getIntValue()) != count) {
    throw Failure{"PDF page tree has a wrong page count"};
  }
}

}  // namespace

namespace {

// Opens the document with `open` and checks it.
// qpdf stops parsing an object nested too deeply, drops it with a warning, and the failure
// that follows names whatever went missing ("unable to find /Root dictionary"); the warning
// tells the file's real fault.
bool nested_too_deeply(QPDF& pdf) {
  for (const auto& warning : pdf.getWarnings()) {
    if (std::string(warning.what()).find("excessively deeply nested") != std::string::npos) return true;
  }
  return false;
}

template <typename Open>
std::expected<std::uint64_t, std::string> check_document(Open open) {
  QPDF pdf;
  auto failed = [&](std::string message) -> std::expected<std::uint64_t, std::string> {
    if (nested_too_deeply(pdf)) return std::unexpected(std::string(nested_too_deeply_message));
    return std::unexpected(std::move(message));
  };
  try {
    pdf.setSuppressWarnings(true);
    pdf.setAttemptRecovery(false);
    {
      // Opening inflates the cross-reference streams; nothing else is decoded yet.
      InflateBound bound(max_xref_stream_bytes);
      try {
        open(pdf);
      } catch (...) {
        if (bound.passed()) throw Failure{xref_too_large};
        throw;
      }
      if (bound.passed()) throw Failure{xref_too_large};
    }
    check_object_streams(pdf);
    check_tree_shape(pdf);
    // The objects of the file itself, before the page listing adds any of its own.
    auto xref = pdf.getXRefTable();
    const auto& pages = pdf.getAllPages();
    std::uint64_t count = pages.size();
    if (count < 1 || count > max_issue_pages) {
      return std::unexpected("An issue has 1 to " + std::to_string(max_issue_pages) + " pages; this PDF has " +
                             std::to_string(count));
    }
    check_page_count(pdf, count);
    PageChecker checker(pdf, std::move(xref));
    for (auto page : pages) checker.check(page);
    return count;
  } catch (const Failure& failure) {
    return failed(failure.message);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(not_enough_memory_message));
  } catch (const QPDFExc& e) {
    return failed(e.what());
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_issue_pdf(std::string_view bytes, const std::string& name) {
  // qpdf reads from the caller's buffer without copying it; `bytes` outlives the document.
  return check_document([&](QPDF& pdf) { pdf.processMemoryFile(name.c_str(), bytes.data(), bytes.size()); });
}

std::expected<std::uint64_t, std::string> parse_issue_pdf_file(std::FILE* file, const std::string& name) {
  return check_document([&](QPDF& pdf) { pdf.processFile(name.c_str(), file, false); });
}

}  // namespace quillo

// qpdf inflates through zlib's inflate, and gives no way to bound what one stream expands to.
// This definition takes the place of zlib's for the whole program (the dynamic linker finds the
// program's own symbols first) and passes every call on to zlib's. While a check has set
// a bound on this thread, a call that would take the inflated total past it fails as zlib does
// when it runs out of memory, so the decoding stops there. Without a bound it changes nothing.
extern "C" int inflate(z_streamp stream, int flush) {
  using Inflate = int (*)(z_streamp, int);
  static const Inflate zlib_inflate = reinterpret_cast<Inflate>(::dlsym(RTLD_NEXT, "inflate"));
  if (zlib_inflate == nullptr) return Z_STREAM_ERROR;
  std::size_t* left = quillo::inflate_budget;
  if (left == nullptr || stream == nullptr) return zlib_inflate(stream, flush);
  if (quillo::inflate_refused) return Z_MEM_ERROR;
  // Never offer zlib more room than the bound has left.
  const uInt offered = stream->avail_out;
  const uInt room = static_cast<uInt>(std::min<std::size_t>(offered, *left));
  if (room == 0 && offered > 0) {
    quillo::inflate_refused = true;
    return Z_MEM_ERROR;
  }
  stream->avail_out = room;
  const int result = zlib_inflate(stream, flush);
  const uInt used = room - stream->avail_out;
  *left -= used;
  stream->avail_out = offered - used;
  return result;
}
