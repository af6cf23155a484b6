#pragma once
// The print queues the settings window offers, asked of the CUPS scheduler through libcups:
// each queue's name and description, the default queue, and why the list could not be had.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>

namespace quillo {

struct PrinterList {
  QStringList names;                     // queue names, in the scheduler's order
  QHash<QString, QString> descriptions;  // name -> printer-info, when the queue has one
  QString defaultName;                   // the scheduler's default queue; empty when none
  QSet<QString> refusing;                // queues that do not accept jobs (cupsreject)
  QSet<QString> paused;                  // stopped queues: jobs wait (cupsdisable)
  // Empty, "CUPS is not running", "CUPS is not answering" (no answer within the time limit), or
  // the scheduler's reason.
  QString problem;
};

// Asks the scheduler named by the CUPS client configuration (CUPS_SERVER, client.conf), giving
// up when connecting or answering takes longer than `limit`. Blocks the calling thread.
PrinterList listPrinters(std::chrono::milliseconds limit = std::chrono::seconds(4));

// Printer queue names in the output of "lpstat -p" (run in the C locale): the second word of
// every line whose first word is exactly "printer", in order, duplicates kept.
QStringList parsePrinters(const QString& lpstatOutput);

// The title of a queue in the printer picker: its description (or its name when it has none),
// followed by " (default)" for the default queue, then " · not accepting jobs" or " · paused"
// when it is so.
QString printerTitle(const PrinterList& list, const QString& name);

}  // namespace quillo
