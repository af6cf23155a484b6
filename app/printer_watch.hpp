#pragma once
// Keeps the printer list current while the settings window is open: reads it off the GUI thread
// (never more than one read at a time), hears CUPS announce added, removed and changed queues
// (the scheduler's com.redhat.PrinterSpooler signals on the system bus), and says so in words
// when the scheduler does not answer in time. At rest nothing runs: no timer, no read; while a
// window is open, a failed read (or a desktop without the system bus) is tried again once a
// minute.

#include <QObject>
#include <QTimer>
#include <chrono>

#include "printer_list.hpp"

class QWidget;

namespace quillo {

class PrinterWatch : public QObject {
  Q_OBJECT

 public:
  explicit PrinterWatch(QObject* parent = nullptr);
  ~PrinterWatch() override;

  // How long one read may take before the list says "CUPS is not answering".
  std::chrono::milliseconds limit = std::chrono::seconds(4);
  // How long a failed read waits before it is tried again, while watching.
  std::chrono::milliseconds retryAfter = std::chrono::minutes(1);

  // Starts a read now; when one is in flight, another follows it.
  void refresh();
  // While watching (the window is shown), CUPS's announcements and the retry start reads.
  void setWatching(bool watching);
  bool watching() const { return watching_; }
  // Watches while `window` is shown.
  void follow(QWidget* window);
  // Whether the scheduler's announcements can be heard (a system bus is there).
  bool hearsChanges() const { return hears_; }

 signals:
  // A read has ended, or has taken longer than `limit` (then the list is empty and its problem
  // is "CUPS is not answering").
  void listed(const quillo::PrinterList& list);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void spoolerChanged();

 private:
  void finished(const PrinterList& list);
  void scheduleRetry(bool failed);

  bool watching_ = false;
  bool hears_ = false;
  bool inFlight_ = false;
  bool again_ = false;
  QTimer deadline_;  // the GUI side of the time limit; a late answer still replaces its words
  QTimer settle_;    // gathers a burst of announcements into one read
  QTimer retry_;
};

}  // namespace quillo
