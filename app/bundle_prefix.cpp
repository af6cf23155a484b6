/*
 * Finds the install prefix P from the resolved path of the running executable by stripping either
 * libexec/quillo or one parent folder, and builds the application and renderer paths under P.
 */
#include "bundle_prefix.hpp"

#include <system_error>

namespace quillo::bundle {

std::filesystem::path prefixOf(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  // /opt/q/libexec/quillo/QuilloBar gives /opt/q, and /opt/q/bin/QuilloBar gives /opt/q; any other
  // folder also loses just one level.
  if (folder.filename() == "quillo" && folder.parent_path().filename() == "libexec") {
    return folder.parent_path().parent_path();
  }
  return folder.parent_path();
}

std::filesystem::path executablePrefix() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return {};
  // Normalizing removes "." and ".." components before the folder names are compared.
  return prefixOf(executable.lexically_normal());
}

std::filesystem::path application(const std::filesystem::path& prefix) {
  return prefix / "libexec" / "quillo" / "QuilloBar";
}

std::filesystem::path rendererPath(const std::filesystem::path& prefix) {
  return prefix / "libexec" / "quillo" / "quillo-render";
}

}  // namespace quillo::bundle
