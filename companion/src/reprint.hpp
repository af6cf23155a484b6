#pragma once
// Printing an issue once more because a person asked for it (the printer jammed, ran out of
// toner or ate the page after lp had accepted the job). print and watch never print an issue
// that has a receipt; only this command does, from the issue's stored copy, checked again.
// It takes the pending-print marker as print does, so it never runs beside a print or another
// reprint, and it adds each job to the issue's receipt under "reprints", which print does not
// read.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillo {

inline constexpr std::string_view reprint_usage = "Name the issue to print again with --issue ID";
// The state of the marker while a reprint holds it.
inline constexpr std::string_view reprint_marker_state = "reprinting";

// "The stored copy of {issue} is gone; it can be printed again once the service offers it."
std::string stored_copy_gone(const std::string& issue);

// Prints the stored "{issue}.pdf" of a printed issue once more on `printer` (the first
// `page_limit` pages) and records the job in printed/{issue}.json. Writes one line.
std::expected<void, std::string> reprint(const std::string& printer, const std::string& issue,
                                         std::uint64_t page_limit);

}  // namespace quillo
