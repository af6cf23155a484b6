#pragma once
// Where the installed bundle is, found from the running executable without Qt: both QuilloBar
// programs use it, P/bin/QuilloBar (the launcher) and P/libexec/quillo/QuilloBar (the
// application it starts).

#include <filesystem>

namespace quillo::bundle {

// P for an executable at P/bin/NAME or P/libexec/quillo/NAME.
std::filesystem::path prefixOf(const std::filesystem::path& executable);

// P for the running executable (/proc/self/exe, links resolved, so a moved bundle is followed).
// Empty when the executable's path cannot be read.
std::filesystem::path executablePrefix();

// P/libexec/quillo/QuilloBar: the tray application that P/bin/QuilloBar starts.
std::filesystem::path application(const std::filesystem::path& prefix);

// P/libexec/quillo/quillo-render
std::filesystem::path rendererPath(const std::filesystem::path& prefix);

}  // namespace quillo::bundle
