/*
 * Finds the running executable through /proc and builds paths beside it.
 */
#include "own_program.hpp"

#include <unistd.h>

#include <string_view>

namespace quillo {

std::optional<std::string> own_program_path() {
  std::string path(4096, '\0');
  const ssize_t size = ::readlink("/proc/self/exe", path.data(), path.size());
  // A link that fills the whole 4096-byte buffer may have been cut short, so it counts as unknown.
  if (size <= 0 || static_cast<std::size_t>(size) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(size));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::optional<std::string> sibling_program(std::string_view name) {
  auto own = own_program_path();
  if (!own) return std::nullopt;
  const std::size_t slash = own->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // The slash is kept: "/opt/q/quillo-print" with "x" gives "/opt/q/x".
  return own->substr(0, slash + 1) + std::string(name);
}

}  // namespace quillo
