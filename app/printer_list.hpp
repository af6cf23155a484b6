#pragma once
// The print queues the settings window offers, asked of the CUPS scheduler through libcups:
// each queue's name and description, the default queue, and why the list could not be had.

#include <QHash>
#include <QString>
#include <QStringList>

namespace quillo {

struct PrinterList {
  QStringList names;                     // queue names, in the scheduler's order
  QHash<QString, QString> descriptions;  // name -> printer-info, when the queue has one
  QString defaultName;                   // the scheduler's default queue; empty when none
  QString problem;                       // empty, "CUPS is not running", or the scheduler's reason
};

// Asks the scheduler named by the CUPS client configuration (CUPS_SERVER, client.conf).
// Blocks for as long as the scheduler takes to answer.
PrinterList listPrinters();

// Printer queue names in the output of "lpstat -p" (run in the C locale): the second word of
// every line whose first word is exactly "printer", in order, duplicates kept.
QStringList parsePrinters(const QString& lpstatOutput);

// The title of a queue in the printer picker: its description (or its name when it has none),
// followed by " (default)" for the default queue.
QString printerTitle(const PrinterList& list, const QString& name);

}  // namespace quillo
