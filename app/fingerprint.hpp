#pragma once
// Identity of the installed build. The installed layout is a prefix P holding bin/QuilloBar,
// libexec/quillo/quillo-print and share/quillo/ (assets and the bundle manifest); the build
// tree's stage folder has the same shape.

#include <filesystem>
#include <string>

namespace quillo {

// SHA-256, as 64 lower-case hex digits, over P/bin/QuilloBar immediately followed by
// P/share/quillo/bundle-manifest; a file that cannot be read counts as no bytes (and so do both
// when P is unknown).
std::string buildFingerprint(const std::filesystem::path& prefix);
// The fingerprint of the running build (P from bundle::prefix()).
std::string buildFingerprint();

}  // namespace quillo
