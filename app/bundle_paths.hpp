#pragma once
// The installed layout ("bundle"): the install prefix P holds P/bin/QuilloBar (a launcher),
// P/libexec/quillo/QuilloBar (the tray application), P/libexec/quillo/quillo-print and
// P/share/quillo/. The build tree mirrors it under stage/.

#include <QString>

namespace quillo::bundle {

// P, from the running executable (/proc/self/exe) in P/bin or P/libexec/quillo. Empty when the
// executable's path cannot be read.
QString prefix();

// P/libexec/quillo/quillo-print
QString companion(const QString& prefix);

// P/libexec/quillo/quillo-render, which draws display frames in a sandbox
QString renderer(const QString& prefix);

// P/share/quillo
QString resources(const QString& prefix);

}  // namespace quillo::bundle
