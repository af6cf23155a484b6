#pragma once
// Printer listing, the printer-name rule and the print-once routine.

#include "sealed_file.hpp"
#include "current_issue.hpp"
#include "marker.hpp"
#include "unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

inline constexpr std::string_view receipt_file = "last-printed.json";
// One receipt per printed issue: printed/{issue}.json.
inline constexpr std::string_view printed_dir = "printed";
inline constexpr std::size_t max_receipt_name = 160;
// A hung print system must not hold the marker for ever.
inline constexpr std::chrono::seconds lp_time_limit{300};

inline constexpr std::string_view uncertain_print_message =
    "A previous print job has an uncertain result. Check the printer queue and pending-print.json before "
    "retrying.";
inline constexpr std::string_view in_progress_print_message =
    "Another print run is in progress. Try again when it has finished.";

// What the lines of check and print say. By default each is written to standard output as it
// comes; watch installs its own reporter to give them journal priorities and to leave out
// repeats.
enum class PrintReport { disabled, no_issue, already_printed, ready, printed };
using PrintReporter = void (*)(PrintReport kind, std::string_view line);
// Replaces the reporter; nullptr restores the default.
void set_print_reporter(PrintReporter report);

// Copies the print system's printer listing to standard output.
std::expected<void, std::string> printers();

// The value of --printer, checked against the printer-name rule.
std::expected<std::string, std::string> printer_name(const std::vector<std::string>& args);

// The arguments of lp for one job; a page range only when the limit is below the page count;
// then "-t" and the job's title (the issue, not the name of the file); last the PDF's path.
std::vector<std::string> lp_arguments(const std::string& printer, std::uint64_t page_limit, std::uint64_t pages,
                                      const std::string& title, std::string_view pdf);

// The issue's own receipt: printed/{issue}.json in the state directory `dir` (an identifier
// longer than 160 bytes is replaced by its SHA-256).
std::string issue_receipt_path(const std::string& dir, const std::string& issue);

// What a run says when it meets the pending-print marker.
std::string marker_message(MarkerFound found);

// Before there were per-issue receipts, "last-printed.json" alone named the issue printed last;
// that issue gets its own receipt (a copy of the shared one) when it has none yet.
std::expected<void, std::string> keep_upgraded_receipt(const std::string& dir);

// sealed_copy (sealed_file.hpp): the bytes lp reads, sealed so that nobody can change them.

// Submits one job of the sealed copy `sealed` (see lp_arguments) and waits at most
// lp_time_limit: lp's standard output, trimmed, or the message of its failure.
std::expected<std::string, std::string> run_lp(const std::string& printer, std::uint64_t page_limit,
                                              std::uint64_t pages, const std::string& issue, int sealed);

// "Ready: {issue}, {sheets}{note}. PDF: {path}" without the line feed.
std::string ready_line(const std::string& issue, std::uint64_t pages, std::uint64_t page_limit,
                       const std::string& pdf);

// Fetches the current issue and keeps its checked PDF as "{issue}.pdf" in the state
// directory; status lines go to standard output.
std::expected<void, std::string> check_issue(const std::string& base_url, const std::string& key,
                                             std::uint64_t page_limit);

// The same, then prints the issue once on `printer` unless it was printed before; with an
// expectation, only that issue with that PDF.
std::expected<void, std::string> print_issue(const std::string& base_url, const std::string& key,
                                             const std::string& printer, std::uint64_t page_limit,
                                             const std::optional<Expectation>& expectation);

}  // namespace quillo
