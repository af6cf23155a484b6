#pragma once
// Printing an issue once more because a person asked for it (the printer jammed, ran out of
// toner or ate the page after lp had accepted the job). print and watch never print an issue
// that has a receipt; only this command does, from Quillo's own copy of the bytes that were
// printed (printed/{issue}.pdf), checked against the receipt's digest, with the receipt's page
// range. It takes the pending-print marker as print does, so it never runs beside a print or
// another reprint, and it adds each job to the issue's receipt under "reprints" (or, when no job
// came of it, under "failedReprints"), which print does not read.

#include <nlohmann/json.hpp>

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
// "The stored copy of {issue} is not the edition that was printed; …"
std::string stored_copy_changed(const std::string& issue);

// Prints the kept copy of a printed issue once more on `printer` and records the job in
// printed/{issue}.json. The pages are the receipt's range; `page_limit` applies when
// `limit_given` (an explicit --max-pages) or when the receipt has no range. Writes one line.
std::expected<void, std::string> reprint(const std::string& printer, const std::string& issue,
                                         std::uint64_t page_limit, bool limit_given);

// Adds to the receipt of `issue` in the state directory `dir` a reprint that ended without a
// job, as the reprint's marker record `marker` says ("outcome" with its "cause" or "diagnosis";
// none recorded means uncertain); `started` dates it when the record does not.
std::expected<void, std::string> record_failed_reprint(const std::string& dir, const std::string& issue,
                                                       const nlohmann::json& marker, std::uint64_t started);

}  // namespace quillo
