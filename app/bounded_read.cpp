#include "bounded_read.hpp"

#include <QFile>
#include <QFileInfo>

namespace quillo {

std::optional<QByteArray> readBounded(const QString& path, qint64 limit) {
  // Only plain files: opening a pipe left in their place would wait for a writer.
  if (!QFileInfo(path).isFile()) return std::nullopt;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > limit) return std::nullopt;
  QByteArray bytes = file.read(limit + 1);
  if (file.error() != QFileDevice::NoError || bytes.size() > limit) return std::nullopt;
  return bytes;
}

}  // namespace quillo
