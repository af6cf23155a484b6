#include "feed_dir.hpp"

#include "common/state_layout.hpp"
#include "eink/connection.hpp"
#include "state.hpp"

#include <filesystem>

namespace quillo {
namespace {

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::expected<std::string, std::string> feed_dir_path(std::string_view origin, std::string_view key) {
  auto home = env_var("HOME");
  if (!home) return std::unexpected(home.error());
  // The same place as state_dir() names.
  const std::string state = (std::filesystem::path(*home) / state_layout::state_dir).string();
  return join(join(state, state_layout::feeds_dir), state_layout::feed_dir_name(origin, key));
}

std::expected<std::string, std::string> feed_dir(std::string_view origin, std::string_view key) {
  auto state = state_dir();
  if (!state) return std::unexpected(state.error());
  const std::string dir = join(join(*state, state_layout::feeds_dir), state_layout::feed_dir_name(origin, key));
  if (auto made = eink::make_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

}  // namespace quillo
