#include "printing.hpp"

namespace quillo {

std::expected<void, std::string> printers() {
  return std::unexpected(std::string("printers is not available in this build yet"));
}

std::expected<std::string, std::string> printer_name(const std::vector<std::string>&) {
  return std::unexpected(std::string("print is not available in this build yet"));
}

std::expected<void, std::string> one(const std::string&, const std::string&, bool, const std::optional<std::string>&,
                                     std::uint64_t, const std::optional<Expectation>&) {
  return std::unexpected(std::string("check and print are not available in this build yet"));
}

}  // namespace quillo
