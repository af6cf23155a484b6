/*
 * Offers and carries out printing the last printed issue again, and keeps one History per delegate
 * that feeds both the menu and the deliveries window. history::of creates that History lazily as a
 * child of the delegate. It refreshes it after every run and every settle, and on each read
 * updates the menu and any visible deliveries window. printAgain reads the queue's state on a
 * background task while runs are held, asks for confirmation, then runs the companion's reprint on
 * a background task. `busy` stays set until that run's watcher reports. showDeliveries shows what
 * the history holds before asking it to read again.
 */
#include <QDir>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QTimer>
#include <QtConcurrent>
#include <map>

#include "app_delegate.hpp"
#include "command.hpp"
#include "deliveries.hpp"
#include "deliveries_window.hpp"
#include "desktop.hpp"
#include "history.hpp"
#include "printer_list.hpp"
#include "status_text.hpp"

namespace quillo {

namespace history {

History& of(const AppDelegate& delegate) {
  // One history a delegate, which goes with it (its child).
  static std::map<const AppDelegate*, History*> made;
  // Later calls for the same delegate return the same History. The entry is erased when the
  // delegate is destroyed, so a later delegate at a reused address gets its own.
  if (const auto found = made.find(&delegate); found != made.end()) return *found->second;
  // The History is parented to the delegate and connected to its signals, which needs a non-const
  // pointer.
  auto* self = const_cast<AppDelegate*>(&delegate);
  auto* history = new History([] { return deliveries::stateFolder(QDir::homePath()); }, self);
  made[&delegate] = history;
  QObject::connect(self, &QObject::destroyed, [key = &delegate] { made.erase(key); });
  // The menu is rebuilt only when the issue it would offer differs from the one the history last
  // offered.
  QObject::connect(history, &History::read, self, [self, history] {
    // The menu offers what the history holds now.
    if (self->printAgainIssue() != history->offered) self->refreshMenu();
    if (self->deliveriesWindow && self->deliveriesWindow->isVisible())
      static_cast<DeliveriesWindow*>(self->deliveriesWindow.get())->show(history->latest());
  });
  QObject::connect(self, &AppDelegate::runFinished, history, &History::refresh);
  QObject::connect(self, &AppDelegate::settled, history, &History::refresh);
  // The first read starts at creation, so the menu and window fill in without waiting for a run to
  // finish.
  history->refresh();
  return *history;
}

}  // namespace history

std::optional<QString> AppDelegate::printAgainIssue() const {
  // Nothing is offered while previewing, while a run is busy, or when the destination does not
  // print; the menu then has no Print again entry to act on.
  if (previewMode || busy || !destination().prints()) return std::nullopt;
  return history::of(*this).latestPrinted();
}

void AppDelegate::printAgain() {
  reloadSettings();
  const std::optional<QString> issue = printAgainIssue();
  if (!issue) {
    refreshMenu();
    return;
  }
  const QString queue = printer();
  if (queue.isEmpty()) {
    showSettings();
    return;
  }
  // How the queue is now, said before the question: read off the GUI thread, runs held meanwhile.
  PrinterList list;
  {
    // While `holding` is raised, runs wait; the nested event loop keeps the GUI answering until
    // the list arrives.
    ++holding;
    QFutureWatcher<PrinterList> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(QtConcurrent::run([] { return listPrinters(); }));
    // The loop is entered only if the read has not already finished.
    if (!watcher.isFinished()) loop.exec();
    --holding;
    // If the read did not finish, `list` stays empty: no description, and the queue counts as
    // neither refusing nor paused.
    if (watcher.isFinished()) list = watcher.result();
  }
  // Releasing is deferred to the event loop, after this confirmation has been set up.
  QTimer::singleShot(0, this, &AppDelegate::releaseHeldRuns);
  // The scheduler's description is remembered only when it says more than the queue name.
  if (const QString known = list.descriptions.value(queue); !known.isEmpty() && known != queue)
    printerDescriptions.insert(queue, known);
  const QString description = printerDescription(queue);
  QString state;
  if (list.refusing.contains(queue))
    state = QStringLiteral("%1 is not accepting jobs now, so it would refuse the copy. Check the printer first.\n\n")
                .arg(description);
  else if (list.paused.contains(queue))
    state = QStringLiteral("%1 is paused: the copy waits in its queue until the printer is resumed.\n\n").arg(description);
  if (!confirm(QStringLiteral("Print %1 again on %2?").arg(*issue, description),
               state + QStringLiteral("Quillo prints the copy it kept of %1 once more, up to %2 US Letter pages.")
                           .arg(*issue)
                           .arg(pageLimit()),
               QStringLiteral("Print Again"), QStringLiteral("Cancel"), ConfirmDefault::cancel))
    return;
  // A run may have started while the question was open.
  if (busy) {
    report(remark(QStringLiteral("Nothing printed: a check or delivery is running. Choose Print again… when it has "
                                 "finished."),
                  health));
    return;
  }

  // For queue "Office", this gives: reprint --printer Office --issue <issue> --max-pages <limit>.
  const QStringList arguments{QStringLiteral("reprint"),   QStringLiteral("--printer"), queue,
                              QStringLiteral("--issue"),   *issue,
                              QStringLiteral("--max-pages"), QString::number(pageLimit())};
  // Copied into locals so the background task reads none of the delegate's members.
  const QString companion = companionPath();
  const std::chrono::milliseconds limit = runTimeLimit;
  // Set before the task starts, so printAgainIssue offers nothing and no other run begins
  // meanwhile.
  busy = true;
  report(progress(QStringLiteral("Printing %1 again on %2…").arg(*issue, description)));
  auto* watcher = new QFutureWatcher<CommandResult>(this);
  // Issue and description are captured by value; the `issue` optional is gone by the time this
  // runs.
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, issue = *issue, description] {
    const CommandResult result = watcher->result();
    watcher->deleteLater();
    busy = false;
    if (result.exitStatus == 0)
      report(remark(QStringLiteral("Printed %1 again on %2").arg(issue, description), health));
    else
      report(remark(QStringLiteral("Print again stopped: ") +
                        status_text::printReason(status_text::companionMessage(result.output), description),
                    Health::attention));
    // Holds are re-read, then listeners (including the History) hear the run ended, then held runs
    // are released on the next turn of the loop.
    refreshHolds();
    emit runFinished(status);
    QTimer::singleShot(0, this, &AppDelegate::releaseHeldRuns);
  });
  // command runs the companion with no input and gives up after `limit`.
  watcher->setFuture(QtConcurrent::run([companion, arguments, limit] {
    return command(companion, arguments, {}, limit);
  }));
}

void AppDelegate::showDeliveries() {
  if (!deliveriesWindow) {
    // The window can outlive the delegate; once the delegate is gone, a queue is titled by its own
    // name.
    QPointer<AppDelegate> self(this);
    deliveriesWindow = std::make_unique<DeliveriesWindow>([self](const QString& queue) {
      return self ? self->printerDescription(queue) : queue;
    });
  }
  history::History& history = history::of(*this);
  // The window shows what the history holds now; the refresh then updates it through the read
  // signal while it is visible.
  static_cast<DeliveriesWindow*>(deliveriesWindow.get())->show(history.latest());
  history.refresh();
}

}  // namespace quillo
