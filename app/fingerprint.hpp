#pragma once
// Identity of the installed build. The installed layout is a prefix P holding bin/QuilloBar,
// libexec/quillo/quillo-print and share/quillo/ (assets and the bundle manifest); the build
// tree's stage folder has the same shape.

#include <filesystem>
#include <string>

namespace quillo {

// P: two levels above the running executable (/proc/self/exe).
std::filesystem::path bundlePrefix();

// P/share/quillo, where the image assets and the bundle manifest live.
std::filesystem::path bundleResources();

// SHA-256, as 64 lower-case hex digits, over P/bin/QuilloBar immediately followed by
// P/share/quillo/bundle-manifest; a file that cannot be read counts as no bytes.
std::string buildFingerprint(const std::filesystem::path& prefix);
std::string buildFingerprint();

}  // namespace quillo
