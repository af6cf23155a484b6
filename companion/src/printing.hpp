#pragma once
// Printer listing, the printer-name rule and the print-once routine.

#include "common/records.hpp"
#include "current_issue.hpp"
#include "marker.hpp"
#include "unique_fd.hpp"

#include <nlohmann/json.hpp>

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
// One receipt per printed issue, printed/{issue}.json, beside the copy kept for a reprint,
// printed/{issue}.pdf (see common/records.hpp).
inline constexpr std::string_view printed_dir = records::printed_dir;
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
// `note`: something recorded on the way that a person should hear of once (a reprint that was
// interrupted, recorded against its issue).
enum class PrintReport { disabled, no_issue, already_printed, ready, printed, note };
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
// Quillo's own copy of the bytes given to lp for `issue`: printed/{issue}.pdf, named as the receipt.
std::string issue_copy_path(const std::string& dir, const std::string& issue);

// The page range of a job printing the first `page_limit` of `pages` pages: "1-{last}".
std::string page_range(std::uint64_t page_limit, std::uint64_t pages);

// True when `issue` has its receipt in the state directory `dir` (or "last-printed.json", kept
// by earlier versions, names it).
std::expected<bool, std::string> issue_printed(const std::string& dir, const std::string& issue);

// What a run says when it meets the pending-print marker.
std::string marker_message(MarkerFound found);

// The pending-print marker as a run finds it before it asks the service for anything.
struct PrintHold {
  MarkerFound found;
  nlohmann::json record;  // what the marker says; null when it is no readable JSON object
};
// The marker in the state directory `dir`, if one stands. A reprint that a killed run left
// behind is no hold: its issue has its receipt, so it is recorded there (failedReprints) and
// the marker goes; `note` then gets a line saying so.
std::expected<std::optional<PrintHold>, std::string> find_print_hold(const std::string& dir, std::string* note = nullptr);
// The failure of a run held by `hold`: the refusal when the marker records one, else the
// uncertain-result or in-progress message.
std::string hold_message(const PrintHold& hold);
// "The printer refused {issue}; nothing was queued." and lp's reason when it gave one.
std::string refused_message(const std::string& issue, const std::string& diagnosis);

// Before there were per-issue receipts, "last-printed.json" alone named the issue printed last;
// that issue gets its own receipt (a copy of the shared one) when it has none yet.
std::expected<void, std::string> keep_upgraded_receipt(const std::string& dir);

// `bytes` in an unnamed file in memory, sealed so that nobody (lp included) can change it.
std::expected<UniqueFd, std::string> sealed_copy(std::string_view bytes);

// How a submission ended without a job known to be queued.
struct LpFailure {
  // refused: lp answered that it took no job; uncertain: no answer (see records::cause_*);
  // not_started: lp could not be started, so nothing was sent.
  enum class Kind { refused, uncertain, not_started };
  Kind kind = Kind::uncertain;
  std::string cause;      // uncertain: records::cause_timed_out, cause_killed or cause_no_answer
  std::string diagnosis;  // refused: lp's standard error without its "lp: " lead, redacted;
                          // not_started: the operating system's error text
};

// Submits one job of the sealed copy `sealed` (see lp_arguments) and waits at most
// lp_time_limit: lp's standard output, trimmed, or how it failed.
std::expected<std::string, LpFailure> run_lp(const std::string& printer, std::uint64_t page_limit,
                                             std::uint64_t pages, const std::string& issue, int sealed);

// `marker` (the record of a print marker) with what `failure` makes known: "outcome" and its
// "cause" or "diagnosis".
nlohmann::json with_outcome(nlohmann::json marker, const LpFailure& failure);

// The message of a submission of `issue` that failed as `failure` says.
std::string submission_message(const std::string& issue, const LpFailure& failure);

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
