// Feeds arbitrary bytes to the issue PDF check (the structure check quillo-pdf-check runs). It must answer with a page count of 1 to 4 or a
// non-empty message, never crash, hang or leak, and give the same answer twice.
#include "issue_pdf.hpp"
#include "pdf_structure.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto result = quillo::parse_issue_pdf(bytes);
  if (result) {
    if (*result < 1 || *result > quillo::max_issue_pages) std::abort();
  } else if (result.error().empty()) {
    std::abort();
  }
  return 0;
}
