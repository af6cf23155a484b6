#pragma once
// The delivery history as the menu and the Deliveries window show it: only the latest issues,
// read from the receipts without reading them all, kept in memory and read again on a worker
// thread (never on the GUI thread) when the receipts' folders changed.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "deliveries.hpp"

namespace quillo {
class AppDelegate;
}

namespace quillo::history {

// A receipt file and when it was last written. A receipt is written after the time it
// records, so that time is never later than this.
struct ReceiptFile {
  QString path;
  QString name;  // without ".json"
  QDateTime modified;
};

// The "*.json" files of `folder`, newest first (equal times: the greater name first).
std::vector<ReceiptFile> newestFirst(const QString& folder);

// Of entries ordered by `orders`, the `count` latest are settled once the next file to read
// is older than the last of them: whatever it holds orders it no later than its own time.
bool settled(const std::vector<QDateTime>& orders, int count, const QDateTime& next);

// What one reading found.
struct Reading {
  std::vector<deliveries::Delivery> latest;  // deliveries::read, newest first
  std::optional<QString> latestPrinted;      // the newest issue with a print receipt
  QByteArray signature;                      // the folders as read; empty when it cannot tell
};

// The folders' state that any change of a receipt moves (a receipt is replaced by a rename in
// its folder): printed/ and each display connection's receipt. Empty while it is too recent
// to tell a change within the same clock tick apart.
QByteArray signature(const QString& state);

// Reads the history of the state folder `state` (~/.config/quillo): on a worker thread.
Reading read(const QString& state);

// The latest history of the state folder that `state` names at each reading.
class History : public QObject {
  Q_OBJECT

 public:
  explicit History(std::function<QString()> state, QObject* parent = nullptr);
  ~History() override;

  // What the last reading found (empty before the first one has ended).
  const std::vector<deliveries::Delivery>& latest() const { return last.latest; }
  std::optional<QString> latestPrinted() const { return last.latestPrinted; }
  // A reading is under way.
  bool reading() const { return running; }

  // Reads again on a worker thread, unless the folders are as at the last reading; a call
  // while a reading runs starts one more after it. `read` follows each reading.
  void refresh();

  // What the menu last offered to print again.
  std::optional<QString> offered;

 signals:
  void read();

 private:
  std::function<QString()> state;
  Reading last;
  bool running = false;
  bool again = false;
};

// The history that `delegate`'s menu and windows show: made at its first use, read at once,
// and read again after each of the delegate's runs and answers (print_again.cpp).
History& of(const AppDelegate& delegate);

}  // namespace quillo::history
