#pragma once
// What happened, as values: the state the header dot and the tray icon show, the failure that
// stops deliveries (told once in a notification, withdrawn when it is over), and how a
// delivery run ended for each destination. The status line is made from the same values; no
// part of the application reads the words of a status back.

#include <QDateTime>
#include <QString>
#include <optional>

#include "held_delivery.hpp"

namespace quillo {

// What the header dot and the tray icon show.
enum class Health {
  neutral,    // nothing set up yet, or a wait with its own end: no colour, no tray dot
  fine,       // nothing for the user to do
  attention,  // the user must act: a held delivery, a refused key, setup, unlock
  failing,    // the last step failed; the next tick tries again
};

// A desktop notification: `key` names the failure it is about, so that the same failure found
// again is not told twice.
struct Notice {
  QString key;
  QString summary;
  QString body;
  bool urgent = true;
};

// How a run ended for one destination.
struct StepOutcome {
  enum class State {
    skipped,      // not this run's destination, or the run stopped before it
    delivered,    // printed or uploaded now
    alreadyDone,  // printed or uploaded before
    stopped,      // failed; `reason` says why
    held,         // its marker stands: `hold` is what it says
    waiting,      // TRMNL's pacing: tried again at `retryAt`
  };
  State state = State::skipped;
  QString reason;
  std::optional<held_delivery::Hold> hold;
};

struct Outcome {
  QString status;  // the status line (footer, tool tip, first 90 characters in the menu)
  Health health = Health::fine;
  // A failure that stops deliveries until its cause is gone.
  std::optional<Notice> failure;
  // A status shown while a run or a wait goes on keeps the standing health; a remark (a refused
  // Save, a preview) keeps the standing failure.
  bool keepsHealth = false;
  bool keepsFailure = false;
  StepOutcome print, display;
  QString issue;                       // the issue delivered or stopped, when known
  QString printer;                     // where it printed: the queue's description
  std::optional<QDateTime> retryAt;    // the display's next try, after TRMNL's wait
};

// Outcomes of a kind: the status and what it means.
inline Outcome outcome(QString status, Health health, std::optional<Notice> failure = {}) {
  Outcome made;
  made.status = std::move(status);
  made.health = health;
  made.failure = std::move(failure);
  return made;
}
inline Outcome neutral(QString status) { return outcome(std::move(status), Health::neutral); }
inline Outcome fine(QString status) { return outcome(std::move(status), Health::fine); }
inline Outcome failing(QString status, std::optional<Notice> failure = {}) {
  return outcome(std::move(status), Health::failing, std::move(failure));
}
inline Outcome attention(QString status, std::optional<Notice> failure = {}) {
  return outcome(std::move(status), Health::attention, std::move(failure));
}
// A run or a wait in progress: the header, icon and notification stay as they are.
inline Outcome progress(QString status) {
  Outcome made = outcome(std::move(status), Health::fine);
  made.keepsHealth = made.keepsFailure = true;
  return made;
}
// A remark that changes nothing about what stops deliveries.
inline Outcome remark(QString status, Health health) {
  Outcome made = outcome(std::move(status), health);
  made.keepsFailure = true;
  return made;
}

}  // namespace quillo
