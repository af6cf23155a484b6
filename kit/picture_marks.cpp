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
#include <stdexcept>

namespace quillo {

namespace {

// The resource names of the two graphics states of the fills, and of a picture's own mask.
constexpr const char* kGreyName = "/QuilloGrey";
constexpr const char* kMarkName = "/QuilloMark";
constexpr const char* kMaskName = "/QuilloMask";

// The two fills over a picture's unit square, in a graphics state of their own. With `masked`,
// through the picture's mask first.
std::string marking_fills(bool masked) {
  std::string fills = "q ";
  if (masked) fills += std::string(kMaskName) + " gs ";
  fills += std::string(kGreyName) + " gs 0.5 g 0 0 1 1 re f " + kMarkName + " gs 0 0.9961 0 rg 0 0 1 1 re f Q";
  return fills;
}

// Collects decoded content, and stops past `budget` bytes.
class BoundedText : public Pipeline {
 public:
  explicit BoundedText(std::size_t budget) : Pipeline("decoded content", nullptr), budget_(budget) {}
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
void name_states_in(QPDFObjectHandle holder, const QPDFObjectHandle& grey, const QPDFObjectHandle& mark,
                    Touched& touched) {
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
  states.replaceKey(kGreyName, grey);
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

}  // namespace

std::size_t mark_pictures(QPDF& qpdf, QPDFPageObjectHelper& front_page, std::vector<QPDFObjectHandle>& changed) {
  Touched touched{changed, {}};
  // The graphics states of the two fills, made when the first picture needs them. Opaque
  // whatever the picture was drawn with, so a see-through picture is marked with what shows.
  QPDFObjectHandle grey, mark;
  const auto make_states = [&] {
    if (grey.isInitialized()) return;
    grey = qpdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /ExtGState /BM /Saturation /ca 1 >>"));
    mark = qpdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /ExtGState /BM /Lighten /ca 1 >>"));
    touched.add(grey);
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
  std::set<QPDFObjGen> wrapper_ids;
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
      states.replaceKey(kGreyName, grey);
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
      name_states_in(dict, grey, mark, touched);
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
        name_states_in(page, grey, mark, touched);
      }
      pictures += marked->inline_images;
      tints += marked->tints;
    }
  }

  return pictures + tints;
}

}  // namespace quillo
