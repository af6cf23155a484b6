#pragma once
// Checks that a PDF is a newspaper issue: 1 to 4 pages, each US Letter portrait by its media box.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillo {

// Most pages an issue may have.
inline constexpr std::uint64_t max_issue_pages = 4;

// Largest issue file read from disk, far above any real issue.
inline constexpr std::size_t max_issue_pdf_bytes = std::size_t{256} << 20;
inline constexpr std::string_view issue_pdf_size_message = "PDF file must be no larger than 256 MB";

// What a run that ran out of memory (or into its address-space limit) ends with.
inline constexpr std::string_view not_enough_memory_message = "Not enough memory to finish";

// Loads the PDF from memory and returns its page count (1 to 4), or the message that explains
// why it is not an issue. Damaged files are not repaired; they fail with the reader's message,
// which starts with `name` when one is given (the file the bytes came from).
// A root page-tree node whose /Count differs from the pages found fails with
// "PDF page tree has a wrong page count".
// Touches no file and writes nothing to standard error.
std::expected<std::uint64_t, std::string> validate_pdf(std::string_view bytes, const std::string& name = "");

}  // namespace quillo
