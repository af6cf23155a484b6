// A panel that starts after the application: QuilloBar runs on an X server (Xvfb) with no
// status area, then a StatusNotifierWatcher appears on the session bus. The application hears
// of it and registers its item there, under the name people know, and a launch without a
// status area logs no warning.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSettings>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/tests/app_test_support.hpp"
#include "app/tests/empty_keyring.hpp"
#include "app/tests/stand_in_watcher.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "fingerprint.hpp"

namespace quillo {
namespace {

using test::StandInWatcher;

// Runs the event loop until `done` or a minute has passed. The stand-in panel answers the
// application's calls as they come (a loop that slept between rounds would add its naps to every
// call the application waits for), and `done` is looked at every few milliseconds.
template <typename Done>
bool within_a_minute(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  QTimer look;
  look.start(5);
  while (!done() && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return done();
}

// Runs the event loop for `span`, the stand-in panel answering meanwhile.
void for_a_while(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

// The processor time process `pid` has used so far, in clock ticks (its /proc stat).
long long cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // After the command's closing parenthesis: state, then fields 4..; utime and stime are 14 and 15.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int at = 3; at <= 15 && fields >> field; ++at)
    if (at >= 14) ticks += std::stoll(field);
  return ticks;
}

// Waits until process `pid` has used no processor time for a fifth of a second (its launch
// sequence is over, however slow the machine), at most a minute.
void until_at_rest(int pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  long long before = -1;
  for (long long now = cpu_ticks(pid); now != before && std::chrono::steady_clock::now() < end; now = cpu_ticks(pid)) {
    before = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A bare X server (no window manager, no status area) and the application's environment on it,
// with a private runtime folder. Xvfb picks a free display itself and names it once it accepts
// connections (-displayfd), so a display in use and the socket a killed server left behind are
// never taken for it; it is stopped and waited for, so that it removes its socket and lock.
struct XServer {
  XServer() {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    ::fcntl(ready[1], F_SETFD, 0);  // the write end is for Xvfb, which names its display there
    // -noreset: the server must not reset between one client leaving and the next arriving.
    server.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0",
                                            "1024x768x24", "-nolisten", "tcp", "-noreset"});
    ::close(ready[1]);
    std::string number;
    pollfd named{ready[0], POLLIN, 0};
    char c = 0;
    while (::poll(&named, 1, 60'000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    if (c != '\n' || number.empty()) return;
    display = ":" + number;
    options.env = {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt},
                   {"XDG_RUNTIME_DIR", dir / "run"}, {"CUPS_SERVER", "/nonexistent/cups.sock"},
                   {"QT_QPA_PLATFORMTHEME", std::nullopt}, {"XDG_CURRENT_DESKTOP", std::nullopt}};
  }
  ~XServer() {
    if (!server) return;
    ::kill(server->pid(), SIGTERM);
    server->wait();
  }
  bool started() const { return !display.empty(); }
  test::TempDir dir;
  std::optional<test::Child> server;
  std::string display;
  test::ProcessOptions options;
};

TEST(TrayHost, AHostThatComesLaterGetsTheItem) {
  test::keyring();  // HOME, the XDG folders and the session bus of this test
  test::qt_app();
  XServer x;
  ASSERT_TRUE(x.started()) << "Xvfb did not start";
  test::TempDir& dir = x.dir;
  test::Child app({test::quillobar_bin}, x.options);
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

  EXPECT_TRUE(registered) << "the item never registered with the watcher that came later:\n" << ended.err;
  EXPECT_EQ(title, QStringLiteral("Quillo"));
  EXPECT_EQ(id, QStringLiteral("Quillo"));
  EXPECT_EQ(ended.err.find("QObject::"), std::string::npos) << ended.err;
  EXPECT_EQ(ended.err.find("systemTrayWindowChanged"), std::string::npos) << ended.err;
}

// A panel that starts its watcher first and its host half a second later (waybar, for one),
// and later restarts the same way: the item registers each time, once the host is there.
TEST(TrayHost, AHostThatSignsOnAfterItsWatcherAndRestartsGetsTheItemEachTime) {
  test::keyring();
  test::qt_app();
  XServer x;
  ASSERT_TRUE(x.started()) << "Xvfb did not start";
  test::Child app({test::quillobar_bin}, x.options);
  ASSERT_TRUE(within_a_minute([&] { return std::filesystem::exists(x.dir / "run/QuilloBar.instance"); }))
      << "QuilloBar did not start";
  // Its launch sequence, without a tray, is over: what is measured below is how soon the icon
  // follows the host, not a launch still under way.
  until_at_rest(app.pid());

  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-in-panel-3"));
  StandInWatcher watcher;
  ASSERT_TRUE(bus.registerVirtualObject(StandInWatcher::path(), &watcher));
  std::vector<bool> registered;
  for (int start = 0; start < 2; ++start) {
    watcher.host = false;
    watcher.items.clear();
    ASSERT_TRUE(bus.registerService(StandInWatcher::interfaceName()));
    for_a_while(std::chrono::milliseconds(500));
    watcher.items.clear();  // what registered before the host came counts for nothing
    watcher.hostArrives(bus);
    const auto arrived = std::chrono::steady_clock::now();
    registered.push_back(within_a_minute([&] { return !watcher.items.isEmpty(); }));
    std::printf("start %d: the item registered %lld ms after the host\n", start + 1,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - arrived)
                                           .count()));
    // The panel restarts: its watcher goes, and comes back below.
    bus.unregisterService(StandInWatcher::interfaceName());
    for_a_while(std::chrono::milliseconds(300));
  }
  bus.unregisterObject(StandInWatcher::path());
  QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-panel-3"));
  ::kill(app.pid(), SIGTERM);
  const auto ended = app.wait();
  EXPECT_EQ(registered, (std::vector<bool>{true, true})) << ended.err;
}

// An X11 system tray as far as the application sees one: a window that owns the tray
// selection and announces it on the root window.
class X11Tray {
 public:
  explicit X11Tray(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
    xcb_set_selection_owner(connection_, window_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t announce{};
    announce.response_type = XCB_CLIENT_MESSAGE;
    announce.format = 32;
    announce.window = screen->root;
    announce.type = atom("MANAGER");
    announce.data.data32[0] = XCB_CURRENT_TIME;
    announce.data.data32[1] = selection;
    announce.data.data32[2] = window_;
    xcb_send_event(connection_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&announce));
    xcb_flush(connection_);
  }
  ~X11Tray() { xcb_disconnect(connection_); }
  // The tray goes: its window is destroyed.
  void go() {
    xcb_destroy_window(connection_, window_);
    xcb_flush(connection_);
  }

 private:
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t found = reply->atom;
    std::free(reply);
    return found;
  }
  xcb_connection_t* connection_;
  xcb_window_t window_ = 0;
};

// The icon was made for an X11 tray, so Qt will not speak to a StatusNotifierItem host in that
// process: when the X11 tray goes and a host comes, the application hands over to a fresh run
// of itself (same process, same lock, one instance), which registers its item with the host.
TEST(TrayHost, AHostQtCannotUseInThisProcessGetsTheItemFromAFreshInstance) {
  test::keyring();
  test::qt_app();
  XServer x;
  ASSERT_TRUE(x.started()) << "Xvfb did not start";
  // An authorized build whose welcome was shown: no window opens at launch.
  {
    QSettings stored(QString::fromStdString(std::string(std::getenv("HOME")) + "/.config/Quillo/QuilloBar.ini"),
                     QSettings::IniFormat);
    stored.setValue("didShowWelcome", true);
    stored.setValue("authorizedBuild", QString::fromStdString(buildFingerprint(test::stage_dir().toStdString())));
    stored.setValue("authorizedOrigin", "https://quillo.news");
  }
  X11Tray tray(x.display);
  test::Child app({test::quillobar_bin}, x.options);
  ASSERT_TRUE(within_a_minute([&] { return std::filesystem::exists(x.dir / "run/QuilloBar.instance"); }))
      << "QuilloBar did not start";
  std::this_thread::sleep_for(std::chrono::seconds(1));  // its launch sequence, with the X11 icon

  tray.go();
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-in-panel-2"));
  StandInWatcher watcher;
  ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher));
  ASSERT_TRUE(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
  const bool registered = within_a_minute([&] { return !watcher.items.isEmpty(); });
  const QStringList items = watcher.items;
  const uint owner = registered ? bus.interface()->servicePid(items.first()).value() : 0;

  // Still one instance, which takes a later launch's hand-over.
  const bool channel = within_a_minute([&] { return std::filesystem::exists(x.dir / "run/QuilloBar.instance"); });
  const auto second = test::run_process({test::quillobar_bin, "--show-settings"}, x.options);
  bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
  bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
  QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-panel-2"));
  const int pid = app.pid();
  ::kill(pid, SIGTERM);
  const auto ended = app.wait();

  ASSERT_TRUE(registered) << "no item registered with the host:\n" << ended.err;
  // The item belongs to the same process, run afresh.
  EXPECT_EQ(owner, static_cast<uint>(pid)) << items.first().toStdString();
  EXPECT_TRUE(channel);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(ended.status, 128 + SIGTERM) << "the fresh instance kept running until stopped: " << ended.err;
}

}  // namespace
}  // namespace quillo
