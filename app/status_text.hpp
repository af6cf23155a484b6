#pragma once
// How the application words what happened: a failed companion step as a line a person can act
// on, the state that the header and the tray icon show for a status line, which uncertain
// delivery (if any) a status line reports, and the line written to standard error.

#include <QString>

#include "command.hpp"

namespace quillo::status_text {

// The whole status for a delivery key that the service refused (HTTP 401 or 403).
inline constexpr const char16_t* refusedKey = u"The Quillo service refused your delivery key. Paste a new key in Settings.";

// What a failed companion step means for the user. `prefix` is the step's ("Check failed: ",
// "Print stopped: ", "Display stopped: "); `host` the host (and port) the step talks to;
// `companion` the path it was started from.
// - the companion could not be started: its path and a word to reinstall;
// - HTTP 401 or 403 from the service: refusedKey, whatever the prefix;
// - curl could not reach the host: the host and the reason in plain words;
// - otherwise the prefix and the companion's message: the last non-empty line of its output,
//   without "Quillo: ".
QString stepFailure(const QString& prefix, const CommandResult& result, const QString& host, const QString& companion);

// "host" or "host:port" of an https address; empty when it has no host.
QString hostOf(const QString& address);

// What the header dot and the tray icon show for the status line.
enum class Health {
  fine,       // nothing for the user to do
  attention,  // the user must act: a held delivery, a refused key, setup, unlock
  failing,    // the last step failed; the next tick tries again
};
Health health(const QString& status);

// Which marker holds deliveries, judged by the companion's message in the status line.
enum class Held { none, print, display };
Held held(const QString& status);

// One line for standard error: "Quillo status: " and the status with every line break as a space.
QString logLine(const QString& status);

}  // namespace quillo::status_text
