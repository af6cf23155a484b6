#pragma once
// What was delivered when, read from the companion's receipts alone (no network, no companion
// run): printed/{issue}.json for each printed issue, with the time it was printed
// ("printedAt", absent in receipts written by earlier versions) and the jobs printed again on
// request ("reprints"), and each display connection's last-synced.json for the frame the
// display last took.

#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

namespace quillo::deliveries {

// The list shows this many issues.
inline constexpr int shownIssues = 14;

// One job sent to CUPS.
struct Job {
  std::optional<QDateTime> at;  // none when the receipt does not say
  QString printer;              // the queue's name
  QString jobId;                // CUPS's job id ("Office_Laser-7"); empty when lp did not say
};

struct Delivery {
  QString issue;
  std::optional<Job> printed;     // none: the issue was only shown on a display
  std::vector<Job> reprints;      // oldest first
  std::optional<QDateTime> shown; // when a display last took the issue's frame
  // A marker holds the issue's print or upload until a person answers.
  bool printHeld = false;
  bool printRefused = false;      // the print system refused it: nothing was queued
  bool displayHeld = false;
};

// The job id in lp's answer ("request id is Office_Laser-7 (1 file(s))" -> "Office_Laser-7");
// empty when the answer has none.
QString jobId(const QString& answer);

// The latest `count` issues delivered or held from the state folder `state` (~/.config/quillo),
// newest first (a held issue by the time its marker was made): by the time printed or shown,
// else by the receipt file's time (equal times: the greater identifier first). Unreadable
// receipts are left out. Print receipts and the displays' upload records are read together,
// newest file first, only as far as the latest `count` need (a record is never older than the
// time it records), so the cost does not grow with the years of records kept.
std::vector<Delivery> read(const QString& state, int count = shownIssues);

// The issue with a print receipt that comes first in that order, read the same way.
std::optional<Delivery> latestPrinted(const QString& state);

// ~/.config/quillo for the home folder `home`.
QString stateFolder(const QString& home);

}  // namespace quillo::deliveries
