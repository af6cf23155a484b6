// Finds where a page paints raster images by walking its content with a callback that follows the
// current transformation matrix. image_bounds starts one ContentWalker on the page's resources
// with the identity matrix. The walker keeps a stack of matrices for q and Q, and applies cm
// operands. It records a box for each inline image and for each image drawn by Do. A form drawn by
// Do gets its own nested walker, which shares the result list and the list of forms already open.
#define POINTERHOLDER_TRANSITION 4  // use std::shared_ptr, not qpdf's PointerHolder
#include "kit/image_regions.hpp"

#include <qpdf/QPDFMatrix.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <exception>
#include <string>

namespace quillo {

namespace {

// Forms drawing forms: deeper nesting than this is not followed.
constexpr std::size_t kMaxFormDepth = 16;

class ContentWalker : public QPDFObjectHandle::ParserCallbacks {
 public:
  ContentWalker(QPDFObjectHandle resources, QPDFMatrix ctm, std::vector<QPDFObjGen>& open_forms,
                std::vector<ImageBounds>& found)
      : resources_(std::move(resources)), ctm_(ctm), open_forms_(open_forms), found_(found) {}

  // Operands pile up until an operator arrives, which uses them and clears them. An inline image
  // is recorded at once and then sits in the list until the next operator clears it.
  void handleObject(QPDFObjectHandle object, size_t, size_t) override {
    if (object.isInlineImage()) {
      paint_unit_square();
    } else if (object.isOperator()) {
      run(object.getOperatorValue());
      operands_.clear();
      return;
    }
    operands_.push_back(object);
  }

  void handleEOF() override {}

 private:
  void run(const std::string& op) {
    if (op == "q") {
      saved_.push_back(ctm_);
    } else if (op == "Q") {
      // A Q without a matching q is ignored, so the matrix stays as it is.
      if (!saved_.empty()) {
        ctm_ = saved_.back();
        saved_.pop_back();
      }
    } else if (op == "cm") {
      // A cm with the wrong number of operands, or with a non-numeric one, changes nothing.
      if (operands_.size() != 6) return;
      double m[6];
      for (int i = 0; i < 6; ++i) {
        if (!operands_[static_cast<std::size_t>(i)].getValueAsNumber(m[i])) return;
      }
      ctm_.concat(QPDFMatrix(m[0], m[1], m[2], m[3], m[4], m[5]));
    } else if (op == "Do") {
      if (operands_.size() == 1 && operands_[0].isName()) paint_xobject(operands_[0].getName());
    }
  }

  void paint_unit_square() {
    // An image fills the unit square of its user space. For example, after 200 0 0 100 50 60 cm
    // the box runs from (50,60) to (250,160).
    auto r = ctm_.transformRectangle(QPDFObjectHandle::Rectangle(0, 0, 1, 1));
    found_.push_back({r.llx, r.lly, r.urx, r.ury});
  }

  void paint_xobject(const std::string& name) {
    if (!resources_.isDictionary()) return;
    QPDFObjectHandle xobjects = resources_.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    QPDFObjectHandle xobject = xobjects.getKey(name);
    if (!xobject.isStream()) return;
    QPDFObjectHandle dict = xobject.getDict();
    QPDFObjectHandle subtype = dict.getKey("/Subtype");
    if (!subtype.isName()) return;
    if (subtype.getName() == "/Image") {
      paint_unit_square();
    } else if (subtype.getName() == "/Form") {
      const QPDFObjGen id = xobject.getObjGen();
      // A form that is already open (one that draws itself) or nested past the depth limit is not
      // followed.
      if (open_forms_.size() >= kMaxFormDepth || std::ranges::find(open_forms_, id) != open_forms_.end()) return;
      QPDFMatrix form_ctm = ctm_;
      QPDFObjectHandle matrix = dict.getKey("/Matrix");
      if (matrix.isMatrix()) form_ctm.concat(QPDFMatrix(matrix.getArrayAsMatrix()));
      QPDFObjectHandle form_resources = dict.getKey("/Resources");
      open_forms_.push_back(id);
      // A form with no resources of its own looks names up in the resources around it.
      ContentWalker form(form_resources.isDictionary() ? form_resources : resources_, form_ctm, open_forms_, found_);
      try {
        xobject.parseAsContents(&form);
      } catch (const std::exception&) {
        // a damaged form: what it painted before the damage counts
      }
      // Closing the form lets a later Do of the same form be walked again.
      open_forms_.pop_back();
    }
  }

  QPDFObjectHandle resources_;
  QPDFMatrix ctm_;
  std::vector<QPDFMatrix> saved_;
  std::vector<QPDFObjectHandle> operands_;
  std::vector<QPDFObjGen>& open_forms_;
  std::vector<ImageBounds>& found_;
};

}  // namespace

std::vector<ImageBounds> image_bounds(QPDFPageObjectHelper& page) {
  std::vector<ImageBounds> found;
  std::vector<QPDFObjGen> open_forms;
  try {
    ContentWalker walker(page.getAttribute("/Resources", false), QPDFMatrix(), open_forms, found);
    page.parseContents(&walker);
  } catch (const std::exception&) {
    // damaged content: keep what was found before it
  }
  return found;
}

}  // namespace quillo
