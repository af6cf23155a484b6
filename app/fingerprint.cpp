#include "fingerprint.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/sha256.hpp"

namespace quillo {
namespace {

std::string read_or_empty(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return bytes;
}

}  // namespace

std::filesystem::path bundlePrefix() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path();
}

std::filesystem::path bundleResources() { return bundlePrefix() / "share" / "quillo"; }

std::string buildFingerprint(const std::filesystem::path& prefix) {
  return sha256_hex(read_or_empty(prefix / "bin" / "QuilloBar") +
                    read_or_empty(prefix / "share" / "quillo" / "bundle-manifest"));
}

std::string buildFingerprint() { return buildFingerprint(bundlePrefix()); }

}  // namespace quillo
