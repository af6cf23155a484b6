#pragma once
// A notification server for tests: it owns org.freedesktop.Notifications on the test's session
// bus, answers every Notify with an id (the replaced one, when given) and records Notify and
// CloseNotification calls from this program. Run inside dbus-run-session (scripts/test does).

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QStringList>
#include <QVariantMap>
#include <memory>
#include <set>
#include <vector>

#include "app/tests/app_test_support.hpp"

namespace quillo::test {

struct NotifyCall {
  QString app, icon, summary, body;
  uint replaces = 0;
  uint id = 0;  // the id answered
  QStringList actions;
  QVariantMap hints;
};

class RecordingServer final : public QDBusVirtualObject {
 public:
  std::vector<NotifyCall> calls;
  std::vector<uint> closed;
  std::set<uint> live;  // the notifications of this program still up
  QString client;  // only this connection's calls are recorded (other test programs share the bus)

  QString introspect(const QString&) const override { return QString(); }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String("org.freedesktop.Notifications")) return false;
    const QList<QVariant> a = message.arguments();
    if (message.member() == QLatin1String("Notify")) {
      if (a.size() != 8) return false;
      const uint replaces = a[1].toUInt();
      const uint id = replaces != 0 ? replaces : ++last_;
      if (message.service() == client) {
        calls.push_back({a[0].toString(), a[2].toString(), a[3].toString(), a[4].toString(), replaces, id,
                         a[5].toStringList(), qdbus_cast<QVariantMap>(a[6])});
        live.insert(id);
      }
      connection.send(message.createReply(QVariant::fromValue(id)));
      return true;
    }
    if (message.member() == QLatin1String("CloseNotification")) {
      if (message.service() == client && !a.isEmpty()) {
        closed.push_back(a[0].toUInt());
        live.erase(a[0].toUInt());
      }
      connection.send(message.createReply());
      return true;
    }
    return false;
  }

 private:
  uint last_ = 0;
};

// Owns the notification name for one test and lets the calls arrive.
class NotificationBus {
 public:
  // False (with the reason in `skip`) when there is no session bus.
  bool start(std::string& skip) {
    bus_ = std::make_unique<QDBusConnection>(QDBusConnection::sessionBus());
    if (!bus_->isConnected()) {
      skip = "no session bus (run inside dbus-run-session)";
      return false;
    }
    if (!bus_->registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &server)) {
      skip = "cannot register the notification object";
      return false;
    }
    server.client = bus_->baseService();
    // Test programs run side by side on one bus: wait for the name to be free.
    QElapsedTimer waited;
    waited.start();
    while (!bus_->registerService(QStringLiteral("org.freedesktop.Notifications"))) {
      if (waited.elapsed() > 60000) {
        skip = "another notification server owns the name";
        return false;
      }
      process_events();
    }
    return true;
  }
  ~NotificationBus() {
    if (bus_ && bus_->isConnected()) {
      bus_->unregisterService(QStringLiteral("org.freedesktop.Notifications"));
      bus_->unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
  }
  // The person chose notification `id`.
  void click(uint id) const {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("ActionInvoked"));
    signal << id << QStringLiteral("default");
    bus_->send(signal);
  }
  // Lets the calls made so far reach the server and their answers come back.
  static void settle(int ms = 300) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < ms) process_events();
  }
  std::vector<QString> summaries() const {
    std::vector<QString> out;
    for (const NotifyCall& call : server.calls) out.push_back(call.summary);
    return out;
  }

  RecordingServer server;

 private:
  std::unique_ptr<QDBusConnection> bus_;
};

}  // namespace quillo::test
