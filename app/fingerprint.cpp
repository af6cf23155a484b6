#include "fingerprint.hpp"

#include <fstream>
#include <iterator>

#include <QFile>

#include "bundle_paths.hpp"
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

std::string buildFingerprint(const std::filesystem::path& prefix) {
  if (prefix.empty()) return sha256_hex("");
  return sha256_hex(read_or_empty(prefix / "bin" / "QuilloBar") +
                    read_or_empty(prefix / "share" / "quillo" / "bundle-manifest"));
}

std::string buildFingerprint() { return buildFingerprint(QFile::encodeName(bundle::prefix()).toStdString()); }

}  // namespace quillo
