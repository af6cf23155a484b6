#define POINTERHOLDER_TRANSITION 4  // use std::shared_ptr, not qpdf's PointerHolder
#include "kit/picture_layer.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>

#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <vector>
#include <memory>
#include <string>
#include <string_view>
#include <algorithm>
#include <stdexcept>

namespace quillo {

namespace {

// The resource name under which content refers to the layer.
constexpr const char* kLayerName = "/QuilloPictures";

bool is_white_space_or_delimiter(unsigned char c) {
  return c == 0 || std::strchr(" \t\r\n\f\v()<>[]{}/%", c) != nullptr;
}

// Reads decoded content and tells whether it may hold an inline image: the operator BI standing
// as a word of its own (a match inside a string or binary data only costs a closer look). Counts
// the bytes, and stops reading past `budget` of them.
class InlineImageScan : public Pipeline {
 public:
  explicit InlineImageScan(std::size_t budget) : Pipeline("inline image scan", nullptr), budget_(budget) {}

  void write(unsigned char const* data, size_t length) override {
    bytes += length;
    if (bytes > budget_) throw std::length_error("content over budget");
    if (found || length == 0) return;
    // A word that spans two pieces, seen with the last three bytes of the piece before.
    // Afterwards window_[0] is the byte just before this piece.
    for (size_t i = 0; i < std::min<size_t>(length, 2); ++i) step(data[i]);
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    for (std::size_t at = text.find("BI"); at != std::string_view::npos && !found; at = text.find("BI", at + 1)) {
      const bool starts = at == 0 ? is_white_space_or_delimiter(window_[0]) : is_white_space_or_delimiter(data[at - 1]);
      const bool ends = at + 2 < length && is_white_space_or_delimiter(data[at + 2]);
      found = found || (starts && ends);
    }
    // Keeps the last three bytes for the next piece.
    for (size_t i = length > 3 ? length - 3 : (length > 2 ? 2 : length); i < length; ++i) shift(data[i]);
  }
  void finish() override {
    if (window_[1] == 'B' && window_[2] == 'I' && is_white_space_or_delimiter(window_[0])) found = true;
  }

  bool found = false;
  std::size_t bytes = 0;

 private:
  // The next byte after the three kept ones: a word BI that began in the last piece ends here.
  void step(unsigned char c) {
    if (window_[1] == 'B' && window_[2] == 'I' && is_white_space_or_delimiter(window_[0]) &&
        is_white_space_or_delimiter(c)) {
      found = true;
    }
    shift(c);
  }
  void shift(unsigned char c) {
    window_[0] = window_[1];
    window_[1] = window_[2];
    window_[2] = c;
  }

  std::size_t budget_;
  unsigned char window_[3] = {' ', ' ', ' '};
};

// Wraps every inline image in marked content of the layer:
//   /OC /QuilloPictures BDC BI ... ID ... EI EMC
class InlineImagesInLayer : public QPDFObjectHandle::TokenFilter {
 public:
  void handleToken(const QPDFTokenizer::Token& token) override {
    const bool word = token.getType() == QPDFTokenizer::tt_word;
    if (word && token.getValue() == "BI") {
      write(std::string("/OC ") + kLayerName + " BDC\n");
      open_ = true;
    }
    writeToken(token);
    if (word && token.getValue() == "EI" && open_) {
      write("\nEMC");
      open_ = false;
      ++wrapped;
    }
  }
  void handleEOF() override {
    if (open_) write("\nEMC");  // an image cut short still closes its marked content
  }

  std::size_t wrapped = 0;

 private:
  bool open_ = false;
};

std::string buffer_text(Pl_Buffer& buffer) {
  std::unique_ptr<Buffer> bytes(buffer.getBuffer());
  return std::string(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize());
}

// Keeps the indirect objects that were changed, each once.
struct Touched {
  std::vector<QPDFObjectHandle>& objects;
  std::set<QPDFObjGen> seen;
  void add(const QPDFObjectHandle& object) {
    if (object.isIndirect() && seen.insert(object.getObjGen()).second) objects.push_back(object);
  }
};

// Names the layer in `holder`'s /Resources, which it gets when it has none (lookups of other
// names go on to the resources around it).
void name_layer_in(QPDFObjectHandle holder, const QPDFObjectHandle& layer, Touched& touched) {
  QPDFObjectHandle resources = holder.getKey("/Resources");
  if (!resources.isDictionary()) {
    resources = QPDFObjectHandle::newDictionary();
    holder.replaceKey("/Resources", resources);
  }
  QPDFObjectHandle properties = resources.getKey("/Properties");
  if (!properties.isDictionary()) {
    properties = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Properties", properties);
  }
  properties.replaceKey(kLayerName, layer);
  touched.add(holder);
  touched.add(resources);
  touched.add(properties);
}

// Makes `layer` known to the document and visible in its default configuration; a document
// that lists its layers in an order gets this one at the end.
void register_layer(QPDF& qpdf, const QPDFObjectHandle& layer, Touched& touched) {
  QPDFObjectHandle root = qpdf.getRoot();
  touched.add(root);
  QPDFObjectHandle properties = root.getKey("/OCProperties");
  if (!properties.isDictionary()) {
    properties = QPDFObjectHandle::newDictionary();
    root.replaceKey("/OCProperties", properties);
  }
  const auto array_in = [&touched](QPDFObjectHandle dict, const char* key) {
    QPDFObjectHandle array = dict.getKey(key);
    if (!array.isArray()) {
      array = QPDFObjectHandle::newArray();
      dict.replaceKey(key, array);
    }
    touched.add(dict);
    touched.add(array);
    return array;
  };
  array_in(properties, "/OCGs").appendItem(layer);
  QPDFObjectHandle defaults = properties.getKey("/D");
  if (!defaults.isDictionary()) {
    defaults = QPDFObjectHandle::newDictionary();
    properties.replaceKey("/D", defaults);
  }
  array_in(defaults, "/ON").appendItem(layer);
  QPDFObjectHandle order = defaults.getKey("/Order");
  if (order.isArray()) {
    order.appendItem(layer);
    touched.add(order);
  }
  touched.add(properties);
  touched.add(defaults);
}

}  // namespace

std::size_t put_pictures_in_layer(QPDF& qpdf, QPDFPageObjectHelper& front_page,
                                  std::vector<QPDFObjectHandle>& changed) {
  Touched touched{changed, {}};
  QPDFObjectHandle layer;
  const auto the_layer = [&] {
    if (!layer.isInitialized()) {
      layer = qpdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /OCG >>"));
      layer.replaceKey("/Name", QPDFObjectHandle::newString(std::string(kPictureLayerTitle)));
      touched.add(layer);
    }
    return layer;
  };
  std::size_t pictures = 0;
  std::size_t budget = kMaxInlineContentBytes;

  // How much of `budget` the decoded content fed by `pipe` takes, and whether it may hold an
  // inline image; content over the budget is not looked at further.
  const auto scan = [&](auto pipe) {
    InlineImageScan scan(budget);
    bool complete = false;
    try {
      complete = pipe(scan);
    } catch (const std::exception&) {
      complete = false;
    }
    if (!complete || scan.bytes > budget) {
      budget = scan.bytes > budget ? 0 : budget;
      return false;
    }
    budget -= scan.bytes;
    return scan.found;
  };

  // An image XObject is drawn through a small form of the layer that draws it, so the image's
  // own object, often large, stays as it is. One form per image, whatever names it.
  std::map<QPDFObjGen, QPDFObjectHandle> wrappers;
  std::set<QPDFObjGen> wrapper_ids;
  const auto wrapper_of = [&](const QPDFObjectHandle& image) {
    auto [at, added] = wrappers.try_emplace(image.getObjGen());
    if (added) {
      QPDFObjectHandle form = QPDFObjectHandle::newStream(&qpdf, "/P Do");
      // The box reaches far past the image's unit square, so clipping to it never touches the
      // image, and for any photograph-sized image it covers the whole frame, which leaves the
      // drawing nothing to clip.
      form.replaceDict(QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Form /BBox [-100 -100 101 101] >>"));
      QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
      xobjects.replaceKey("/P", image);
      QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
      resources.replaceKey("/XObject", xobjects);
      form.getDict().replaceKey("/Resources", resources);
      form.getDict().replaceKey("/OC", the_layer());
      touched.add(form);
      wrapper_ids.insert(form.getObjGen());
      at->second = form;
    }
    return at->second;
  };
  // The image XObjects named in `holder`'s resources; `holder` is `owner` or its stream dictionary.
  const auto wrap_named_images = [&](QPDFObjectHandle owner, QPDFObjectHandle holder) {
    QPDFObjectHandle resources = holder.getKey("/Resources");
    if (!resources.isDictionary()) return;
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    for (const std::string& name : xobjects.getKeys()) {
      QPDFObjectHandle xobject = xobjects.getKey(name);
      if (!xobject.isStream() || !xobject.isIndirect()) continue;
      QPDFObjectHandle dict = xobject.getDict();
      QPDFObjectHandle subtype = dict.getKey("/Subtype");
      if (!subtype.isName() || subtype.getName() != "/Image" || dict.hasKey("/OC")) continue;
      xobjects.replaceKey(name, wrapper_of(xobject));
      ++pictures;
      touched.add(owner);
      touched.add(resources);
      touched.add(xobjects);
    }
  };

  // Every object is looked at once, in file order: nothing follows the nesting of forms.
  for (QPDFObjectHandle object : qpdf.getAllObjects()) {
    if (wrapper_ids.contains(object.getObjGen())) continue;
    if (object.isDictionary()) {
      wrap_named_images(object, object);
      continue;
    }
    if (!object.isStream()) continue;
    QPDFObjectHandle dict = object.getDict();
    wrap_named_images(object, dict);
    QPDFObjectHandle subtype = dict.getKey("/Subtype");
    const bool form = subtype.isName() && subtype.getName() == "/Form";
    QPDFObjectHandle pattern_type = dict.getKey("/PatternType");
    const bool tiling = pattern_type.isInteger() && pattern_type.getIntValue() == 1;
    if (!form && !tiling) continue;
    if (!scan([&](Pipeline& p) { return object.pipeStreamData(&p, 0, qpdf_dl_generalized, true, false); })) continue;
    try {
      Pl_Buffer out("wrapped form");
      InlineImagesInLayer filter;
      object.filterAsContents(&filter, &out);
      if (filter.wrapped == 0) continue;
      object.replaceStreamData(buffer_text(out), QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
      dict.removeKey("/Filter");
      dict.removeKey("/DecodeParms");
      touched.add(object);
      name_layer_in(dict, the_layer(), touched);
      pictures += filter.wrapped;
    } catch (const std::exception&) {
      // content that cannot be read keeps its inline images outside the layer
    }
  }

  // The page's content streams one by one: qpdf's joined view of them holds them all in memory.
  // (A word split between two of them is not seen: the streams of a page break between words.)
  const auto page_streams = [&](Pipeline& p) {
    bool complete = true;
    for (QPDFObjectHandle stream : front_page.getPageContents()) {
      complete = stream.pipeStreamData(&p, 0, qpdf_dl_generalized, true, false) && complete;
    }
    return complete;
  };
  if (scan(page_streams)) {
    try {
      Pl_Buffer out("wrapped page");
      InlineImagesInLayer filter;
      front_page.filterContents(&filter, &out);
      if (filter.wrapped > 0) {
        QPDFObjectHandle page = front_page.getObjectHandle();
        QPDFObjectHandle contents = QPDFObjectHandle::newStream(&qpdf, buffer_text(out));
        page.replaceKey("/Contents", contents);
        touched.add(contents);
        // The page's own copy of inherited resources, so the name reaches only this page.
        front_page.getAttribute("/Resources", true);
        name_layer_in(page, the_layer(), touched);
        pictures += filter.wrapped;
      }
    } catch (const std::exception&) {
      // as above
    }
  }

  if (pictures > 0) register_layer(qpdf, layer, touched);
  return pictures;
}

}  // namespace quillo
