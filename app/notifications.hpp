#pragma once
// Desktop notifications through the freedesktop notification service (org.freedesktop.Notifications
// on the session bus), for what needs a person and, when asked for, for each delivered issue.

#include <QString>

namespace quillo {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; `urgent` asks the desktop to keep it until seen. Failures (no
  // notification service) are not reported.
  virtual void notify(const QString& summary, const QString& body, bool urgent) = 0;
};

// The real one: an asynchronous Notify call on the session bus, never waiting for the answer.
class DBusNotifier final : public Notifier {
 public:
  void notify(const QString& summary, const QString& body, bool urgent) override;
};

// What to tell the user about a new status line: a summary and whether it is urgent; an empty
// summary means nothing. `delivered` notifications come only when `notifyOnDelivery` is set.
struct Notice {
  QString summary;
  QString body;  // empty: the status itself
  bool urgent = false;
};
Notice noticeFor(const QString& status, bool notifyOnDelivery);

}  // namespace quillo
