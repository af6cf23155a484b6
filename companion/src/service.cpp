#include "service.hpp"

namespace quillo {

std::expected<nlohmann::json, std::string> download(const std::string&, const std::string&, std::uint64_t) {
  return std::unexpected(std::string("download is not available in this build yet"));
}

}  // namespace quillo
