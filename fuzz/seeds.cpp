// Writes the seed corpus of one fuzz target into a folder: quillo-fuzz-seeds TARGET FOLDER.
// The seeds come from the test builders (PDFs, PNGs), from the shared conformance data (URL
// test inputs, PngSuite) and from a few hand-written texts.
#include "tests/support/pdf_builder.hpp"
#include "tests/support/png_builder.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace t = quillo::test;

namespace {

// Letter PDFs of 0, 1, 2, 4 and 5 pages put counts on both sides of the 1-to-4 range that
// fuzz_validate_pdf accepts.
std::vector<std::string> pdf_seeds() {
  std::vector<std::string> out;
  for (int n : {0, 1, 2, 4, 5}) out.push_back(t::letter_pdf(n));
  out.push_back(t::letter_pdf(1, "BT /F1 24 Tf 72 700 Td (Quillo) Tj ET 0.5 g 72 72 468 200 re f"));
  // Two pages without their own media box, in a three-level tree that sets inherited_box at level
  // 2 and writes its kids as a reference.
  t::PdfLayout inherited{.pages = {t::PdfPage{.media_box = std::nullopt}, t::PdfPage{.media_box = std::nullopt}},
                       .depth = 3, .inherited_box = t::letter_box, .inherited_at = 2, .kids_as_reference = true};
  out.push_back(t::build_pdf(inherited));
  out.push_back(t::build_pdf({.pages = {t::PdfPage{.box_as_reference = true, .rotate = 90}}}));
  out.push_back(t::build_pdf({.pages = {t::PdfPage{.media_box_raw = "[0 0 612 99 0 R]"}}}));
  // A box offset from the origin: width 622.05 - 10 = 612.05 and height 812 - 20 = 792, so it is
  // almost, but not exactly, Letter.
  out.push_back(t::build_pdf({.pages = {t::PdfPage{.media_box_raw = "[10 20 622.05 812]"}}}));
  // The page's Parent names object 99 in place of the builder's own parent.
  out.push_back(t::build_pdf({.pages = {t::PdfPage{.media_box = std::nullopt, .parent_raw = "99 0 R"}}}));
  out.push_back(t::build_pdf({.pages = {t::PdfPage{.crop_box = t::PdfBox{0, 0, 300, 300}}}}));
  // A broken cross-reference table, then a file cut short, give damaged files that are near valid
  // ones.
  out.push_back(t::break_xref(t::letter_pdf(2)));
  out.push_back(t::truncate_pdf(t::letter_pdf(1), 0.6));
  // Page trees as other writers leave them: a page listed twice, a page written inline, a
  // /Count that disagrees with the pages, a tree nested too deeply.
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>";
  // Object 3 is listed twice in Kids, so one page object is reached twice while /Count says 2.
  out.push_back(t::objects_pdf({catalog, "<< /Type /Pages /Count 2 /Kids [3 0 R 3 0 R] >>", page}));
  out.push_back(t::objects_pdf({catalog, "<< /Type /Pages /Count 1 /Kids [" + page + "] >>"}));
  out.push_back(t::objects_pdf({catalog, "<< /Type /Pages /Count 0 /Kids [3 0 R] >>", page}));
  // A page tree nested deeply, for the structure check's depth handling.
  out.push_back(t::deep_tree_pdf(1001));
  return out;
}

// If the folder is missing or unreadable, ec is set and the loop sees no entries, so the result is
// empty. The extension compare is exact and case-sensitive, and directory order is unspecified, so
// seed numbering can differ between systems.
std::vector<std::string> read_folder(const fs::path& dir, const std::string& extension) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != extension) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

std::vector<std::string> png_seeds() {
  std::vector<std::string> out;
  out.push_back(t::frame_png(800, 480));
  out.push_back(t::frame_png(1872, 1404, t::PngPattern::blank));
  out.push_back(t::frame_png(800, 480, t::PngPattern::noise));
  out.push_back(t::build_png({.interlaced = true}));
  out.push_back(t::build_png({.colour_type = 3, .bit_depth = 1}));
  out.push_back(t::build_png({.bit_depth = 8, .pattern = t::PngPattern::blank}));
  // A frame with width and height swapped, which matches neither display size.
  out.push_back(t::build_png({.width = 480, .height = 800}));
  out.push_back(t::insert_chunk_before_idat(t::frame_png(800, 480), "acTL", t::actl_data(1, 0)));
  // The explicit length 12 (5 for Title, 1 for the NUL, 6 for the text) keeps the NUL byte that a
  // plain C string would end at.
  out.push_back(t::insert_chunk_before_idat(t::frame_png(800, 480), "tEXt", std::string("Title\0Quillo", 12)));
  out.push_back(t::corrupt_crc(t::frame_png(800, 480), "IDAT"));
  out.push_back(t::cut_idat(t::frame_png(800, 480), 10));
  // A chunk type whose first letter is upper case, which PNG rules treat as critical, yet which is
  // unknown.
  out.push_back(t::insert_chunk_before_idat(t::frame_png(800, 480), "QUIL", "x"));
  // Adds nothing when the PngSuite folder is absent.
  for (auto& png : read_folder(fs::path(QUILLO_SHARED_DIR) / "pngsuite", ".png")) out.push_back(std::move(png));
  return out;
}

// Hand-written cases cover an upper-case scheme and host with the default port, user info with an
// empty fragment, a non-ASCII host, an IPv4-mapped IPv6 literal, a hexadecimal IPv4 shorthand, a
// non-special scheme and empty text.
std::vector<std::string> url_seeds() {
  std::vector<std::string> out{
      "https://trmnl.com/api/custom_plugins/0c2f6a1e-5b7d-4a19-9b0e-1d2e3f405060",
      "HTTPS://TRMNL.COM:443/api/x?token=1",
      "https://user:pw@trmnl.com/api/x#",
      "https://b\xC3\xBC" "cher.de/api/x",
      "https://[::ffff:192.168.0.1]:8443/api/",
      "http://0x7f.1/",
      "mailto:someone@example.com",
      "",
  };
  std::ifstream in(fs::path(QUILLO_SHARED_DIR) / "wpt-url" / "urltestdata.json");
  if (in) {
    // Parsing without exceptions turns a malformed file into a discarded value, which fails
    // is_array(), so only the hand-written seeds remain.
    auto cases = nlohmann::json::parse(in, nullptr, false);
    if (cases.is_array()) {
      for (const auto& c : cases) {
        // The target parses text with no base, so only cases whose base is null or absent are
        // kept; value() yields null when the key is missing, and non-object entries such as
        // comment strings are skipped.
        if (c.is_object() && c.contains("input") && c["input"].is_string() && c.value("base", nlohmann::json()).is_null()) {
          out.push_back(c["input"].get<std::string>());
        }
      }
    }
  }
  return out;
}

// Cases aimed at the webhook rules: port, encoding, a bare /api/, user info, subdomain, scheme,
// non-ASCII host, dot segments, a trailing-dot host, tab, surrounding spaces, an IPv6 host and
// empty text.
std::vector<std::string> webhook_seeds() {
  std::vector<std::string> out{
      "https://trmnl.com/api/custom_plugins/0c2f6a1e-5b7d-4a19-9b0e-1d2e3f405060",
      "HTTPS://TRMNL.COM:443/api/custom_plugins/abc?x=1&y=%22",
      "https://trmnl.com/api/",
      "https://trmnl.com/api/x#",
      "https://:pw@trmnl.com/api/x",
      "https://usage.trmnl.com/api/x",
      "https://trmnl.com:8443/api/x",
      "http://trmnl.com/api/x",
      "https://TRMN\xE2\x84\x92.com/api/x",
      "https://trmnl.com/api/a/../b/./c?q=\xC3\xA9",
      "https://trmnl.com./api/x",
      "https://trmnl.com/api/x\ty",
      "  https://trmnl.com/api/x  ",
      "https://[::1]/api/x",
      "",
  };
  // The URL seeds are appended, so this corpus also holds every parser case.
  for (auto& url : url_seeds()) out.push_back(std::move(url));
  return out;
}

// Cases around the manifest reading rules: enabled as a string, pageCount as 2.0, as a string,
// negative, one past the largest 64-bit unsigned value, or in exponent form, issue as an array, a
// null id, a top-level array, a UTF-8 byte order mark and empty text.
std::vector<std::string> manifest_seeds() {
  return {
      R"({"enabled":true,"issue":{"id":"2026-12-15","pageCount":4,"title":"The Quillo Daily"}})",
      R"({"enabled":true})",
      R"({"enabled":"true","issue":{"id":"A1"}})",
      R"({"enabled":true,"issue":{"id":"A1","pageCount":2.0}})",
      R"({"enabled":true,"issue":{"id":"A1","pageCount":"2"}})",
      R"({"enabled":true,"issue":{"id":"A1","pageCount":-3}})",
      R"({"enabled":true,"issue":{"id":"A1","pageCount":18446744073709551616}})",
      R"({"enabled":true,"issue":{"id":"Aé 1","pageCount":1e0}})",
      R"({"enabled":true,"issue":[{"id":"A1"}]})",
      R"({"enabled":false,"issue":{"id":null}})",
      R"([{"enabled":true}])",
      "\xEF\xBB\xBF{\"enabled\":true}",
      "",
  };
}

// The receipt and attempt are joined by the 0xFF byte that fuzz_prior splits at. The digest and
// issue are those the target judges against; the last seed has no separator, so it carries no
// attempt.
std::vector<std::string> prior_seeds() {
  const std::string digest(64, 'a');
  const std::string sep = "\xFF";
  return {
      R"({"digest":")" + digest + R"(","httpStatus":200,"issue":"2026-12-15","uploadedAt":1799999900})",
      "{\n  \"digest\": \"" + digest + "\",\n  \"httpStatus\": 200,\n  \"issue\": \"other\",\n  \"uploadedAt\": 1\n}" +
          sep + R"({"attemptedAt":1799999999})",
      R"({"issue":"2026-12-15","uploadedAt":"1799999999"})" + sep + R"({"attemptedAt":-5})",
      R"({"uploadedAt":1.5e9})" + sep + R"({"attemptedAt":18446744073709551615})",
      R"([1,2,{"uploadedAt":3}])" + sep + "not json",
      sep + R"({"attemptedAt":1799999800.0})",
      R"({"issue":"x\u00e9\ud83d\ude00","digest":null})",
  };
}

// Target names are the fuzz target file names; an unknown name gives no seeds, which main reports
// with exit code 1.
std::vector<std::string> seeds_for(const std::string& target) {
  if (target == "fuzz_validate_pdf") return pdf_seeds();
  if (target == "fuzz_validate_png") return png_seeds();
  if (target == "fuzz_parse_url") return url_seeds();
  if (target == "fuzz_prior") return prior_seeds();
  if (target == "fuzz_webhook") return webhook_seeds();
  if (target == "fuzz_manifest") return manifest_seeds();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count exits with 2, apart from the 1 for an unknown target.
  if (argc != 3) {
    std::cerr << "usage: quillo-fuzz-seeds TARGET FOLDER\n";
    return 2;
  }
  auto seeds = seeds_for(argv[1]);
  if (seeds.empty()) {
    std::cerr << "no seeds for " << argv[1] << "\n";
    return 1;
  }
  // This overload throws if the folder cannot be made.
  fs::create_directories(argv[2]);
  int n = 0;
  for (const auto& seed : seeds) {
    char name[32];
    // Four-digit, zero-padded names, seed-0000 upward, sort in creation order.
    std::snprintf(name, sizeof name, "seed-%04d", n++);
    // Binary mode writes the 0xFF and NUL bytes unchanged, and an existing seed of the same name
    // is overwritten.
    std::ofstream(fs::path(argv[2]) / name, std::ios::binary) << seed;
  }
  std::cout << n << " seeds for " << argv[1] << "\n";
  return 0;
}
