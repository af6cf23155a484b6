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
  // What is known of the submission: the print system refused it (nothing was queued), or
  // nobody knows (killed, timed out, no answer).
  bool refused = false;
  bool recorded = false;  // the marker records an outcome ("refused" or "uncertain")
  QString reason;     // lp's diagnosis of a refusal; TRMNL's words in an unclear answer
  int httpStatus = 0; // the display marker's "httpStatus", 0 when none was heard
  QString cause;      // why it is uncertain, when known: "timedOut", "killed", "noAnswer"
};

// What is at `marker`.
struct Look {
  std::optional<Hold> hold;  // a marker left behind
  bool inProgress = false;   // a marker a run holds locked
};
Look look(const QString& marker);

// The answers a person gives to a hold, as the companion's "settle" takes them.
QString settleFlag(Kind kind, bool arrived);

// What a person reads about a hold, wherever it shows: each says the same thing and gives the
// same one instruction.
struct Words {
  QString status;      // the status line (footer, tool tip, menu)
  QString card;        // the hold card in the window
  QString summary;     // the notification's title; its body is `card`
  QString arrived;     // the answers offered: "It printed" / "It did not print", ...
  QString notArrived;
  bool printNow = false;  // "Print it now" is offered: nothing was queued
};
// `printer` is the held queue's description (or its name); `displayToo`: the display waits for
// the print as well.
Words words(Kind kind, const Hold& hold, const QString& printer, bool displayToo);

}  // namespace quillo::held_delivery
