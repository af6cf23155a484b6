#include "printer_watch.hpp"

#include <QDBusConnection>
#include <QEvent>
#include <QWidget>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

namespace quillo {

namespace {

// What the scheduler announces on the system bus when a queue is added, removed or changes
// (accepting, paused, description, default).
constexpr const char* spoolerPath = "/com/redhat/PrinterSpooler";
constexpr const char* spoolerInterface = "com.redhat.PrinterSpooler";
constexpr const char* spoolerSignals[] = {"PrinterAdded", "PrinterRemoved", "QueueChanged"};

}  // namespace

PrinterWatch::PrinterWatch(QObject* parent) : QObject(parent) {
  deadline_.setSingleShot(true);
  settle_.setSingleShot(true);
  settle_.setInterval(300);
  retry_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, [this] {
    // The read goes on in the background; the window says why the list is empty meanwhile.
    PrinterList none;
    none.problem = QStringLiteral("CUPS is not answering");
    emit listed(none);
    scheduleRetry(true);
  });
  connect(&settle_, &QTimer::timeout, this, &PrinterWatch::refresh);
  connect(&retry_, &QTimer::timeout, this, &PrinterWatch::refresh);
}

PrinterWatch::~PrinterWatch() = default;

void PrinterWatch::refresh() {
  if (inFlight_) {
    again_ = true;
    return;
  }
  inFlight_ = true;
  again_ = false;
  retry_.stop();
  const std::chrono::milliseconds time = limit;
  auto* watcher = new QFutureWatcher<PrinterList>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    const PrinterList list = watcher->result();
    watcher->deleteLater();
    finished(list);
  });
  watcher->setFuture(QtConcurrent::run([time] { return listPrinters(time); }));
  // libcups gives up at the limit itself; this answers the window even if it did not.
  deadline_.start(limit + std::chrono::milliseconds(500));
}

void PrinterWatch::finished(const PrinterList& list) {
  inFlight_ = false;
  deadline_.stop();
  emit listed(list);
  if (again_) {
    refresh();
    return;
  }
  scheduleRetry(!list.problem.isEmpty());
}

void PrinterWatch::scheduleRetry(bool failed) {
  if (watching_ && (failed || !hears_)) retry_.start(retryAfter);
  else retry_.stop();
}

void PrinterWatch::setWatching(bool watching) {
  if (watching == watching_) return;
  watching_ = watching;
  if (!watching_) {
    settle_.stop();
    retry_.stop();
    return;
  }
  if (!hears_) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
      hears_ = true;
      for (const char* member : spoolerSignals)
        hears_ = bus.connect(QString(), QString::fromLatin1(spoolerPath), QString::fromLatin1(spoolerInterface),
                             QString::fromLatin1(member), this, SLOT(spoolerChanged())) &&
                 hears_;
    }
  }
}

void PrinterWatch::follow(QWidget* window) {
  window->installEventFilter(this);
  setWatching(window->isVisible());
}

bool PrinterWatch::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show) setWatching(true);
  else if (event->type() == QEvent::Hide) setWatching(false);
  return QObject::eventFilter(watched, event);
}

void PrinterWatch::spoolerChanged() {
  // Announcements come in bursts (a queue added is also changed): one read for the burst.
  if (watching_) settle_.start();
}

}  // namespace quillo
