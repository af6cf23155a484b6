#pragma once
// Checks that a PDF is a newspaper issue: 1 to 4 pages, each US Letter portrait by its media box.
// The parse runs in a separate program, quillo-pdf-check, inside a sandbox with bounded memory
// and CPU time and no access to files or the network; this process never parses a PDF.

#include "unique_fd.hpp"

#include <chrono>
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

// A PDF whose check passed the sandbox's memory or time bound: refused as such, never as a
// damaged file.
inline constexpr std::string_view pdf_too_complex_message =
    "The issue's PDF is too complex to check safely; it was not stored or printed.";

// Wall-clock bound on one check, beyond the checker's own CPU-time bound.
inline constexpr std::chrono::seconds pdf_check_time_limit{20};

// Returns the page count (1 to 4), or the message that explains why the bytes are not an
// issue: the checker's own (the document reader's message starts with `name` when one is
// given, the file the bytes came from), pdf_too_complex_message when the check passed a bound,
// or a message naming the checker when it is missing or failed. Writes no file; the checker
// reads a sealed in-memory copy of the bytes.
std::expected<std::uint64_t, std::string> validate_pdf(std::string_view bytes, const std::string& name = "");

// The same for a sealed in-memory file (sealed_copy, sealed_file_copy) the checker reads.
std::expected<std::uint64_t, std::string> validate_sealed_pdf(const UniqueFd& sealed, const std::string& name = "");

}  // namespace quillo
