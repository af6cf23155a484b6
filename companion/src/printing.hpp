#pragma once
// Printer listing, the printer-name rule and the print-once routine.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

inline constexpr std::string_view lp_program = "/usr/bin/lp";
inline constexpr std::string_view lpstat_program = "/usr/bin/lpstat";
inline constexpr std::string_view receipt_file = "last-printed.json";
inline constexpr std::string_view marker_file = "pending-print.json";

inline constexpr std::string_view uncertain_print_message =
    "A previous print job has an uncertain result. Check the printer queue and pending-print.json before "
    "retrying.";

struct Expectation {
  std::string issue;
  std::string sha256;
};

// Copies the print system's printer listing to standard output.
std::expected<void, std::string> printers();

// The value of --printer, checked against the printer-name rule.
std::expected<std::string, std::string> printer_name(const std::vector<std::string>& args);

// The arguments of lp for one job; a page range only when the limit is below the page count.
std::vector<std::string> lp_arguments(const std::string& printer, std::uint64_t page_limit, std::uint64_t pages,
                                      const std::string& pdf);

// "Ready: {issue}, {sheets}{note}. PDF: {path}" without the line feed.
std::string ready_line(const std::string& issue, std::uint64_t pages, std::uint64_t page_limit,
                       const std::string& pdf);

// One check or print cycle; status lines go to standard output.
std::expected<void, std::string> one(const std::string& base_url, const std::string& key, bool print,
                                     const std::optional<std::string>& printer, std::uint64_t page_limit,
                                     const std::optional<Expectation>& expectation);

}  // namespace quillo
