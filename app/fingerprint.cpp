#include "fingerprint.hpp"

#include <QFile>

#include "bundle_paths.hpp"
#include "common/sha256.hpp"

namespace quillo {

std::string buildFingerprint(const std::filesystem::path& prefix) {
  if (prefix.empty()) return sha256_hex("");
  // Read in pieces: a build's executable may be tens of megabytes, and this runs at every launch
  // before the event loop does anything else.
  return files_sha256_hex({prefix / "bin" / "QuilloBar", prefix / "share" / "quillo" / "bundle-manifest"});
}

std::string buildFingerprint() { return buildFingerprint(QFile::encodeName(bundle::prefix()).toStdString()); }

}  // namespace quillo
