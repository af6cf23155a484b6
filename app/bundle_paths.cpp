#include "bundle_paths.hpp"

#include <QDir>
#include <QFileInfo>

namespace quillo::bundle {

QString prefix() {
  // The symbolic link names the executable's real path, so a moved bundle is followed.
  const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
  if (executable.isEmpty()) return {};
  return QDir::cleanPath(executable + QStringLiteral("/../.."));
}

QString companion(const QString& prefix) { return prefix + QStringLiteral("/libexec/quillo/quillo-print"); }

QString renderer(const QString& prefix) { return prefix + QStringLiteral("/libexec/quillo/quillo-render"); }

QString resources(const QString& prefix) { return prefix + QStringLiteral("/share/quillo"); }

}  // namespace quillo::bundle
