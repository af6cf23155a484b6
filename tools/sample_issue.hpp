#pragma once
// A newspaper-like sample issue: US Letter portrait pages with a masthead, a headline,
// text columns and a photo box (a made-up photograph on the front page, a grey box on the
// others), drawn with cairo's PDF surface. Used by the demo
// service, the tests and the benches.

#include <cstddef>
#include <string>

namespace quillo::tools {

struct SampleIssue {
  std::string issue = "demo";   // printed in the masthead line
  unsigned pages = 4;           // any count; real issues have 1 to 4
  double width = 612;           // page size in points
  double height = 792;
  // Approximate size of the file: when larger than the drawn pages, every page gets a
  // noise picture in its photo box that brings the file up to about this many bytes.
  std::size_t target_bytes = 0;
  unsigned seed = 1;            // the noise pictures follow from it
};

// The PDF file's bytes, the same for the same options. Throws std::runtime_error when cairo fails.
std::string sample_issue_pdf(const SampleIssue& options = {});

}  // namespace quillo::tools
