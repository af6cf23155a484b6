// Writes the benchmark's front page: a three-page newspaper-like issue whose pages are dense
// text columns around a photo-sized picture. Usage: render_page OUT.pdf [BYTES]
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "tools/sample_issue.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: render_page OUT.pdf [BYTES]\n";
    return 2;
  }
  quillo::tools::SampleIssue options;
  options.issue = "bench";
  options.pages = 3;
  options.target_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3'000'000;
  const std::string pdf = quillo::tools::sample_issue_pdf(options);
  std::ofstream(argv[1], std::ios::binary) << pdf;
  return 0;
}
