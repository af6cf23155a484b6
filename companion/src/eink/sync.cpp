#include "eink/sync.hpp"

namespace quillo::eink {

std::expected<nlohmann::json, std::string> sync(const std::string&, const std::string&, std::uint32_t, std::uint32_t,
                                                const std::string&) {
  return std::unexpected(std::string("sync is not available in this build yet"));
}

}  // namespace quillo::eink
