/*
 * Both functions build the same path, state/feeds_dir/feed_dir_name(origin, key). feed_dir_path
 * derives the state directory from HOME and touches nothing on disk, while feed_dir takes it from
 * state_dir() and creates the directory private.
 */
#include "feed_dir.hpp"

#include "common/state_layout.hpp"
#include "state.hpp"

#include <filesystem>

namespace quillo {
namespace {

// The feed directory inside the state directory `state`.
std::string feed_in(const std::string& state, std::string_view origin, std::string_view key) {
  return (std::filesystem::path(state) / state_layout::feeds_dir / state_layout::feed_dir_name(origin, key)).string();
}

}  // namespace

std::expected<std::string, std::string> feed_dir_path(std::string_view origin, std::string_view key) {
  auto home = env_var("HOME");
  if (!home) return std::unexpected(home.error());
  // The same place as state_dir() names.
  const std::string state = (std::filesystem::path(*home) / state_layout::state_dir).string();
  return feed_in(state, origin, key);
}

std::expected<std::string, std::string> feed_dir(std::string_view origin, std::string_view key) {
  auto state = state_dir();
  if (!state) return std::unexpected(state.error());
  const std::string dir = feed_in(*state, origin, key);
  // A failure here is returned as it is, so a caller never gets back the path of a directory that
  // was not made.
  if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

}  // namespace quillo
