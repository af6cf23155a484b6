/*
 * Derives the companion, renderer and resource paths by appending fixed suffixes to the prefix P;
 * prefix() turns the filesystem prefix into a QString with the local file-name encoding.
 */
#include "bundle_paths.hpp"

#include <QFile>

#include "bundle_prefix.hpp"

namespace quillo::bundle {

QString prefix() { return QFile::decodeName(executablePrefix().c_str()); }

QString companion(const QString& prefix) { return prefix + QStringLiteral("/libexec/quillo/quillo-print"); }

QString renderer(const QString& prefix) { return prefix + QStringLiteral("/libexec/quillo/quillo-render"); }

QString resources(const QString& prefix) { return prefix + QStringLiteral("/share/quillo"); }

}  // namespace quillo::bundle
