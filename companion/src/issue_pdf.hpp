#pragma once
// Checks that a PDF is a newspaper issue: 1 to 4 pages, each US Letter portrait by its media box.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillo {

// Most pages an issue may have.
inline constexpr std::uint64_t max_issue_pages = 4;

// Loads the PDF from memory and returns its page count (1 to 4), or the message that explains
// why it is not an issue. Damaged files are not repaired; they fail with the reader's message.
// Touches no file and writes nothing to standard error.
std::expected<std::uint64_t, std::string> validate_pdf(std::string_view bytes);

}  // namespace quillo
