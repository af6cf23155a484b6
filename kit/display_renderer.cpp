#define POINTERHOLDER_TRANSITION 4  // use std::shared_ptr, not qpdf's PointerHolder
#include "kit/display_renderer.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <glib.h>
#include <png.h>
#include <poppler.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "common/file_io.hpp"
#include "kit/picture_marks.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillo {

namespace {

// A box in PDF user space, normalised so that (x0, y0) is its lower-left corner.
struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
  bool operator==(const Box&) const = default;
};

std::optional<Box> box_of(QPDFObjectHandle array) {
  if (!array.isRectangle()) return std::nullopt;
  auto r = array.getArrayAsRectangle();
  return Box{std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx), std::max(r.lly, r.ury)};
}

bool is_us_letter_portrait(const Box& media) {
  return std::abs(media.width() - 612.0) < 0.1 && std::abs(media.height() - 792.0) < 0.1;
}

// /Rotate, inherited or not; absent means 0. Only whole multiples of 360 degrees leave the page
// upright.
bool is_unrotated(QPDFPageObjectHelper& page) {
  QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
  if (rotate.isNull()) return true;
  if (!rotate.isNumber()) return false;
  return std::fmod(rotate.getNumericValue(), 360.0) == 0.0;
}

// Memory for the file and the drawing surface, several megabytes each. Asking for huge pages
// where the system offers them saves thousands of page faults per render.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  // `spare` bytes more are reserved behind the contents, for appends that must not move them.
  explicit LargeBuffer(std::size_t size, std::size_t spare = 0) : size_(size) {
    constexpr std::size_t huge = std::size_t{2} << 20;
    const std::size_t capacity = std::max<std::size_t>((size + spare + huge - 1) / huge * huge, huge);
    data_.reset(static_cast<unsigned char*>(std::aligned_alloc(huge, capacity)));
    if (data_) {
      ::madvise(data_.get(), capacity, MADV_HUGEPAGE);
      capacity_ = capacity;
    }
  }
  explicit operator bool() const { return data_ != nullptr; }
  unsigned char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  void shrink(std::size_t size) { size_ = std::min(size_, size); }
  // Appends `length` bytes where they fit behind the contents, which never move; false when
  // they do not fit.
  bool append_in_place(const void* bytes, std::size_t length) {
    if (length > capacity_ - size_) return false;
    if (length > 0) std::memcpy(data() + size_, bytes, length);
    size_ += length;
    return true;
  }
  // Appends `length` bytes, moving to a buffer twice as large when they do not fit.
  bool append(const unsigned char* bytes, std::size_t length) {
    if (size_ + length > capacity_) {
      LargeBuffer larger(std::max(size_ + length, 2 * capacity_));
      if (!larger) return false;
      if (size_ > 0) std::memcpy(larger.data(), data(), size_);
      larger.size_ = size_;
      *this = std::move(larger);
    }
    if (length > 0) std::memcpy(data() + size_, bytes, length);
    size_ += length;
    return true;
  }

 private:
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The end of qpdf's writer: the rewritten file goes straight into a LargeBuffer, sized for the
// file it was read from, instead of growing through copies.
class LargeBufferSink : public Pipeline {
 public:
  explicit LargeBufferSink(std::size_t expected) : Pipeline("rewritten file", nullptr), buffer(expected) {
    buffer.shrink(0);
  }
  void write(unsigned char const* data, size_t length) override {
    if (!buffer.append(data, length)) throw std::bad_alloc();
  }
  void finish() override {}

  LargeBuffer buffer;
};

// The document as checked: its bytes (rewritten when the front page's crop box had to be
// widened to its media box, a page was written inline, or its pictures were marked)
// and the front page's media box.
struct CheckedDocument {
  LargeBuffer file;  // the file as read, or rewritten
  Box media;
  std::size_t pictures = 0;  // pictures marked (see picture_marks.hpp), when asked for

  const char* data() const { return reinterpret_cast<const char*>(file.data()); }
  std::size_t size() const { return file.size(); }
};

// Reads the whole regular file open at `fd`, from its current offset, with as many bytes again
// reserved behind it when `spare` (for the pictures' marks, see incremental_update).
std::optional<LargeBuffer> read_whole_file(int fd, bool spare = false) {
  std::optional<LargeBuffer> result;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    LargeBuffer buffer(size, spare ? size + (std::size_t{1} << 20) : 0);
    if (buffer) {
      // A file that shrank while being read keeps what is there.
      if (auto got = read_fully(fd, buffer.data(), buffer.size())) {
        buffer.shrink(*got);
        result = std::move(buffer);
      }
    }
  }
  return result;
}

std::optional<LargeBuffer> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto result = read_whole_file(fd);
  ::close(fd);
  return result;
}

// qpdf lists pages recursively, so a tree nested thousands of levels deep would exhaust the
// stack; such a tree is refused before the pages are listed.
constexpr int max_page_tree_depth = 1000;

struct PageTreeShape {
  bool too_deep = false;
  bool inline_kids = false;  // a /Kids entry written as a dictionary rather than a reference
};

// Walks the page tree without recursion, stopping below max_page_tree_depth.
PageTreeShape page_tree_shape(QPDF& qpdf) {
  PageTreeShape shape;
  std::vector<std::pair<QPDFObjectHandle, int>> pending{{qpdf.getRoot().getKey("/Pages"), 1}};
  std::set<QPDFObjGen> seen;
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > max_page_tree_depth) {
      shape.too_deep = true;
      break;
    }
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
    if (!node.isDictionary()) continue;
    if (depth > 1 && !node.isIndirect()) shape.inline_kids = true;
    auto kids = node.getKey("/Kids");
    if (!kids.isArray()) continue;
    for (int i = 0, n = kids.getArrayNItems(); i < n; ++i) pending.emplace_back(kids.getArrayItem(i), depth + 1);
  }
  return shape;
}

// The root node's /Count states the pages found; the drawing goes by /Count.
bool page_count_stated(QPDF& qpdf, std::size_t count) {
  auto stated = qpdf.getRoot().getKey("/Pages").getKey("/Count");
  return stated.isInteger() && stated.getIntValue() >= 0 && static_cast<std::uint64_t>(stated.getIntValue()) == count;
}

// Where the file's last cross-reference section starts, as its "startxref" line at the end says.
std::optional<std::size_t> last_xref_offset(const LargeBuffer& file) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  const std::size_t tail = text.size() > 2048 ? text.size() - 2048 : 0;
  const std::size_t at = text.rfind("startxref");
  if (at == std::string_view::npos || at < tail) return std::nullopt;
  std::size_t i = at + 9;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::size_t value = 0, digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 15; ++i, ++digits) {
    value = value * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  if (digits == 0 || value >= file.size()) return std::nullopt;
  return value;
}

// The end of a stream's raw data in incremental_update: straight behind the file's contents.
class InPlaceSink : public Pipeline {
 public:
  explicit InPlaceSink(LargeBuffer& file) : Pipeline("incremental update", nullptr), file_(file) {}
  void write(unsigned char const* data, size_t length) override {
    if (!file_.append_in_place(data, length)) throw std::length_error("no room for the update");
  }
  void finish() override {}

 private:
  LargeBuffer& file_;
};

// Writes the objects `changed` behind the end of `file`, in the room reserved there, as an
// incremental update: the objects, a cross-reference section for them and a trailer that leads
// on to the file's own sections. Large objects the change did not touch, such as images, are not
// copied; the raw data of a changed stream is copied once, from the file to its new place. The
// contents already there never move, so qpdf, which reads them, may go on reading. False (the
// file as it was) when the update does not fit or cannot be made.
bool incremental_update(QPDF& qpdf, LargeBuffer& file, std::vector<QPDFObjectHandle> changed) {
  const auto previous = last_xref_offset(file);
  if (!previous || qpdf.isEncrypted()) return false;
  const std::size_t original = file.size();
  const auto put = [&file](std::string_view text) {
    if (!file.append_in_place(text.data(), text.size())) throw std::length_error("no room for the update");
  };
  try {
    std::ranges::sort(changed, [](QPDFObjectHandle a, QPDFObjectHandle b) { return a.getObjGen() < b.getObjGen(); });
    std::vector<std::pair<QPDFObjGen, std::size_t>> offsets;
    int size = 0;
    QPDFObjectHandle stated_size = qpdf.getTrailer().getKey("/Size");
    if (stated_size.isInteger() && stated_size.getIntValue() > 0 && stated_size.getIntValue() < (1 << 30)) {
      size = static_cast<int>(stated_size.getIntValue());
    }
    put("\n");
    for (QPDFObjectHandle& object : changed) {
      const QPDFObjGen id = object.getObjGen();
      offsets.emplace_back(id, file.size());
      size = std::max(size, id.getObj() + 1);
      put(std::to_string(id.getObj()) + " " + std::to_string(id.getGen()) + " obj\n");
      if (object.isStream()) {
        // The length is known only once the data is written: a fixed-width placeholder first.
        QPDFObjectHandle dict = object.getDict().shallowCopy();
        dict.replaceKey("/Length", QPDFObjectHandle::newInteger(999'999'999'999LL));
        const std::string head = dict.unparse();
        const std::size_t digits = head.find("999999999999");
        if (digits == std::string::npos) {
          file.shrink(original);
          return false;
        }
        const std::size_t length_at = file.size() + digits;
        put(head);
        put("\nstream\n");
        const std::size_t data_at = file.size();
        InPlaceSink sink(file);
        // Raw data, as getRawStreamData gives it: its answer tells only whether it was decoded.
        (void)object.pipeStreamData(&sink, 0, qpdf_dl_none);
        char length[13];
        std::snprintf(length, sizeof length, "%012zu", file.size() - data_at);
        std::memcpy(file.data() + length_at, length, 12);
        put("\nendstream");
      } else {
        put(object.unparseResolved());
      }
      put("\nendobj\n");
    }
    const std::size_t xref = file.size();
    std::string tail = "xref\n";
    char line[32];
    for (std::size_t i = 0; i < offsets.size();) {
      std::size_t j = i + 1;
      while (j < offsets.size() && offsets[j].first.getObj() == offsets[j - 1].first.getObj() + 1) ++j;
      tail += std::to_string(offsets[i].first.getObj()) + " " + std::to_string(j - i) + "\n";
      for (; i < j; ++i) {
        std::snprintf(line, sizeof line, "%010zu %05d n\r\n", offsets[i].second, offsets[i].first.getGen());
        tail += line;
      }
    }
    QPDFObjectHandle trailer = QPDFObjectHandle::newDictionary();
    trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(size));
    trailer.replaceKey("/Root", qpdf.getRoot());
    for (const char* key : {"/Info", "/ID"}) {
      QPDFObjectHandle value = qpdf.getTrailer().getKey(key);
      if (!value.isNull()) trailer.replaceKey(key, value);
    }
    trailer.replaceKey("/Prev", QPDFObjectHandle::newInteger(static_cast<long long>(*previous)));
    tail += "trailer\n" + trailer.unparse() + "\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    put(tail);
    return true;
  } catch (const std::length_error&) {
    file.shrink(original);
    return false;
  }
}

// Opens the PDF and checks every page before anything is drawn: 1 to 4 pages, each an upright
// US Letter portrait media box (inherited values included). With `marked_pictures`, also marks the
// document's pictures (see picture_marks.hpp).
std::expected<CheckedDocument, DisplayError> load_checked(std::optional<LargeBuffer> bytes, bool marked_pictures = false) {
  if (!bytes) return std::unexpected(DisplayError::invalidPDF);

  try {
    QPDF qpdf;
    qpdf.setSuppressWarnings(true);
    qpdf.processMemoryFile("issue.pdf", reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const PageTreeShape shape = page_tree_shape(qpdf);
    if (shape.too_deep) return std::unexpected(DisplayError::invalidPDF);
    auto pages = qpdf.getAllPages();
    if (pages.empty() || pages.size() > 4) return std::unexpected(DisplayError::invalidPDF);
    if (!page_count_stated(qpdf, pages.size())) return std::unexpected(DisplayError::invalidPDF);

    std::optional<Box> front;
    for (auto& object : pages) {
      QPDFPageObjectHelper page(object);
      auto media = box_of(page.getMediaBox());
      if (!media || !is_us_letter_portrait(*media) || !is_unrotated(page)) {
        return std::unexpected(DisplayError::invalidPDF);
      }
      if (!front) front = media;
    }

    // The renderer draws a page's crop box (clipped to the media box); the frame shows the whole
    // media box. When the front page's crop box is anything else, give it a crop box equal to its
    // media box in a rewritten copy. The renderer also wants every page as an object of its own,
    // which the page listing made of pages written inline; the rewritten copy has them so.
    QPDFPageObjectHelper page0(pages.front());
    std::vector<QPDFObjectHandle> changed;
    const std::size_t pictures = marked_pictures ? mark_pictures(qpdf, page0, changed) : 0;
    QPDFObjectHandle crop = page0.getAttribute("/CropBox", false);
    bool crop_is_media = crop.isNull();
    if (!crop_is_media) {
      auto crop_box = box_of(crop);
      if (crop_box) {
        Box clipped{std::max(crop_box->x0, front->x0), std::max(crop_box->y0, front->y0),
                    std::min(crop_box->x1, front->x1), std::min(crop_box->y1, front->y1)};
        crop_is_media = clipped == *front;
      }
    }
    std::optional<LargeBuffer> rewritten;
    if (crop_is_media && !shape.inline_kids && pictures > 0) {
      // Only the pictures' marks are new: appended to the file as it is.
      if (incremental_update(qpdf, *bytes, std::move(changed))) return CheckedDocument{std::move(*bytes), *front, pictures};
    }
    if (!crop_is_media || shape.inline_kids || pictures > 0) {
      if (!crop_is_media) {
        pages.front().replaceKey("/CropBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(
                                                  front->x0, front->y0, front->x1, front->y1)));
      }
      LargeBufferSink sink(bytes->size() + (std::size_t{1} << 20));
      QPDFWriter writer(qpdf);
      writer.setOutputPipeline(&sink);
      writer.setDecodeLevel(qpdf_dl_none);
      writer.setCompressStreams(false);
      writer.setQDFMode(false);
      writer.write();
      rewritten = std::move(sink.buffer);
    }
    return CheckedDocument{rewritten ? std::move(*rewritten) : std::move(*bytes), *front, pictures};
  } catch (const std::exception&) {
    return std::unexpected(DisplayError::invalidPDF);
  }
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// The drawing surface over pixel memory of its own.
class Surface {
 public:
  static std::optional<Surface> create(int W, int H) {
    Surface surface;
    surface.stride_ = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, W);
    if (surface.stride_ <= 0) return std::nullopt;
    surface.pixels_ = LargeBuffer(static_cast<std::size_t>(surface.stride_) * static_cast<std::size_t>(H));
    if (!surface.pixels_) return std::nullopt;
    surface.surface_.reset(
        cairo_image_surface_create_for_data(surface.pixels_.data(), CAIRO_FORMAT_RGB24, W, H, surface.stride_));
    if (cairo_surface_status(surface.surface_.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    return surface;
  }

  cairo_surface_t* get() const { return surface_.get(); }
  const std::uint32_t* row(int r) const {
    return reinterpret_cast<const std::uint32_t*>(pixels_.data() + static_cast<std::ptrdiff_t>(r) * stride_);
  }
  void reset() {
    surface_.reset();
    pixels_ = LargeBuffer();
  }

 private:
  LargeBuffer pixels_;  // declared first: outlives the surface over it
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface_;
  int stride_ = 0;
};

// Where the page lands in a W x H frame. With the whole layout the scale is
// s = min(W / w, H / h) and the page is centred to sub-pixel precision; with the top layout
// s = W / w and the page's top-left corner is the frame's, so the frame shows the page's top
// H / s points at full width. A point (x, y) of the page's user space lands at frame position
// (tx + s (x - x0), ty + s (y1 - y)), rows counted from the top.
struct FrameTransform {
  double s = 1, tx = 0, ty = 0;
  Box media;

  FrameTransform(const Box& page, int W, int H, DisplayLayout layout) : media(page) {
    if (layout == DisplayLayout::top) {
      s = W / page.width();
      return;
    }
    s = std::min(W / page.width(), H / page.height());
    tx = (W - page.width() * s) / 2.0;
    ty = (H - page.height() * s) / 2.0;
  }
};

// The front page opened by the renderer, drawn as often as needed.
class PageDrawing {
 public:
  static std::expected<PageDrawing, DisplayError> open(const CheckedDocument& document) {
    GBytes* data = g_bytes_new_static(document.data(), document.size());
    PopplerDocument* raw_doc = poppler_document_new_from_bytes(data, nullptr, nullptr);
    g_bytes_unref(data);
    if (!raw_doc) return std::unexpected(DisplayError::invalidPDF);
    PageDrawing drawing;
    drawing.doc_.reset(raw_doc);
    if (poppler_document_get_n_pages(raw_doc) < 1) return std::unexpected(DisplayError::invalidPDF);
    drawing.page_.reset(poppler_document_get_page(raw_doc, 0));
    if (!drawing.page_) return std::unexpected(DisplayError::invalidPDF);
    return drawing;
  }

  // Draws the page into `surface`, all white first, with the frame transform. The drawing
  // places the top-left corner of the page's crop box, which load_checked made equal to the
  // media box, at the origin, so the media box origin shift (-x0, -y0) and the flip to rows
  // counted from the top are part of it.
  std::expected<void, DisplayError> draw(const Surface& surface, const FrameTransform& place) const {
    std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::unexpected(DisplayError::render);
    cairo_set_source_rgb(cr.get(), 1.0, 1.0, 1.0);
    cairo_paint(cr.get());
    cairo_translate(cr.get(), place.tx, place.ty);
    cairo_scale(cr.get(), place.s, place.s);
    poppler_page_render(page_.get(), cr.get());
    cr.reset();
    cairo_surface_flush(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::unexpected(DisplayError::render);
    return {};
  }

 private:
  std::unique_ptr<PopplerDocument, GObjectUnref> doc_;
  std::unique_ptr<PopplerPage, GObjectUnref> page_;
};

// Rec. 601 luma of an RGB24 pixel in integer form, 256 times the grey level and rounded:
// 77 R + 150 G + 29 B + 128, at most 255 * 256 + 128, so it fits 16 bits.
inline std::uint16_t luma_x256(std::uint32_t pixel) {
  const std::uint32_t r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
  return static_cast<std::uint16_t>(77 * r + 150 * g + 29 * b + 128);
}

// Grey level of an RGB24 pixel. The weights add up to 256, so a neutral grey keeps its level
// exactly.
inline std::uint8_t grey_of(std::uint32_t pixel) { return static_cast<std::uint8_t>(luma_x256(pixel) >> 8); }

// Grey conversion, threshold and packing in one pass over the drawn image, eight pixels at a
// time: grey_of(p) >= kWhiteThreshold compared before the shift, on luma_x256 in 16 bits, which
// the compiler does for the eight pixels at once; the eight answers
// (0 or 1, one byte each, leftmost first) become one byte, leftmost in the top bit, through one
// multiplication that moves byte i's bit to bit 63 - i.
std::vector<std::uint8_t> pack_surface(const Surface& surface, int W, int H) {
  const std::size_t row_bytes = static_cast<std::size_t>(W / 8);
  std::vector<std::uint8_t> frame(row_bytes * static_cast<std::size_t>(H), 0);
  for (int r = 0; r < H; ++r) {
    const std::uint32_t* in = surface.row(r);
    std::uint8_t* out = frame.data() + row_bytes * static_cast<std::size_t>(r);
    for (std::size_t byte = 0; byte < row_bytes; ++byte, in += 8) {
      if ((in[0] & in[1] & in[2] & in[3] & in[4] & in[5] & in[6] & in[7] & 0xFFFFFF) == 0xFFFFFF) {
        out[byte] = 0xFF;  // white paper, the most of most pages
        continue;
      }
      std::array<std::uint8_t, 8> white;
      for (int i = 0; i < 8; ++i) {
        white[i] = luma_x256(in[i]) >= kWhiteThreshold * 256 ? 1 : 0;
      }
      std::uint64_t lanes;
      std::memcpy(&lanes, white.data(), sizeof lanes);
      out[byte] = static_cast<std::uint8_t>((lanes * 0x8040201008040201ULL) >> 56);
    }
  }
  return frame;
}

// A pixel of a page whose pictures and tints were marked (see picture_marks.hpp and
// content_marks.hpp): blue 253 or 254 where a picture shows, (L, L, 250) where a tint does.
// Whatever is painted over them lowers the blue, and such a pixel is read as it is.
// Greys a picture pixel keeps whatever the error diffusion brings; kSolidWhite is also above
// every tint marked (0.94 of white).
constexpr int kSolidWhite = 240, kSolidBlack = 15;

struct MarkedPixel {
  enum Kind : std::uint8_t { plain, picture, tint } kind;
  int grey;  // the grey the reader sees; for a picture, with its blue taken as its green
};

inline MarkedPixel read_marked(std::uint32_t pixel) {
  const int r = static_cast<int>((pixel >> 16) & 0xFF), g = static_cast<int>((pixel >> 8) & 0xFF),
            b = static_cast<int>(pixel & 0xFF);
  // (A neutral grey of that blue is the edge of anything on white paper, and so is one of 250
  // lighter than every tint.)
  if ((b == 253 || b == 254) && !(r == b && g == b)) return {MarkedPixel::picture, (77 * r + 179 * g + 128) >> 8};
  if (b == 250 && r == g && r < kSolidWhite) return {MarkedPixel::tint, r};
  return {MarkedPixel::plain, grey_of(pixel)};
}

// How the pictures of one part of the frame are drawn: dithered like a photograph, or, for a
// picture that holds text (a scanned page, a logo), thresholded at the level between its ink
// and its paper so that letters stay solid.
struct PictureRule {
  bool text_like = false;
  int threshold = 0;  // with text_like: a grey at or below it is black
};

// Pictures are judged in blocks of kBlock x kBlock pixels: the blocks that hold picture pixels
// and touch each other side by side make one part, and each part's grey histogram (kBins bins)
// decides its rule. A part whose histogram Otsu's method splits into two classes carrying at
// least kTextLike of its variance, with a spread of at least kMinSpread grey levels, holds ink
// on paper; a photograph's tones run through the middle and stay below that.
constexpr int kBlock = 16;
constexpr int kBins = 32;
constexpr double kTextLike = 0.78;
constexpr double kMinEdges = 0.03;
constexpr double kMinSpread = 24.0;
constexpr int kEdgeStep = 64;
constexpr int kSampledRows = 4;  // the judgement reads every fourth row of the frame

PictureRule rule_for(const std::array<std::uint32_t, kBins>& histogram, std::uint64_t edges) {
  double total = 0, sum = 0, sum_sq = 0;
  for (int i = 0; i < kBins; ++i) {
    const double level = (i + 0.5) * 256.0 / kBins;
    total += histogram[i];
    sum += histogram[i] * level;
    sum_sq += histogram[i] * level * level;
  }
  if (total < 16) return {};
  const double mean = sum / total, variance = sum_sq / total - mean * mean;
  if (std::sqrt(std::max(variance, 0.0)) < kMinSpread) return {};
  double best = 0, weight = 0, part = 0, ink = 0, paper = 0;
  int split = 0;
  for (int i = 0; i + 1 < kBins; ++i) {
    const double level = (i + 0.5) * 256.0 / kBins;
    weight += histogram[i];
    part += histogram[i] * level;
    if (weight == 0 || weight == total) continue;
    const double m0 = part / weight, m1 = (sum - part) / (total - weight);
    const double between = weight * (total - weight) * (m0 - m1) * (m0 - m1) / (total * total);
    if (between > best) {
      best = between;
      split = i;
      ink = m0;
      paper = m1;
    }
  }
  if (best / variance < kTextLike || static_cast<double>(edges) < kMinEdges * total) return {};
  // Otsu's split, raised towards the paper as far as the threshold would go, so that the letters
  // keep at least the ink the threshold gives them while the paper stays white.
  const int paper_side = std::min(kWhiteThreshold - 1, static_cast<int>(paper - (paper - ink) / 4));
  return {true, std::max((split + 1) * 256 / kBins - 1, paper_side)};
}

// The rule for every block of the frame: parts of touching picture blocks, each judged whole.
std::vector<PictureRule> picture_rules(const Surface& surface, int W, int H) {
  const int columns = (W + kBlock - 1) / kBlock, rows = (H + kBlock - 1) / kBlock;
  std::vector<std::array<std::uint32_t, kBins>> histograms(static_cast<std::size_t>(columns) * rows);
  std::vector<std::uint8_t> has_picture(histograms.size(), 0);
  std::vector<std::uint32_t> edges(histograms.size(), 0);
  for (auto& h : histograms) h.fill(0);
  for (int r = 0; r < H; r += kSampledRows) {
    const std::uint32_t* in = surface.row(r);
    auto* line = &histograms[static_cast<std::size_t>(r / kBlock) * columns];
    auto* seen = &has_picture[static_cast<std::size_t>(r / kBlock) * columns];
    auto* steps = &edges[static_cast<std::size_t>(r / kBlock) * columns];
    int left = -1, second = -1;  // the greys of the picture pixels one and two to the left, if any
    for (int c = 0; c < W; ++c) {
      const MarkedPixel p = (in[c] & 0xFFFFFF) == 0xFFFFFF ? MarkedPixel{MarkedPixel::plain, 255} : read_marked(in[c]);
      if (p.kind != MarkedPixel::picture) {
        left = second = -1;
        continue;
      }
      if (second >= 0 && std::abs(p.grey - second) >= kEdgeStep) ++steps[c / kBlock];
      second = left;
      left = p.grey;
      ++line[c / kBlock][p.grey * kBins / 256];
      seen[c / kBlock] = 1;
    }
  }
  std::vector<PictureRule> rules(histograms.size());
  std::vector<int> part(histograms.size(), -1);
  std::vector<std::size_t> stack, members;
  int parts = 0;
  for (std::size_t start = 0; start < histograms.size(); ++start) {
    if (!has_picture[start] || part[start] >= 0) continue;
    std::array<std::uint32_t, kBins> histogram{};
    std::uint64_t part_edges = 0;
    members.clear();
    stack.assign(1, start);
    part[start] = parts;
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      members.push_back(at);
      for (int i = 0; i < kBins; ++i) histogram[i] += histograms[at][i];
      part_edges += edges[at];
      const int x = static_cast<int>(at % columns), y = static_cast<int>(at / columns);
      const auto visit = [&](int nx, int ny) {
        if (nx < 0 || ny < 0 || nx >= columns || ny >= rows) return;
        const std::size_t next = static_cast<std::size_t>(ny) * columns + nx;
        if (has_picture[next] && part[next] < 0) {
          part[next] = parts;
          stack.push_back(next);
        }
      };
      visit(x - 1, y);
      visit(x + 1, y);
      visit(x, y - 1);
      visit(x, y + 1);
    }
    const PictureRule rule = rule_for(histogram, part_edges);
    for (std::size_t member : members) rules[member] = rule;
    ++parts;
  }
  return rules;
}

// Bayer's 8 x 8 ordered-dither matrix: a grey g is white where g / 255 is above (k + 0.5) / 64.
constexpr std::uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};

// Grey conversion and packing like pack_surface, for a page whose pictures and tints were
// marked. A pixel where a tint shows takes Bayer's ordered dither, which gives every tint its
// own even pattern and leaves no thin line without dots; a pixel where a picture shows is drawn
// by its part's rule: thresholded at the part's own level when it holds text, else diffused to
// black and white by Atkinson's error diffusion (nearly white and nearly black stay so). Every
// other pixel takes the threshold: black and white art, and text or rules painted over a
// picture or a tint, which unmark it, so such text keeps at least the ink it has on white
// paper, and the frame equals the thresholded one wherever no picture or tint shows.
// Atkinson's kernel hands 1/8 of a pixel's error to each of six near neighbours (two to the
// right, three below, one two rows down) and drops the other 2/8: dark shapes in a photograph
// keep solid, sharp edges, at the price of the lightest and darkest greys turning white and
// black. Errors, in eighths of a grey level, live in three rows from the current one down; only
// dithered pixels take them up.
std::vector<std::uint8_t> pack_marked(const Surface& surface, int W, int H) {
  const std::vector<PictureRule> rules = picture_rules(surface, W, H);
  const int block_columns = (W + kBlock - 1) / kBlock;
  constexpr int rows = 3;
  const std::size_t row_bytes = static_cast<std::size_t>(W / 8);
  std::vector<std::uint8_t> frame(row_bytes * static_cast<std::size_t>(H), 0);
  const std::size_t span = static_cast<std::size_t>(W) + 4;  // two guard columns either side
  std::vector<int> errors(span * rows, 0);
  int* err[rows];
  for (int r = 0; r < H; ++r) {
    for (int k = 0; k < rows; ++k) err[k] = errors.data() + static_cast<std::size_t>((r + k) % rows) * span + 2;
    const std::uint32_t* in = surface.row(r);
    const PictureRule* rule_row = &rules[static_cast<std::size_t>(r / kBlock) * block_columns];
    std::uint8_t* out = frame.data() + row_bytes * static_cast<std::size_t>(r);
    for (std::size_t byte = 0; byte < row_bytes; ++byte) {
      unsigned bits = 0;
      for (int i = 0; i < 8; ++i) {
        const int c = static_cast<int>(byte * 8) + i;
        if ((in[c] & 0xFFFFFF) == 0xFFFFFF) {  // white paper, the most of most pages
          bits = (bits << 1) | 1u;
          continue;
        }
        const MarkedPixel p = read_marked(in[c]);
        bool white;
        if (p.kind == MarkedPixel::plain) {
          white = p.grey >= kWhiteThreshold;
        } else if (p.kind == MarkedPixel::tint) {
          white = p.grey * 64 >= kBayer[r & 7][c & 7] * 255 + 128;
        } else if (const PictureRule& rule = rule_row[c / kBlock]; rule.text_like) {
          white = p.grey > rule.threshold;
        } else if (p.grey >= kSolidWhite || p.grey <= kSolidBlack) {
          // Nearly white and nearly black stay so whatever the error nearby: the cores of light
          // text over a photograph and its deepest shadows.
          white = p.grey >= kSolidWhite;
        } else {
          const int v = p.grey + ((err[0][c] + 4) >> 3);
          white = v >= 128;
          const int e = v - (white ? 255 : 0);
          err[0][c + 1] += e;
          err[0][c + 2] += e;
          err[1][c - 1] += e;
          err[1][c] += e;
          err[1][c + 1] += e;
          err[2][c] += e;
        }
        bits = (bits << 1) | (white ? 1u : 0u);
      }
      out[byte] = static_cast<std::uint8_t>(bits);
    }
    std::fill(err[0] - 2, err[0] - 2 + span, 0);  // becomes the farthest row ahead
  }
  return frame;
}

// libpng reports failures by longjmp, so the encoder keeps only trivially destructible locals.
struct PngSink {
  std::string bytes;
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.append(reinterpret_cast<const char*>(data), length);
}

void png_flush_nothing(png_structp) {}

bool encode_png(PngSink* sink, const std::uint8_t* frame, int W, int H) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, png_append, png_flush_nothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(W), static_cast<png_uint_32>(H), 1, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Run lengths only: a 1-bit frame is long runs of white and black bytes, which zlib's run
  // matching packs three to four times faster than its default search, into a file some 2 to
  // 23 % larger (TRMNL X: 56 to 69 KB for a front page, 171 KB for a full-page photograph;
  // frames may be 1,000,000 bytes).
  png_set_compression_strategy(png, Z_RLE);
  png_write_info(png, info);
  const std::size_t row_bytes = static_cast<std::size_t>(W / 8);
  for (int r = 0; r < H; ++r) {
    png_write_row(png, const_cast<png_bytep>(frame + row_bytes * static_cast<std::size_t>(r)));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The packed frame as PNG bytes.
std::expected<std::string, RenderError> encode_frame(const std::vector<std::uint8_t>& frame, int W, int H) {
  PngSink sink;
  sink.bytes.reserve(frame.size() / 4 + 1024);
  if (!encode_png(&sink, frame.data(), W, H)) return std::unexpected(DisplayError::render);
  return std::move(sink.bytes);
}

}  // namespace

namespace {

// Draws the front page once.
struct FirstDrawing {
  PageDrawing drawing;
  Surface surface;
};

std::expected<FirstDrawing, DisplayError> draw_front_page(const CheckedDocument& document, const FrameTransform& place,
                                                          int W, int H) {
  auto drawing = PageDrawing::open(document);
  if (!drawing) return std::unexpected(drawing.error());
  auto surface = Surface::create(W, H);
  if (!surface) return std::unexpected(DisplayError::render);
  if (auto drawn = drawing->draw(*surface, place); !drawn) return std::unexpected(drawn.error());
  return FirstDrawing{std::move(*drawing), std::move(*surface)};
}

void grey_rows(const Surface& surface, int W, int H, std::uint8_t* out) {
  for (int r = 0; r < H; ++r) {
    const std::uint32_t* in = surface.row(r);
    std::transform(in, in + W, out + static_cast<std::ptrdiff_t>(r) * W, grey_of);
  }
}

}  // namespace

std::expected<GreyRaster, RenderError> DisplayRenderer::rasterise(const std::filesystem::path& pdf, DisplayModel model,
                                                                  DisplayLayout layout) {
  auto document = load_checked(read_whole_file(pdf));
  if (!document) return std::unexpected(document.error());
  const int W = model.width(), H = model.height();
  auto drawn = draw_front_page(*document, FrameTransform(document->media, W, H, layout), W, H);
  if (!drawn) return std::unexpected(drawn.error());
  GreyRaster raster{W, H, std::vector<std::uint8_t>(static_cast<std::size_t>(W) * static_cast<std::size_t>(H))};
  grey_rows(drawn->surface, W, H, raster.pixels.data());
  return raster;
}

std::expected<std::string, RenderError> DisplayRenderer::drawFrame(int pdf, DisplayModel model, DisplayPhotos photos,
                                                                   DisplayLayout layout) {
  const bool dithered = photos == DisplayPhotos::dithered;
  auto document = load_checked(read_whole_file(pdf, dithered), dithered);
  if (!document) return std::unexpected(document.error());
  const int W = model.width(), H = model.height();
  const FrameTransform place(document->media, W, H, layout);
  std::vector<std::uint8_t> frame;
  {
    auto drawn = draw_front_page(*document, place, W, H);
    if (!drawn) return std::unexpected(drawn.error());
    frame = document->pictures > 0 ? pack_marked(drawn->surface, W, H) : pack_surface(drawn->surface, W, H);
  }  // the drawing and its surface are freed before the frame is encoded
  *document = CheckedDocument{};
  return encode_frame(frame, W, H);
}

std::expected<void, RenderError> DisplayRenderer::render(const std::filesystem::path& pdf,
                                                         const std::filesystem::path& to, DisplayModel model,
                                                         DisplayPhotos photos, DisplayLayout layout) {
  const int fd = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DisplayError::invalidPDF);
  auto png = drawFrame(fd, model, photos, layout);
  ::close(fd);
  if (!png) return std::unexpected(png.error());
  return writeFrame(to, *png);
}

}  // namespace quillo
