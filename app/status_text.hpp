#pragma once
// How the application words what happened: a failed companion step as a line a person can act
// on, with its reason first, and the line written to standard error.

#include <QDateTime>
#include <QString>

#include "command.hpp"

namespace quillo::status_text {

// The whole status for a delivery key that the service refused (HTTP 401 or 403).
inline constexpr const char16_t* refusedKey = u"The Quillo service refused your delivery key. Paste a new key in Settings.";

// What a failed companion step means for the user, as a value: what kind of failure it is and
// its reason in words, without the step's prefix.
struct StepFailure {
  enum class Kind {
    notStarted,   // the companion could not be started: its path and a word to reinstall
    timedOut,     // the run was ended at its time limit
    refusedKey,   // HTTP 401 or 403 from the service: `reason` is refusedKey
    unreachable,  // curl could not reach the host: the host and the reason in plain words
    companion,    // any other: the companion's message (`message`, also the reason)
  };
  Kind kind = Kind::companion;
  QString reason;
  QString message;  // the companion's message: the last non-empty line of its output, without "Quillo: "
};
// `host` is the host (and port) the step talks to, `companion` the path it was started from.
StepFailure stepFailure(const CommandResult& result, const QString& host, const QString& companion);

// The companion's message in its output: the last non-empty line, without "Quillo: ".
QString companionMessage(const QString& output);

// "host" or "host:port" of an https address; empty when it has no host.
QString hostOf(const QString& address);

// The print step's failure in words, its reason first: `message` is the companion's,
// `printer` the queue's description (or its name).
// - lp refused the job: "{printer} is not accepting jobs" or "{printer} refused the job: {why}";
// - everything else: the companion's message.
QString printReason(const QString& message, const QString& printer);

// Why the print system refused a job, in words naming `printer` once: from the diagnosis lp gave
// ('lp: Destination "X" is not accepting jobs.'), without lp's name.
QString refusalReason(const QString& diagnosis, const QString& printer);

// Whether the companion's print message is lp's own refusal (the job never reached the queue),
// and lp's diagnosis in it (empty when it is another message).
bool lpRefused(const QString& message);
QString lpDiagnosis(const QString& message);

// Which rule a webhook breaks, in words ("is not an https address", "is not on trmnl.com",
// "is not an image webhook path"); empty when it breaks none of these.
QString webhookRule(const QString& webhook);

// The HTTP status in the companion's "TRMNL rejected the upload (HTTP {status})" message, or 0.
int rejectedStatus(const QString& message);

// The display step's failure in words, its reason first (for the failures that are neither a
// hold nor a wait).
QString displayReason(const QString& message, const QString& webhook);

// `text` without the full stops it ends with.
QString withoutFinalStop(QString text);

// A time of day as this desktop writes it, e.g. "6:35 AM".
QString clockTime(const QDateTime& when);

// `text` when it has at most `count` user-perceived characters; otherwise cut at the last word
// that fits with an ellipsis ("…") after it.
QString cutAtWord(const QString& text, int count);

// One line for standard error: "Quillo status: " and the status with every line break as a space.
QString logLine(const QString& status);

}  // namespace quillo::status_text
