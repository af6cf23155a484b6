#define POINTERHOLDER_TRANSITION 4  // use std::shared_ptr, not qpdf's PointerHolder
#include "kit/picture_marks.hpp"

#include "kit/content_marks.hpp"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace quillo {

namespace {

// The resource names of the two graphics states of the fills, and of a picture's own mask.
constexpr const char* kMarkName = "/QuilloMark";
constexpr const char* kMaskName = "/QuilloMask";

// The fill that marks a picture whose colours cannot be marked in its own dictionary, over its
// unit square, in a graphics state of its own; with `masked`, through the picture's mask first.
std::string marking_fills(bool masked) {
  std::string fills = "q ";
  if (masked) fills += std::string(kMaskName) + " gs ";
  fills += std::string(kMarkName) + " gs 0 0 0.9961 rg 0 0 1 1 re f Q";
  return fills;
}

// Collects decoded content, and stops past `budget` bytes.
class BoundedText : public Pipeline {
 public:
  // Room for the whole budget is taken at once (pages of it are touched only as the content
  // fills them), so that large content is not copied again at every doubling.
  explicit BoundedText(std::size_t budget) : Pipeline("decoded content", nullptr), budget_(budget) {
    text.reserve(budget);
  }
  void write(unsigned char const* data, size_t length) override {
    if (text.size() + length > budget_) throw std::length_error("content over budget");
    text.append(reinterpret_cast<const char*>(data), length);
  }
  void finish() override {}

  std::string text;

 private:
  std::size_t budget_;
};

// The number of components of a colour space that content names, when its colours can be read
// as grey: the device spaces by name, and the ICC-based and calibrated spaces in `resources`.
std::optional<int> components_of(QPDFObjectHandle resources, std::string_view name) {
  if (name == "/DeviceGray" || name == "/G") return 1;
  if (name == "/DeviceRGB" || name == "/RGB") return 3;
  if (name == "/DeviceCMYK" || name == "/CMYK") return 4;
  if (!resources.isDictionary()) return std::nullopt;
  QPDFObjectHandle spaces = resources.getKey("/ColorSpace");
  if (!spaces.isDictionary()) return std::nullopt;
  QPDFObjectHandle space = spaces.getKey(std::string(name));
  if (space.isName()) {
    const std::string device = space.getName();
    if (device == "/DeviceGray") return 1;
    if (device == "/DeviceRGB") return 3;
    if (device == "/DeviceCMYK") return 4;
    return std::nullopt;
  }
  if (!space.isArray() || space.getArrayNItems() < 2 || !space.getArrayItem(0).isName()) return std::nullopt;
  const std::string family = space.getArrayItem(0).getName();
  if (family == "/CalGray") return 1;
  if (family == "/CalRGB") return 3;
  if (family == "/ICCBased") {
    QPDFObjectHandle profile = space.getArrayItem(1);
    if (!profile.isStream()) return std::nullopt;
    QPDFObjectHandle count = profile.getDict().getKey("/N");
    if (count.isInteger() && (count.getIntValue() == 1 || count.getIntValue() == 3 || count.getIntValue() == 4)) {
      return static_cast<int>(count.getIntValue());
    }
  }
  return std::nullopt;
}

// Keeps the indirect objects that were changed, each once.
struct Touched {
  std::vector<QPDFObjectHandle>& objects;
  std::set<QPDFObjGen> seen;
  void add(const QPDFObjectHandle& object) {
    if (object.isIndirect() && seen.insert(object.getObjGen()).second) objects.push_back(object);
  }
};

// Names the marking graphics states in `holder`'s /Resources, which it gets when it has none
// (lookups of other names go on to the resources around it).
void name_states_in(QPDFObjectHandle holder, const QPDFObjectHandle& mark, Touched& touched) {
  QPDFObjectHandle resources = holder.getKey("/Resources");
  if (!resources.isDictionary()) {
    resources = QPDFObjectHandle::newDictionary();
    holder.replaceKey("/Resources", resources);
  }
  QPDFObjectHandle states = resources.getKey("/ExtGState");
  if (!states.isDictionary()) {
    states = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/ExtGState", states);
  }
  states.replaceKey(kMarkName, mark);
  touched.add(holder);
  touched.add(resources);
  touched.add(states);
}

// A graphics state whose soft mask is the picture's own mask: its /SMask image (a grey image of
// the opacities) or its stencil /Mask (drawn white where the picture shows). None for pictures
// without one, or with a colour-key mask, which are marked over their whole square.
QPDFObjectHandle mask_state_of(QPDF& qpdf, QPDFObjectHandle image_dict) {
  QPDFObjectHandle smask = image_dict.getKey("/SMask");
  QPDFObjectHandle mask = image_dict.getKey("/Mask");
  std::string draw;
  QPDFObjectHandle source;
  if (smask.isStream()) {
    draw = "/M Do";
    source = smask;
  } else if (mask.isStream()) {
    draw = "1 g /M Do";
    source = mask;
  } else {
    return QPDFObjectHandle::newNull();
  }
  QPDFObjectHandle group = QPDFObjectHandle::newStream(&qpdf, draw);
  group.replaceDict(QPDFObjectHandle::parse(
      "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Group << /S /Transparency /CS /DeviceGray >> >>"));
  QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
  xobjects.replaceKey("/M", source);
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/XObject", xobjects);
  group.getDict().replaceKey("/Resources", resources);
  QPDFObjectHandle soft = QPDFObjectHandle::parse("<< /Type /Mask /S /Luminosity >>");
  soft.replaceKey("/G", group);
  QPDFObjectHandle state = QPDFObjectHandle::parse("<< /Type /ExtGState >>");
  state.replaceKey("/SMask", soft);
  return qpdf.makeIndirectObject(state);
}

// The blue level of a marked picture, as a /Decode value and as a byte.
constexpr const char* kMarkBlue = "0.99608";
constexpr unsigned char kMarkBlueByte = 254;

// Marks an image in its own dictionary when its colours allow: an RGB image (device, calibrated
// or ICC-based) gets a /Decode that draws its blue as kMarkBlue; a grey image of 1 to 8 bits
// becomes an indexed image over DeviceRGB whose entries are (g, g, kMarkBlue); an indexed image
// over RGB gets its table's blue so. False for any other image (CMYK, separations, JPEG 2000,
// 16-bit grey), which is marked by a fill instead.
bool mark_in_dictionary(QPDFObjectHandle image, QPDFObjectHandle resources_hint) {
  QPDFObjectHandle dict = image.getDict();
  QPDFObjectHandle filter = dict.getKey("/Filter");
  const auto uses = [&](const char* name) {
    if (filter.isName()) return filter.getName() == name;
    if (!filter.isArray()) return false;
    for (int i = 0; i < filter.getArrayNItems(); ++i) {
      if (filter.getArrayItem(i).isName() && filter.getArrayItem(i).getName() == name) return true;
    }
    return false;
  };
  if (uses("/JPXDecode")) return false;
  QPDFObjectHandle bpc_object = dict.getKey("/BitsPerComponent");
  if (!bpc_object.isInteger()) return false;
  const long long bpc = bpc_object.getIntValue();
  QPDFObjectHandle space = dict.getKey("/ColorSpace");
  std::optional<int> components;
  if (space.isName()) components = components_of(resources_hint, space.getName());
  else if (space.isArray()) {
    QPDFObjectHandle holder = QPDFObjectHandle::newDictionary();
    QPDFObjectHandle spaces = QPDFObjectHandle::newDictionary();
    spaces.replaceKey("/S", space);
    holder.replaceKey("/ColorSpace", spaces);
    components = components_of(holder, "/S");
    // An indexed image over RGB: its table's blue becomes the mark.
    if (!components && space.getArrayNItems() == 4 && space.getArrayItem(0).isName() &&
        space.getArrayItem(0).getName() == "/Indexed" && space.getArrayItem(3).isString()) {
      QPDFObjectHandle base_holder = QPDFObjectHandle::newDictionary();
      QPDFObjectHandle base_spaces = QPDFObjectHandle::newDictionary();
      base_spaces.replaceKey("/B", space.getArrayItem(1));
      base_holder.replaceKey("/ColorSpace", base_spaces);
      const bool rgb_base = space.getArrayItem(1).isName()
                                ? components_of(resources_hint, space.getArrayItem(1).getName()) == 3
                                : components_of(base_holder, "/B") == 3;
      if (!rgb_base) return false;
      std::string table = space.getArrayItem(3).getStringValue();
      for (std::size_t i = 2; i < table.size(); i += 3) table[i] = static_cast<char>(kMarkBlueByte);
      QPDFObjectHandle marked = QPDFObjectHandle::newArray();
      for (int i = 0; i < 3; ++i) marked.appendItem(space.getArrayItem(i));
      marked.appendItem(QPDFObjectHandle::newString(table));
      dict.replaceKey("/ColorSpace", marked);
      return true;
    }
  }
  if (components == 3 && (bpc == 8 || bpc == 16 || bpc == 1 || bpc == 2 || bpc == 4)) {
    QPDFObjectHandle decode = dict.getKey("/Decode");
    std::string values = "0 1 0 1";
    if (decode.isArray() && decode.getArrayNItems() == 6) {
      values.clear();
      for (int i = 0; i < 4; ++i) values += decode.getArrayItem(i).unparse() + " ";
    }
    dict.replaceKey("/Decode", QPDFObjectHandle::parse("[" + values + " " + kMarkBlue + " " + kMarkBlue + "]"));
    return true;
  }
  if (components == 1 && (bpc == 1 || bpc == 2 || bpc == 4 || bpc == 8)) {
    const int highest = (1 << bpc) - 1;
    double d0 = 0, d1 = 1;
    QPDFObjectHandle decode = dict.getKey("/Decode");
    if (decode.isArray() && decode.getArrayNItems() == 2 && decode.getArrayItem(0).isNumber() &&
        decode.getArrayItem(1).isNumber()) {
      d0 = decode.getArrayItem(0).getNumericValue();
      d1 = decode.getArrayItem(1).getNumericValue();
    }
    std::string table;
    for (int i = 0; i <= highest; ++i) {
      const double grey = std::clamp(d0 + (d1 - d0) * i / highest, 0.0, 1.0);
      const auto level = static_cast<char>(static_cast<int>(grey * 255 + 0.5));
      table += level;
      table += level;
      table += static_cast<char>(kMarkBlueByte);
    }
    QPDFObjectHandle indexed = QPDFObjectHandle::parse("[/Indexed /DeviceRGB]");
    indexed.appendItem(QPDFObjectHandle::newInteger(highest));
    indexed.appendItem(QPDFObjectHandle::newString(table));
    dict.replaceKey("/ColorSpace", indexed);
    dict.removeKey("/Decode");
    return true;
  }
  return false;
}

}  // namespace

std::size_t mark_pictures(QPDF& qpdf, QPDFPageObjectHelper& front_page, std::vector<QPDFObjectHandle>& changed) {
  Touched touched{changed, {}};
  // The graphics state of the marking fill, made when the first picture needs it. Opaque
  // whatever the picture was drawn with, so a see-through picture is marked with what shows.
  QPDFObjectHandle mark;
  const auto make_states = [&] {
    if (mark.isInitialized()) return;
    mark = qpdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /ExtGState /BM /Lighten /ca 1 >>"));
    touched.add(mark);
  };
  std::size_t pictures = 0, tints = 0;
  std::size_t budget = kMaxInlineContentBytes;

  // The decoded content fed by `pipe`, taken from `budget`; none when it cannot be read or is
  // over the budget, which then is spent.
  const auto decoded = [&](auto pipe) -> std::optional<std::string> {
    BoundedText text(budget);
    bool complete = false;
    try {
      complete = pipe(text);
    } catch (const std::exception&) {
      complete = false;
    }
    if (!complete) {
      if (text.text.size() >= budget) budget = 0;
      return std::nullopt;
    }
    budget -= text.text.size();
    return std::move(text.text);
  };
  const std::string inline_marks = marking_fills(false);

  // An image XObject is drawn through a small form that draws it and marks it, so the image's
  // own object, often large, stays as it is. One form per image, whatever names it.
  std::map<QPDFObjGen, QPDFObjectHandle> wrappers;
  std::set<QPDFObjGen> wrapper_ids, in_dictionary;
  const auto wrapper_of = [&](const QPDFObjectHandle& image) {
    auto [at, added] = wrappers.try_emplace(image.getObjGen());
    if (added) {
      make_states();
      QPDFObjectHandle image_dict = QPDFObjectHandle(image).getDict();
      QPDFObjectHandle mask = mask_state_of(qpdf, image_dict);
      QPDFObjectHandle form = QPDFObjectHandle::newStream(&qpdf, "/P Do\n" + marking_fills(!mask.isNull()));
      // The box reaches far past the image's unit square, so clipping to it never touches the
      // image, and for any photograph-sized image it covers the whole frame, which leaves the
      // drawing nothing to clip.
      form.replaceDict(QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Form /BBox [-100 -100 101 101] >>"));
      QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
      xobjects.replaceKey("/P", image);
      QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
      resources.replaceKey("/XObject", xobjects);
      QPDFObjectHandle states = QPDFObjectHandle::newDictionary();
      states.replaceKey(kMarkName, mark);
      if (!mask.isNull()) {
        states.replaceKey(kMaskName, mask);
        touched.add(mask);
        QPDFObjectHandle group = mask.getKey("/SMask").getKey("/G");
        touched.add(group);
        wrapper_ids.insert(group.getObjGen());
      }
      resources.replaceKey("/ExtGState", states);
      form.getDict().replaceKey("/Resources", resources);
      // A picture in one of the document's layers is marked only where that layer shows it.
      if (image_dict.hasKey("/OC")) form.getDict().replaceKey("/OC", image_dict.getKey("/OC"));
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
      if (!subtype.isName() || subtype.getName() != "/Image") continue;
      QPDFObjectHandle stencil = dict.getKey("/ImageMask");
      if (stencil.isBool() && stencil.getBoolValue()) continue;
      ++pictures;
      if (in_dictionary.contains(xobject.getObjGen())) continue;
      if (!wrappers.contains(xobject.getObjGen()) && mark_in_dictionary(xobject, resources)) {
        in_dictionary.insert(xobject.getObjGen());
        touched.add(xobject);
        continue;
      }
      xobjects.replaceKey(name, wrapper_of(xobject));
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
    auto content = decoded([&](Pipeline& p) { return object.pipeStreamData(&p, 0, qpdf_dl_generalized, true, false); });
    if (!content) continue;  // content that cannot be read stays as it is
    QPDFObjectHandle resources = dict.getKey("/Resources");
    if (!resources.isDictionary()) resources = front_page.getAttribute("/Resources", false);
    auto marked = mark_content(
        *content, [&](std::string_view name) { return components_of(resources, name); }, inline_marks);
    if (!marked) continue;
    object.replaceStreamData(marked->content, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    dict.removeKey("/Filter");
    dict.removeKey("/DecodeParms");
    touched.add(object);
    if (marked->inline_images > 0) {
      make_states();
      name_states_in(dict, mark, touched);
    }
    pictures += marked->inline_images;
    tints += marked->tints;
  }

  // The page's content streams, joined (the streams of a page break between words).
  const auto page_streams = [&](Pipeline& p) {
    bool complete = true;
    for (QPDFObjectHandle stream : front_page.getPageContents()) {
      complete = stream.pipeStreamData(&p, 0, qpdf_dl_generalized, true, false) && complete;
      p.write(reinterpret_cast<const unsigned char*>("\n"), 1);
    }
    return complete;
  };
  if (auto content = decoded(page_streams)) {
    QPDFObjectHandle resources = front_page.getAttribute("/Resources", false);
    auto marked = mark_content(
        *content, [&](std::string_view name) { return components_of(resources, name); }, inline_marks);
    if (marked) {
      QPDFObjectHandle page = front_page.getObjectHandle();
      QPDFObjectHandle contents = QPDFObjectHandle::newStream(&qpdf, marked->content);
      page.replaceKey("/Contents", contents);
      touched.add(contents);
      touched.add(page);
      if (marked->inline_images > 0) {
        // The page's own copy of inherited resources, so the names reach only this page.
        front_page.getAttribute("/Resources", true);
        make_states();
        name_states_in(page, mark, touched);
      }
      pictures += marked->inline_images;
      tints += marked->tints;
    }
  }

  return pictures + tints;
}

}  // namespace quillo
