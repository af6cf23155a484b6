// Desktop notifications, against a small notification server on the test's session bus that
// records every Notify call. Run inside dbus-run-session (scripts/test does); without a session
// bus the tests are skipped.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QVariantMap>

#include "app/tests/app_test_support.hpp"
#include "notifications.hpp"
#include "status_text.hpp"

namespace quillo {
namespace {

struct Call {
  QString app, icon, summary, body;
  QVariantMap hints;
};

// org.freedesktop.Notifications at /org/freedesktop/Notifications, answering every Notify with a
// new id and keeping what it was told.
class RecordingServer final : public QDBusVirtualObject {
 public:
  std::vector<Call> calls;
  QString client;  // only this connection's calls are recorded (other test programs share the bus)

  QString introspect(const QString&) const override { return QString(); }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String("org.freedesktop.Notifications")) return false;
    if (message.member() == QLatin1String("Notify")) {
      const QList<QVariant> a = message.arguments();
      if (a.size() != 8) return false;
      if (message.service() == client) calls.push_back({a[0].toString(), a[2].toString(), a[3].toString(), a[4].toString(),
                       qdbus_cast<QVariantMap>(a[6])});
      connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(calls.size()))));
      return true;
    }
    return false;
  }
};

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    bus = std::make_unique<QDBusConnection>(QDBusConnection::sessionBus());
    if (!bus->isConnected()) GTEST_SKIP() << "no session bus (run inside dbus-run-session)";
    ASSERT_TRUE(bus->registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &server));
    server.client = bus->baseService();
    // Test programs run side by side on one bus: wait for the name to be free.
    bool owned = false;
    QElapsedTimer waited;
    waited.start();
    while (!(owned = bus->registerService(QStringLiteral("org.freedesktop.Notifications"))) && waited.elapsed() < 60000)
      test::process_events();
    ASSERT_TRUE(owned) << "another notification server owns the name";
    ::setenv("HOME", home.path().c_str(), 1);
    delegate = test::make_delegate(home / "settings.ini", desktop, QString::fromStdString(home / "no-bundle"));
  }
  void TearDown() override {
    if (bus && bus->isConnected()) {
      bus->unregisterService(QStringLiteral("org.freedesktop.Notifications"));
      bus->unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
  }

  // Sets the status as a run would and lets the calls reach the server.
  void say(const QString& status) {
    delegate->status = status;
    delegate->refreshMenu();
    settle();
  }
  void settle() {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 300) test::process_events();
  }
  std::vector<QString> summaries() const {
    std::vector<QString> out;
    for (const Call& call : server.calls) out.push_back(call.summary);
    return out;
  }

  RecordingServer server;
  std::unique_ptr<QDBusConnection> bus;
  test::TempDir home;
  std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
  std::unique_ptr<AppDelegate> delegate;
};

const QString heldPrint = QStringLiteral(
    "Print stopped: A previous print job has an uncertain result. Check the printer queue and pending-print.json "
    "before retrying.");
const QString heldDisplay = QStringLiteral(
    "Sent to print queue · Display stopped: Display upload result is uncertain. Check TRMNL before resetting the "
    "pending sync; automatic retry is stopped");

TEST_F(Notifications, WhatNeedsAPersonIsAnnouncedOnce) {
  say(heldPrint);
  say(QStringLiteral("Checking for a new issue…"));
  say(heldPrint);  // the next tick finds the same held print: no second notification
  say(QString::fromUtf16(status_text::refusedKey));
  say(heldDisplay);
  say(QStringLiteral("Authorize your connection in Settings"));  // the keyring was locked at launch
  say(QStringLiteral("Sent to print queue"));                    // delivered, but not asked for
  ASSERT_EQ(summaries(), (std::vector<QString>{QStringLiteral("Printing is on hold"),
                                               QStringLiteral("Your delivery key was refused"),
                                               QStringLiteral("The display is on hold"),
                                               QStringLiteral("Quillo is waiting for your keyring")}));
  const Call& first = server.calls[0];
  EXPECT_EQ(first.app, QStringLiteral("Quillo"));
  EXPECT_EQ(first.icon, QStringLiteral("quillo"));
  EXPECT_TRUE(first.body.contains(QStringLiteral("resume printing"))) << first.body.toStdString();
  EXPECT_EQ(first.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("QuilloBar"));
  EXPECT_EQ(first.hints.value(QStringLiteral("urgency")).toInt(), 2);
  EXPECT_EQ(server.calls[1].body, QString::fromUtf16(status_text::refusedKey));

  // After a good result, the same trouble is news again.
  say(QStringLiteral("Already printed"));
  say(heldPrint);
  EXPECT_EQ(server.calls.size(), 5u);
  // The tray shows attention while something needs the user.
  EXPECT_TRUE(delegate->trayAttention);
  say(QStringLiteral("Already printed"));
  EXPECT_FALSE(delegate->trayAttention);
}

TEST_F(Notifications, DeliveriesOnlyWithNotifyOnDelivery) {
  EXPECT_FALSE(delegate->notifyOnDelivery()) << "off by default";
  say(QStringLiteral("Sent to print queue · Uploaded to TRMNL · awaiting screen refresh"));
  EXPECT_TRUE(server.calls.empty());
  delegate->defaults->setValue("notifyOnDelivery", true);
  say(QStringLiteral("Delivering your newspaper…"));
  say(QStringLiteral("Sent to print queue · Uploaded to TRMNL · awaiting screen refresh"));
  say(QStringLiteral("Already printed · Display already synced"));  // nothing new delivered
  say(QStringLiteral("Uploaded to TRMNL · awaiting screen refresh"));
  ASSERT_EQ(summaries(), (std::vector<QString>{QStringLiteral("Your newspaper is here"),
                                               QStringLiteral("Your newspaper is here")}));
  EXPECT_EQ(server.calls[0].body, QStringLiteral("Sent to print queue · Uploaded to TRMNL · awaiting screen refresh"));
  EXPECT_EQ(server.calls[0].hints.value(QStringLiteral("urgency")).toInt(), 1);
}

TEST_F(Notifications, ANewBuildWaitingForUnlockIsAnnouncedAtLaunch) {
  delegate->defaults->setValue("authorizedBuild", "an-older-build");
  delegate->defaults->setValue("didShowWelcome", true);
  delegate->applicationDidFinishLaunching();
  settle();
  ASSERT_FALSE(server.calls.empty());
  EXPECT_EQ(server.calls[0].summary, QStringLiteral("Quillo was updated"));
  EXPECT_TRUE(server.calls[0].body.contains(QStringLiteral("Unlock\u2026")));
}

}  // namespace
}  // namespace quillo
