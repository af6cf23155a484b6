#pragma once
// Whole-file reads of what the companion leaves on disk, bounded by the caller.

#include <optional>

#include <QByteArray>
#include <QString>

namespace quillo {

// Largest state record (receipt, marker, last-synced record) read: they are a few hundred bytes.
inline constexpr qint64 stateRecordLimit = qint64{1} << 20;
// Largest issue copy read, as the companion bounds the issues it stores.
inline constexpr qint64 issueCopyLimit = qint64{256} << 20;

// The bytes of the regular file at `path` when it holds at most `limit` bytes; nothing for
// anything else (missing, not a regular file, larger, unreadable).
std::optional<QByteArray> readBounded(const QString& path, qint64 limit);

}  // namespace quillo
