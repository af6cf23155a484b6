/*
 * Shows and withdraws desktop notifications by calling the freedesktop Notifications service on
 * the session bus. The constructor subscribes to ActionInvoked; notify sends Notify without
 * blocking and records the id it gets back in mine_, which actionInvoked checks so that clicks on
 * other clients' notifications are ignored. close sends CloseNotification without waiting, while
 * closeNow waits for the answer. Without a session bus the calls return quietly, and notify
 * reports id 0.
 */
#include "notifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace quillo {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

DBusNotifier::DBusNotifier() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The subscription is made only when the bus is connected at construction.
  if (bus.isConnected())
    bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
}

void DBusNotifier::notify(const Notice& notice, uint replaces, std::function<void(uint id)> shown) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    if (shown) shown(0);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("QuilloBar"));
  // The urgency hint is a byte: 1 is normal and 2 is critical.
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(notice.urgent ? 2 : 1)));
  // The default action (clicking the notification) opens the settings.
  const QStringList actions{QStringLiteral("default"), QStringLiteral("Open Settings")};
  // The order follows Notify's signature: application name, replaced id, icon, summary, body,
  // actions, hints and expiry, where -1 leaves the timeout to the server.
  call << QStringLiteral("Quillo") << replaces << QStringLiteral("quillo") << notice.summary << notice.body << actions
       << hints << static_cast<qint32>(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  // shown is moved into the lambda and called once, with 0 on an error reply.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, shown = std::move(shown)] {
    const QDBusPendingReply<uint> reply = *watcher;
    watcher->deleteLater();
    if (!reply.isValid()) {
      if (shown) shown(0);
      return;
    }
    // Recording the id lets actionInvoked accept clicks on this notification.
    mine_.insert(reply.value());
    if (shown) shown(reply.value());
  });
}

void DBusNotifier::close(uint id) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("CloseNotification"));
  call << id;
  // The reply is not awaited or checked.
  bus.asyncCall(call);
}

void DBusNotifier::closeNow(uint id) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("CloseNotification"));
  call << id;
  // Answered before the process goes; events go on meanwhile (the server may be in this process).
  bus.call(call, QDBus::BlockWithGui, 2000);
  // The id is dropped after the call whether or not the server answered within 2000 ms.
  mine_.remove(id);
}

void DBusNotifier::actionInvoked(uint id, const QString& action) {
  // Only the default action counts, and only for ids shown or adopted here.
  if (action == QLatin1String("default") && mine_.contains(id) && activated) activated(id);
}

}  // namespace quillo
