// A panel that starts after the application: QuilloBar runs on an X server (Xvfb) with no
// status area, then a StatusNotifierWatcher appears on the session bus. The application hears
// of it and registers its item there, under the name people know, and a launch without a
// status area logs no warning.

#include <gtest/gtest.h>

#include <signal.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "app/tests/app_test_support.hpp"
#include "app/tests/empty_keyring.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"

namespace quillo {
namespace {

// The StatusNotifierWatcher of a panel, as far as an item meets it: it says a host is there
// and records the items that register.
class StandInWatcher final : public QDBusVirtualObject {
 public:
  QStringList items;

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (message.interface() == QLatin1String("org.kde.StatusNotifierWatcher") &&
        member == QLatin1String("RegisterStatusNotifierItem")) {
      const QList<QVariant> arguments = message.arguments();
      items << (arguments.isEmpty() ? QString() : arguments.first().toString());
      return connection.send(message.createReply());
    }
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")) {
      const QString property = message.arguments().value(1).toString();
      QVariant value;
      if (property == QLatin1String("IsStatusNotifierHostRegistered")) value = true;
      else if (property == QLatin1String("ProtocolVersion")) value = 0;
      else if (property == QLatin1String("RegisteredStatusNotifierItems")) value = items;
      return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
    }
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("GetAll")) {
      QVariantMap all{{QStringLiteral("IsStatusNotifierHostRegistered"), true},
                      {QStringLiteral("ProtocolVersion"), 0},
                      {QStringLiteral("RegisteredStatusNotifierItems"), items}};
      return connection.send(message.createReply(all));
    }
    return false;
  }
};

// Spins the event loop until `done` or a minute has passed.
template <typename Done>
bool within_a_minute(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(TrayHost, AHostThatComesLaterGetsTheItem) {
  test::keyring();  // HOME, the XDG folders and the session bus of this test
  test::qt_app();
  test::TempDir dir;
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);

  // A bare X server: no window manager and no status area.
  const std::string display = ":" + std::to_string(std::random_device()() % 400 + 300);
  test::Child server({"/usr/bin/Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  ASSERT_TRUE(within_a_minute([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + display.substr(1)); }))
      << "Xvfb did not start";

  test::ProcessOptions options;
  options.env = {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt},
                 {"XDG_RUNTIME_DIR", dir / "run"}, {"CUPS_SERVER", "/nonexistent/cups.sock"},
                 {"QT_QPA_PLATFORMTHEME", std::nullopt}, {"XDG_CURRENT_DESKTOP", std::nullopt}};
  test::Child app({test::quillobar_bin}, options);
  ASSERT_TRUE(within_a_minute([&] { return std::filesystem::exists(dir / "run/QuilloBar.instance"); }))
      << "QuilloBar did not start";

  // The panel comes now, after the application.
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-in-panel"));
  StandInWatcher watcher;
  ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher));
  ASSERT_TRUE(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
  const bool registered = within_a_minute([&] { return !watcher.items.isEmpty(); });

  QString title, id;
  if (registered) {
    // The item as the panel reads it.
    const auto property = [&](const QString& name) {
      QDBusMessage get = QDBusMessage::createMethodCall(watcher.items.first(), QStringLiteral("/StatusNotifierItem"),
                                                        QStringLiteral("org.freedesktop.DBus.Properties"),
                                                        QStringLiteral("Get"));
      get << QStringLiteral("org.kde.StatusNotifierItem") << name;
      const QDBusMessage reply = bus.call(get, QDBus::Block, 10000);
      return reply.arguments().isEmpty() ? QString()
                                         : reply.arguments().first().value<QDBusVariant>().variant().toString();
    };
    title = property(QStringLiteral("Title"));
    id = property(QStringLiteral("Id"));
  }
  bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
  bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
  QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-panel"));

  ::kill(app.pid(), SIGTERM);
  const auto ended = app.wait();
  ::kill(server.pid(), SIGTERM);
  server.wait();

  EXPECT_TRUE(registered) << "the item never registered with the watcher that came later:\n" << ended.err;
  EXPECT_EQ(title, QStringLiteral("Quillo"));
  EXPECT_EQ(id, QStringLiteral("Quillo"));
  EXPECT_EQ(ended.err.find("QObject::"), std::string::npos) << ended.err;
  EXPECT_EQ(ended.err.find("systemTrayWindowChanged"), std::string::npos) << ended.err;
}

}  // namespace
}  // namespace quillo
