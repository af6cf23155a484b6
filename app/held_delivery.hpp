#pragma once
// Deliveries held by the companion's markers after an uncertain outcome: where each marker is,
// what it says, and the person's answer to it (given through the companion's "settle").
// A marker that a run holds locked is that run still working; any other marker is a hold.

#include <QDateTime>
#include <QString>
#include <optional>

namespace quillo::held_delivery {

enum class Kind { print, display };

// The marker that holds `kind` under `home`: .config/quillo/pending-print.json for printing;
// for the display, pending-sync.json in the connection directory of `webhook` (the SHA-256 of
// its normalised address), none when the address does not parse.
std::optional<QString> markerPath(Kind kind, const QString& home, const QString& webhook);

// The display connection directory of `webhook` under `home`; none when it does not parse.
std::optional<QString> displayDirectory(const QString& home, const QString& webhook);

// A marker left behind: what it says.
struct Hold {
  QString issue;      // empty when the marker does not say (or cannot be read)
  QDateTime started;  // the display marker's "startedAt", else the marker file's time
  QString printer;    // the print marker's queue name
};

// What is at `marker`.
struct Look {
  std::optional<Hold> hold;  // a marker left behind
  bool inProgress = false;   // a marker a run holds locked
};
Look look(const QString& marker);

// The answers a person gives to a hold, as the companion's "settle" takes them.
QString settleFlag(Kind kind, bool arrived);

}  // namespace quillo::held_delivery
