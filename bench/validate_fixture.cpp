// Writes the fixtures that bench/validate.sh times: the newspaper-like sample issue (for
// `quillo-print validate` against pdfinfo) and its front page rendered by the display renderer
// as a TRMNL X frame (for `quillo-print validate-image` against pngcheck).
//   validate_fixture ISSUE.pdf FRAME.png [TARGET_BYTES]
#include "kit/display_renderer.hpp"
#include "tools/sample_issue.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: validate_fixture ISSUE.pdf FRAME.png [TARGET_BYTES]\n";
    return 2;
  }
  quillo::tools::SampleIssue issue;
  issue.issue = "bench-4-pages";
  issue.pages = 4;
  if (argc > 3) issue.target_bytes = std::strtoull(argv[3], nullptr, 10);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << quillo::tools::sample_issue_pdf(issue);
  out.close();
  if (!out) {
    std::cerr << "validate_fixture: cannot write " << argv[1] << "\n";
    return 1;
  }
  auto frame = quillo::DisplayRenderer::render(argv[1], argv[2], quillo::DisplayModel::x);
  if (!frame) {
    std::cerr << "validate_fixture: " << frame.error().errorDescription() << "\n";
    return 1;
  }
  return 0;
}
