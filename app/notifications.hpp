#pragma once
// Desktop notifications through the freedesktop notification service (org.freedesktop.Notifications
// on the session bus): what stops deliveries (one at a time, replaced and withdrawn) and, when
// asked for, each delivered issue. Choosing a notification opens Quillo's settings.

#include <QObject>
#include <QSet>
#include <QString>
#include <functional>

#include "outcome.hpp"

namespace quillo {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows `notice` in place of the notification `replaces` (0: a new one); `shown` gets the id
  // the desktop gave it once it answers (0 when it could not be shown). An urgent notice asks the desktop to keep it until
  // seen. Failures (no notification service) are not reported.
  virtual void notify(const Notice& notice, uint replaces, std::function<void(uint id)> shown) = 0;
  // Withdraws a notification shown before.
  virtual void close(uint id) = 0;
  // Withdraws it before returning (the process is about to end).
  virtual void closeNow(uint id) { close(id); }
  // Takes a notification that an earlier instance of this application showed as this one's own:
  // choosing it reaches this process.
  virtual void adopt(uint) {}
  // Called when the person chose a notification (its default action).
  std::function<void(uint id)> activated = [](uint) {};
};

// The real one: asynchronous calls on the session bus, never waiting for an answer.
class DBusNotifier final : public QObject, public Notifier {
  Q_OBJECT

 public:
  DBusNotifier();
  void notify(const Notice& notice, uint replaces, std::function<void(uint id)> shown) override;
  void close(uint id) override;
  void closeNow(uint id) override;
  void adopt(uint id) override { mine_.insert(id); }

 private slots:
  void actionInvoked(uint id, const QString& action);

 private:
  QSet<uint> mine_;  // ids of the notifications shown here (the signal reaches every client)
};

}  // namespace quillo
