#pragma once
// Printer listing, the printer-name rule and the print-once routine.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quillo {

struct Expectation {
  std::string issue;
  std::string sha256;
};

// Copies the print system's printer listing to standard output.
std::expected<void, std::string> printers();

// The value of --printer, checked against the printer-name rule.
std::expected<std::string, std::string> printer_name(const std::vector<std::string>& args);

// One check or print cycle; status lines go to standard output.
std::expected<void, std::string> one(const std::string& base_url, const std::string& key, bool print,
                                     const std::optional<std::string>& printer, std::uint64_t page_limit,
                                     const std::optional<Expectation>& expectation);

}  // namespace quillo
