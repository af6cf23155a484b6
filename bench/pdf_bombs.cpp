// Writes the hostile PDF files that bench/pdf_bombs.sh gives to `quillo-print validate`, and a
// real-sized issue beside them:
//   kids-packed-500k.pdf  one page listed 500,000 times in /Kids, in a compressed object stream
//   kids-packed-1m.pdf    the same, 1,000,000 times
//   kids-plain-200k.pdf   200,000 times, as plain text
//   xref-1g.pdf           a cross-reference stream that inflates to 1 GB
//   catalog-array-5m.pdf  a catalog, packed in an object stream, holding 5,000,000 zeros
//   catalog-array-30m.pdf the same with 30,000,000 zeros
//   kids-2m.pdf           one page listed 2,000,000 times in /Kids, packed
//   kids-10m.pdf          the same, 10,000,000 times
//   nested-arrays-1m.pdf  a catalog holding 1,000,000 arrays nested in one another
//   issue-5mb.pdf         the 4-page sample issue at about 5 MB
//   pdf_bombs DIR
#include "tests/support/pdf_builder.hpp"
#include "tools/sample_issue.hpp"

#include <fstream>
#include <iostream>
#include <string>

namespace {

bool write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pdf_bombs DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  quillo::tools::SampleIssue issue;
  issue.issue = "bench-5mb";
  issue.pages = 4;
  issue.target_bytes = 5'000'000;
  const bool ok = write(dir + "/kids-packed-500k.pdf", quillo::test::repeated_kids_pdf(500'000, true)) &&
                  write(dir + "/kids-packed-1m.pdf", quillo::test::repeated_kids_pdf(1'000'000, true)) &&
                  write(dir + "/kids-plain-200k.pdf", quillo::test::repeated_kids_pdf(200'000, false)) &&
                  write(dir + "/xref-1g.pdf", quillo::test::xref_bomb_pdf(std::size_t{1} << 30)) &&
                  write(dir + "/catalog-array-5m.pdf", quillo::test::catalog_array_pdf(5'000'000)) &&
                  write(dir + "/catalog-array-30m.pdf", quillo::test::catalog_array_pdf(30'000'000)) &&
                  write(dir + "/kids-2m.pdf", quillo::test::repeated_kids_pdf(2'000'000, true)) &&
                  write(dir + "/kids-10m.pdf", quillo::test::repeated_kids_pdf(10'000'000, true)) &&
                  write(dir + "/nested-arrays-1m.pdf", quillo::test::nested_arrays_pdf(1'000'000)) &&
                  write(dir + "/issue-5mb.pdf", quillo::tools::sample_issue_pdf(issue));
  if (!ok) {
    std::cerr << "pdf_bombs: cannot write into " << dir << "\n";
    return 1;
  }
  return 0;
}
