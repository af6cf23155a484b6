#pragma once
// Deliveries held by the companion's markers after an uncertain outcome, and resuming them
// once the user has checked: the marker's place and its removal.

#include <QString>
#include <optional>

#include "status_text.hpp"

namespace quillo::held_delivery {

// The marker that holds `kind` under `home`: .config/quillo/pending-print.json for printing;
// for the display, pending-sync.json in the connection directory of `webhook` (the SHA-256 of
// its normalised address), none when the address does not parse.
std::optional<QString> markerPath(status_text::Held kind, const QString& home, const QString& webhook);

struct RemoveOutcome {
  enum Kind { removed, in_use, failed } kind;
  QString reason;  // the operating system's message when failed
};

// Removes the marker unless a run still holds it locked (that run is still delivering).
RemoveOutcome removeUnlessLocked(const QString& marker);

}  // namespace quillo::held_delivery
