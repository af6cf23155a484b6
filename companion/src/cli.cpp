#include "cli.hpp"

namespace quillo {

std::expected<void, std::string> run(const std::vector<std::string>&) {
  return std::unexpected(std::string("Unknown command; use help"));
}

}  // namespace quillo
