#pragma once
// The structural check of an issue PDF, done in this process with qpdf: 1 to 4 pages, each US
// Letter portrait by its media box. Only quillo-pdf-check runs it on untrusted bytes, inside its
// sandbox; the companion asks that program (issue_pdf.hpp).

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

namespace quillo {

// A file that fails where qpdf refused to parse an object nested too deeply.
inline constexpr std::string_view nested_too_deeply_message = "PDF objects are nested too deeply";

// Loads the PDF and returns its page count (1 to 4), or the message that explains why it is
// not an issue. Damaged files are not repaired; they fail with the reader's message, which
// starts with `name` when one is given (the file the bytes came from). A root page-tree node
// whose /Count differs from the pages found fails with "PDF page tree has a wrong page count";
// one that fails after qpdf dropped an object nested too deeply, with nested_too_deeply_message.
// Touches no other file and writes nothing to standard error.
std::expected<std::uint64_t, std::string> parse_issue_pdf(std::string_view bytes, const std::string& name = "");

// The same for the PDF read from `file` (left open), which qpdf reads as it needs it rather
// than whole.
std::expected<std::uint64_t, std::string> parse_issue_pdf_file(std::FILE* file, const std::string& name = "");

}  // namespace quillo
