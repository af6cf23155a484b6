#pragma once
// Runs one child program to completion and returns its exit status with everything it wrote.

#include <QHash>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace quillo {

struct CommandResult {
  // The child's exit status; 128 + the signal number when a signal ended it; 1 when it could
  // not be started.
  std::int32_t exitStatus = 1;
  // Standard output and standard error as written, interleaved (one pipe serves both), decoded
  // as UTF-8; empty when the bytes are not valid UTF-8. When the child could not be started:
  // the reason, e.g. "Could not run quillo-print: No such file or directory".
  QString output;
};

// Starts `executable` (an absolute path) with `arguments` as separate words, no shell. Given an
// environment map, the child gets the application's whole environment with those variables set
// over it; without one it inherits the environment unchanged. Standard input is inherited.
// Blocks until the child has exited (no time limit) and never throws; safe on any thread.
CommandResult command(const QString& executable, const QStringList& arguments,
                      const std::optional<QHash<QString, QString>>& environment = std::nullopt);

}  // namespace quillo
