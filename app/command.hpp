#pragma once
// Runs one child program to completion and returns its exit status with everything it wrote.

#include <QHash>
#include <QString>
#include <QStringList>
#include <chrono>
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
  // The run was ended for taking longer than its time limit.
  bool timedOut = false;
  // The child could not be started; `output` says why.
  bool notStarted = false;
};

// Starts `executable` (an absolute path) with `arguments` as separate words, no shell. Given an
// environment map, the child gets the application's whole environment with those variables set
// over it; without one it inherits the environment unchanged. Standard input is inherited.
// Blocks until the child has exited and never throws; safe on any thread.
// With a time limit, a child still running when it is up gets SIGTERM (so that a print in lp
// still stores its receipt) and, when it has not ended within the grace after that (the limit
// itself, at most 30 s), SIGKILL; the result is then marked timedOut. The output collected so far
// is kept; descendants that still hold the output open are not waited for.
CommandResult command(const QString& executable, const QStringList& arguments,
                      const std::optional<QHash<QString, QString>>& environment = std::nullopt,
                      std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace quillo
