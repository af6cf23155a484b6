// The launch sequence: which launches open the settings window, the silent unlock of an
// authorized build, preview mode, the single-instance hand-over and the window snapshot.

#include "launch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <QDBusConnection>
#include <QImage>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/tests/app_test_support.hpp"
#include "app/tests/empty_keyring.hpp"
#include "app/tests/stand_in_watcher.hpp"
#include "tests/support/paths.hpp"
#include "vault.hpp"

namespace quillo {
namespace {

using test::keyring;

// The real vault, counting the reads made through it.
class CountingStore final : public SecretStore {
 public:
  std::optional<QString> read(const QString& account, bool interactive) override {
    ++reads;
    if (interactive) ++interactiveReads;
    return inner->read(account, interactive);
  }
  std::expected<void, QString> save(const QString& secret, const QString& account) override {
    return inner->save(secret, account);
  }
  bool holds(const QString& account) override { return inner->holds(account); }
  std::atomic<int> reads = 0;
  std::atomic<int> interactiveReads = 0;
  std::shared_ptr<SecretStore> inner = keyringSecretStore();
};

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::empty_keyring();
    test::qt_app();
    overrideTrayAvailable(true);
    settings_file = dir / "QuilloBar.ini";
    desktop = std::make_shared<test::RecordingDesktop>();
  }

  void TearDown() override {
    if (delegate) test::wait_for_run(*delegate);
    overrideTrayAvailable(std::nullopt);
  }

  void store(const QString& key, const QVariant& value) {
    QSettings s(QString::fromStdString(settings_file), QSettings::IniFormat);
    s.setValue(key, value);
  }

  // Launches a delegate whose installed layout has no companion, so a check fails at once.
  void launch(const QStringList& extra = {}) {
    delegate = test::make_delegate(settings_file, desktop, QString::fromStdString(dir.path()),
                                   QStringList{QStringLiteral("QuilloBar")} + extra);
    store_ = std::make_shared<CountingStore>();
    delegate->secrets = store_;
    QObject::connect(&delegate->form, &SettingsModel::changed, [this] {
      if (statuses.isEmpty() || statuses.back() != delegate->form.status) statuses.append(delegate->form.status);
    });
    delegate->applicationDidFinishLaunching();
  }

  // Lets the silent unlock apply its result (it reads two items without interaction).
  void settle() {
    for (int i = 0; i < 3000 && store_->reads < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      QCoreApplication::processEvents();
    }
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      QCoreApplication::processEvents();
    }
    test::wait_for_run(*delegate);
  }

  bool settingsShown() const { return delegate->settings && delegate->settings->isVisible(); }
  bool welcomed() const {
    return QSettings(QString::fromStdString(settings_file), QSettings::IniFormat).value("didShowWelcome").toBool();
  }

  test::TempDir dir;
  std::string settings_file;
  std::shared_ptr<test::RecordingDesktop> desktop;
  std::unique_ptr<AppDelegate> delegate;
  std::shared_ptr<CountingStore> store_;
  QStringList statuses;
};

TEST_F(LaunchTest, FirstLaunchOpensSettingsAndSchedulesTheTimer) {
  launch();
  EXPECT_TRUE(settingsShown());
  EXPECT_TRUE(welcomed());
  ASSERT_TRUE(delegate->timer);
  EXPECT_TRUE(delegate->timer->isActive());
  EXPECT_EQ(delegate->timer->interval(), 300 * 1000);
  EXPECT_TRUE(delegate->item);
  EXPECT_EQ(delegate->status, QStringLiteral("Connect your newspaper in Settings"));
  test::process_events();
  EXPECT_EQ(store_->reads, 0) << "a build that was never authorized reads no secret";
}

TEST_F(LaunchTest, AnAuthorizedBuildStaysInTheTrayAndUnlocksSilently) {
  ASSERT_TRUE(Vault::save("vault-key", "print-token").has_value());
  ASSERT_TRUE(Vault::save("https://trmnl.com/api/custom_plugins/x", "eink-webhook").has_value());
  store("didShowWelcome", true);
  store("authorizedBuild", "test-build");
  store("authorizedOrigin", "https://quillo.news");
  store("automatic", true);
  launch();
  EXPECT_FALSE(delegate->settings);
  settle();
  EXPECT_EQ(store_->reads, 2);
  EXPECT_EQ(store_->interactiveReads, 0);
  EXPECT_EQ(delegate->unlockedToken, QStringLiteral("vault-key"));
  EXPECT_EQ(delegate->unlockedWebhook, QStringLiteral("https://trmnl.com/api/custom_plugins/x"));
  EXPECT_EQ(delegate->keyOrigin, delegate->origin());
  // Connected, then one check (which fails here: no companion), never a delivery.
  const qsizetype connected = statuses.indexOf(QStringLiteral("Connected · automatic delivery on"));
  ASSERT_GE(connected, 0) << statuses.join(u'|').toStdString();
  ASSERT_GT(statuses.size(), connected + 1);
  EXPECT_EQ(statuses[connected + 1], QStringLiteral("Checking for a new issue…"));
  EXPECT_TRUE(desktop->questions.empty());
}

TEST_F(LaunchTest, ShowSettingsOpensTheWindowForAnAuthorizedBuildToo) {
  store("didShowWelcome", true);
  store("authorizedBuild", "test-build");
  store("authorizedOrigin", "https://quillo.news");
  launch({QStringLiteral("--show-settings")});
  EXPECT_TRUE(settingsShown());
  settle();
}

TEST_F(LaunchTest, AnotherBuildOpensSettingsEveryTimeAndReadsNoSecret) {
  ASSERT_TRUE(Vault::save("vault-key", "print-token").has_value());
  store("didShowWelcome", true);
  store("authorizedBuild", "another-build");
  launch();
  EXPECT_TRUE(settingsShown());
  for (int i = 0; i < 20; ++i) test::process_events();
  EXPECT_EQ(store_->reads, 0);
  EXPECT_FALSE(delegate->unlockedToken.has_value());
  // The key is still saved: the footer says to press Unlock… so this version can read it.
  EXPECT_EQ(delegate->status,
            QStringLiteral("Quillo was updated: press Unlock… in Settings so this version can read your saved key."));
  // The window offers Unlock… for the key stored by the other build.
  EXPECT_TRUE(delegate->form.keySaved);
  EXPECT_TRUE(delegate->form.needsUnlock);
}

TEST_F(LaunchTest, ALockedKeyringReadsAsNoKeyWithoutAPrompt) {
  ASSERT_TRUE(Vault::save("vault-key", "print-token").has_value());
  store("didShowWelcome", true);
  store("authorizedBuild", "test-build");
  store("authorizedOrigin", "https://quillo.news");
  keyring().lock();
  launch();
  settle();
  keyring().unlock();
  EXPECT_EQ(store_->reads, 2);
  EXPECT_FALSE(delegate->unlockedToken.has_value());
  // A keyring that stayed locked says so, and what tries again.
  EXPECT_EQ(delegate->status, QStringLiteral("Your keyring stayed locked, so Quillo could not read your key. Unlock… "
                                             "in Settings tries again."));
  EXPECT_EQ(delegate->health, Health::attention);
  EXPECT_FALSE(statuses.contains(QStringLiteral("Checking for a new issue…")));
}

TEST_F(LaunchTest, WithoutATrayTheWindowOpensEveryTimeWithTheMenuActions) {
  overrideTrayAvailable(false);
  store("didShowWelcome", true);
  store("authorizedBuild", "test-build");
  store("authorizedOrigin", "https://quillo.news");
  launch();
  ASSERT_TRUE(settingsShown());
  ASSERT_TRUE(delegate->timer && delegate->timer->isActive());
  auto* sync = delegate->settings->findChild<QPushButton*>(QStringLiteral("syncNow"));
  auto* read = delegate->settings->findChild<QPushButton*>(QStringLiteral("readLatest"));
  ASSERT_TRUE(sync && read);
  EXPECT_TRUE(sync->isVisibleTo(delegate->settings.get()));
  EXPECT_EQ(sync->text(), QStringLiteral("Sync now\u2026"));
  EXPECT_TRUE(read->isVisibleTo(delegate->settings.get()));
  // Unavailable, yet still there with the focus they may have: they say why when pressed.
  EXPECT_TRUE(sync->property("unavailable").toBool()) << "no key unlocked yet";
  EXPECT_TRUE(read->property("unavailable").toBool()) << "no issue downloaded yet";
  settle();
}

TEST_F(LaunchTest, AKeyIsReadSilentlyOnlyForTheServiceItWasAuthorizedFor) {
  ASSERT_TRUE(Vault::save("vault-key", "print-token").has_value());
  store("didShowWelcome", true);
  store("authorizedBuild", "test-build");
  store("authorizedOrigin", "https://quillo.news");
  store("origin", "https://elsewhere.example");  // written since by another process
  launch();
  for (int i = 0; i < 20; ++i) test::process_events();
  EXPECT_EQ(store_->reads, 0);
  EXPECT_FALSE(delegate->unlockedToken.has_value());
  EXPECT_EQ(delegate->status, QStringLiteral("Authorize your connection in Settings"));
  // The window offers what the status asks for.
  ASSERT_TRUE(settingsShown());
  EXPECT_TRUE(delegate->form.keySaved);
  EXPECT_TRUE(delegate->form.needsUnlock);
  EXPECT_TRUE(delegate->settings->findChild<QPushButton*>(QStringLiteral("unlock"))->isVisibleTo(delegate->settings.get()));
}

TEST_F(LaunchTest, AWindowOpenAtLaunchShowsTheSecretsOnceRead) {
  overrideTrayAvailable(false);
  ASSERT_TRUE(Vault::save("vault-key", "print-token").has_value());
  ASSERT_TRUE(Vault::save("https://trmnl.com/api/custom_plugins/x", "eink-webhook").has_value());
  store("didShowWelcome", true);
  store("authorizedBuild", "test-build");
  store("authorizedOrigin", "https://quillo.news");
  launch();
  ASSERT_TRUE(settingsShown());
  settle();
  ASSERT_EQ(delegate->unlockedToken, QStringLiteral("vault-key"));
  EXPECT_TRUE(delegate->form.keySaved);
  EXPECT_FALSE(delegate->form.needsUnlock);
  EXPECT_TRUE(delegate->form.webhookSaved);
  EXPECT_TRUE(delegate->form.connected);
  EXPECT_FALSE(delegate->settings->findChild<QPushButton*>(QStringLiteral("unlock"))->isVisibleTo(delegate->settings.get()));
}

TEST_F(LaunchTest, TheWindowFollowsTheTrayAndOffersQuitWithoutOne) {
  // The real watch on this test's private session bus, where no panel is yet.
  overrideTrayAvailable(std::nullopt);
  store("didShowWelcome", true);
  launch();
  ASSERT_TRUE(settingsShown());
  EXPECT_FALSE(delegate->item) << "no icon is made before there is a status area";
  QWidget* window = delegate->settings.get();
  auto* quit = window->findChild<QPushButton*>(QStringLiteral("quit"));
  auto* sync = window->findChild<QPushButton*>(QStringLiteral("syncNow"));
  ASSERT_TRUE(quit && sync);
  EXPECT_TRUE(quit->isVisibleTo(window));
  EXPECT_EQ(quit->text(), QStringLiteral("Quit Quillo"));
  quit->click();
  EXPECT_EQ(desktop->quits, 1);

  // The window follows the bus's word, without asking again and again.
  const auto until = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      test::process_events();
    }
    return done();
  };
  QDBusConnection bus = QDBusConnection::sessionBus();
  test::StandInWatcher watcher;  // a panel started late, its host with it
  ASSERT_TRUE(bus.registerVirtualObject(test::StandInWatcher::path(), &watcher));
  ASSERT_TRUE(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
  EXPECT_TRUE(until([&] { return !quit->isVisibleTo(window); }));
  EXPECT_FALSE(sync->isVisibleTo(window));
  ASSERT_TRUE(delegate->item);
  EXPECT_TRUE(delegate->item->isVisible());
  EXPECT_EQ(delegate->item->contextMenu(), delegate->menu.get());
  // The panel shows the menu itself: a plain click on the icon opens the window.
  delegate->settings->hide();
  emit delegate->item->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(settingsShown());
  EXPECT_FALSE(delegate->menu->isVisible());

  // It went away again: the window offers the menu's actions, and opens after a moment.
  delegate->settings->hide();
  ASSERT_TRUE(bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher")));
  EXPECT_TRUE(until([&] { return quit->isVisibleTo(window); }));
  EXPECT_TRUE(sync->isVisibleTo(window));
  ASSERT_TRUE(delegate->trayGone && delegate->trayGone->isActive());
  delegate->trayGone->setInterval(1);
  delegate->trayGone->start();
  EXPECT_TRUE(until([&] { return settingsShown(); }));
  bus.unregisterObject(test::StandInWatcher::path());
}

TEST_F(LaunchTest, PreviewModeReadsNothingAndSchedulesNothing) {
  ASSERT_TRUE(Vault::save("vault-key", "print-token").has_value());
  store("authorizedBuild", "test-build");
  store("authorizedOrigin", "https://quillo.news");
  store("automatic", true);
  launch({QStringLiteral("--preview-settings")});
  EXPECT_TRUE(settingsShown());
  EXPECT_FALSE(delegate->timer);
  EXPECT_FALSE(delegate->item) << "a preview shows no tray icon";
  EXPECT_EQ(delegate->status, QStringLiteral("Preview only · no network, printing or uploads"));
  EXPECT_EQ(delegate->form.printers,
            (QStringList{QStringLiteral("Brother HL-L2350DW"), QStringLiteral("Office LaserJet")}));
  for (int i = 0; i < 20; ++i) test::process_events();
  EXPECT_EQ(store_->reads, 0);
  EXPECT_FALSE(welcomed());
}

// The token a launcher hands a launch on Wayland: XDG_ACTIVATION_TOKEN, or DESKTOP_STARTUP_ID
// from a launcher that sets only that (GTK 3's launch context with GLib 2.74); on X11 the
// latter is a startup-notification id and no token.
TEST(LaunchActivationToken, ComesFromEitherVariableOnWaylandAndFromXdgActivationTokenAlone) {
  struct Case {
    const char* platform;
    const char* activationToken;
    const char* startupId;
    const char* expected;
  };
  for (const Case& c : {Case{"wayland", "xdg-token", "startup-id", "xdg-token"},
                        Case{"wayland", "", "gtk-token", "gtk-token"},
                        Case{"wayland-egl", "", "gtk-token", "gtk-token"},
                        Case{"wayland", "", "", ""},
                        Case{"xcb", "", "openbox-42-host-_TIME7", ""},
                        Case{"xcb", "xdg-token", "", "xdg-token"}})
    EXPECT_EQ(launchActivationToken(QString::fromLatin1(c.platform), QString::fromLatin1(c.activationToken),
                                    QString::fromLatin1(c.startupId)),
              QString::fromLatin1(c.expected))
        << c.platform << " " << c.activationToken << " " << c.startupId;
}

TEST_F(LaunchTest, ASecondLaunchAsksTheFirstToShowSettings) {
  const QString path = QString::fromStdString(dir / "instance");
  EXPECT_FALSE(InstanceChannel::handOver(path)) << "nobody is listening yet";

  InstanceChannel running;
  ASSERT_TRUE(running.listen(path));
  int requests = 0;
  QObject::connect(&running, &InstanceChannel::reopenRequested, [&] { ++requests; });

  std::atomic<int> answered = -1;
  std::thread second([&] { answered = InstanceChannel::handOver(path) ? 1 : 0; });
  while (answered < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    QCoreApplication::processEvents();
  }
  second.join();
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(requests, 1);

  // The later launch's activation token travels with the request (Wayland raises the window
  // with it); one that could not be a token is not passed on, and the request still counts.
  QStringList tokens;
  QObject::connect(&running, &InstanceChannel::reopenRequested, [&](const QString& token) { tokens << token; });
  for (const QString& token : {QStringLiteral("sway/1234_TIME42"), QStringLiteral("two words"), QString()}) {
    answered = -1;
    std::thread later([&] { answered = InstanceChannel::handOver(path, token) ? 1 : 0; });
    while (answered < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      QCoreApplication::processEvents();
    }
    later.join();
    EXPECT_EQ(answered, 1);
  }
  EXPECT_EQ(tokens, (QStringList{QStringLiteral("sway/1234_TIME42"), QString(), QString()}));
}

// ---- The real program ----------------------------------------------------------------------------

// The real program's environment, with a private runtime folder (its instance lock and socket)
// made in `dir`.
test::ProcessOptions programOptions(const test::TempDir& dir) {
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  test::ProcessOptions options;
  options.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", dir / "run"}, {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}, {"CUPS_SERVER", "/nonexistent/cups.sock"}};
  return options;
}

// Waits until `path` exists; false if it did not within a minute.
bool appears(const std::string& path) {
  for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::filesystem::exists(path);
}

TEST(LaunchProgram, PreviewSnapshotIsAPictureOfTheWindow) {
  keyring();
  test::qt_app();
  test::TempDir dir;
  const std::string out = dir / "out.png";
  const std::string ini = keyring().home() + "/.config/Quillo/QuilloBar.ini";
  const auto settingsText = [&] { return std::filesystem::exists(ini) ? test::read_file(ini) : std::string(); };
  const std::string before = settingsText();
  const auto result = test::run_process({test::quillobar_bin, "--preview-settings", "--snapshot", out},
                                        programOptions(dir));
  ASSERT_EQ(result.status, 0) << result.err;
  const QImage picture(QString::fromStdString(out));
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(picture.size(), QSize(480, 640));
  const QRgb first = picture.pixel(0, 0);
  bool varied = false;
  for (int y = 0; y < picture.height() && !varied; y += 3)
    for (int x = 0; x < picture.width() && !varied; x += 3) varied = picture.pixel(x, y) != first;
  EXPECT_TRUE(varied) << "the picture is blank";
  EXPECT_EQ(settingsText(), before) << "a preview leaves the stored settings alone";
}

TEST(LaunchProgram, ASecondInstanceHandsOverAndExits) {
  keyring();
  test::TempDir dir;
  const auto options = programOptions(dir);
  test::Child first({test::quillobar_bin}, options);
  ASSERT_TRUE(appears(dir / "run/QuilloBar.instance")) << "the first instance did not start listening";

  const auto second = test::run_process({test::quillobar_bin, "--show-settings"}, options);
  EXPECT_EQ(second.status, 0) << second.err;

  ::kill(first.pid(), SIGTERM);
  const auto ended = first.wait();
  EXPECT_EQ(ended.status, 128 + SIGTERM) << "the first instance kept running until stopped: " << ended.err;
}

// Waits until the instance lock at `path` names process `pid` (its first line).
bool holdsLock(const std::string& path, pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(path);
    std::string first;
    if (std::getline(in, first) && first == std::to_string(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(LaunchProgram, AnInstanceThatDoesNotAnswerIsNeverJoinedByASecondOne) {
  keyring();
  test::TempDir dir;
  const auto options = programOptions(dir);
  const std::string socket = dir / "run/QuilloBar.instance";
  std::optional<test::Child> first(std::in_place, std::vector<std::string>{test::quillobar_bin}, options);
  ASSERT_TRUE(appears(socket)) << "the first instance did not start listening";

  // A first instance that is alive but does not answer (its window held by a keyring prompt).
  ::kill(first->pid(), SIGSTOP);
  std::atomic<bool> ended = false;
  test::Child second({test::quillobar_bin, "--show-settings"}, options);
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ended) ::kill(second.pid(), SIGKILL);
  });
  const auto refused = second.wait();
  ended = true;
  watchdog.join();
  ::kill(first->pid(), SIGCONT);
  EXPECT_EQ(refused.status, 1) << "the second launch must end, not run beside the first: " << refused.err;
  EXPECT_NE(refused.err.find("Quillo is already running"), std::string::npos) << refused.err;

  // Awake again, the first one still takes the hand-over.
  EXPECT_EQ(test::run_process({test::quillobar_bin, "--show-settings"}, options).status, 0);

  // A crash leaves its lock and socket behind: the next launch becomes the instance.
  ::kill(first->pid(), SIGKILL);
  first->wait();
  first.reset();
  test::Child next({test::quillobar_bin}, options);
  // Hand over only once it is the instance: a launch that got there first would become it.
  ASSERT_TRUE(holdsLock(dir / "run/QuilloBar.lock", next.pid())) << "the launch after the crash did not take the lock";
  const auto handedOver = test::run_process({test::quillobar_bin, "--show-settings"}, options);
  EXPECT_EQ(handedOver.status, 0) << handedOver.err;
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.wait().status, 128 + SIGTERM) << "the launch after the crash kept running as the instance";
}

TEST(LaunchProgram, ALockLeftByAnotherHostNameIsTakenOver) {
  keyring();
  test::TempDir dir;
  const auto options = programOptions(dir);
  // What an earlier version left after a crash, before the machine got another name: a live
  // process id (the init process) on another host.
  test::write_file(dir / "run/QuilloBar.lock", "1\nQuilloBar\nearlier-name\n");
  test::Child first({test::quillobar_bin}, options);
  ASSERT_TRUE(holdsLock(dir / "run/QuilloBar.lock", first.pid())) << "the launch did not take the lock";
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait().status, 128 + SIGTERM);
}

// ---- Quit while a run is in flight ---------------------------------------------------------------

// The application's side of the test below, in a process of its own: a check whose companion
// takes a while is in flight when the event loop ends.
// Help and the version are answered at once, without a display: no application starts (Qt
// without a display would abort).
TEST(LaunchProgram, HelpAndVersionAnswerWithoutStartingTheApplication) {
  test::TempDir home;
  test::ProcessOptions options;
  options.env = {{"HOME", home.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                 {"QT_QPA_PLATFORM", std::nullopt}};
  for (const char* option : {"-h", "--help", "--version"}) {
    SCOPED_TRACE(option);
    const auto answer = test::run_process({test::quillobar_bin, option}, options);
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(answer.err, "");
    if (std::string(option) == "--version")
      EXPECT_TRUE(answer.out.rfind("QuilloBar ", 0) == 0 && answer.out.find('.') != std::string::npos) << answer.out;
    else
      EXPECT_NE(answer.out.find("--version"), std::string::npos) << answer.out;
  }
}

TEST(LeaveApplication, HelperProcess) {
  const std::string folder = qEnvironmentVariable("QUILLO_QUIT_HELPER").toStdString();
  if (folder.empty()) GTEST_SKIP() << "run by LeaveApplication.QuitDoesNotWaitForARunInFlight";
  // The application's own QApplication, as in runApplication, ended after the event loop.
  static int argc = 1;
  static char name[] = "QuilloBar";
  static char* argv[] = {name, nullptr};
  auto app = std::make_unique<QApplication>(argc, argv);
  AppEnvironment environment;
  environment.defaults = std::make_unique<QSettings>(QString::fromStdString(folder + "/settings.ini"), QSettings::IniFormat);
  environment.desktop = std::make_shared<test::RecordingDesktop>();
  const QString prefix = QString::fromStdString(folder + "/bundle");
  environment.bundlePath = [prefix] { return prefix; };
  environment.arguments = QStringList{QStringLiteral("QuilloBar")};
  auto delegate = std::make_unique<AppDelegate>(std::move(environment));
  delegate->defaults->setValue("origin", "https://news.example");
  delegate->unlockedToken = QStringLiteral("key-1");
  delegate->keyOrigin = QStringLiteral("https://news.example");
  delegate->runAgent(false);
  ASSERT_TRUE(delegate->busy);
  ASSERT_TRUE(appears(folder + "/bundle/libexec/quillo/started"));
  const int status = leaveApplication(0);
  delegate.reset();
  app.reset();
  std::exit(status);
}

TEST(LeaveApplication, QuitDoesNotWaitForARunInFlight) {
  test::TempDir dir;
  const std::string libexec = dir / "bundle/libexec/quillo";
  std::filesystem::create_directories(libexec);
  test::write_file(libexec + "/quillo-print",
                   "#!/bin/sh\n"
                   "dir=$(dirname \"$0\")\n"
                   "touch \"$dir/started\"\n"
                   "sleep 5\n"
                   "touch \"$dir/finished\"\n");
  std::filesystem::permissions(libexec + "/quillo-print", std::filesystem::perms::owner_all);
  test::ProcessOptions options;
  options.env = {{"QUILLO_QUIT_HELPER", dir.path()}, {"QT_QPA_PLATFORM", "offscreen"}};
  const auto helper = test::run_process(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=LeaveApplication.HelperProcess"},
      options);
  EXPECT_EQ(helper.status, 0) << helper.out << helper.err;
  EXPECT_TRUE(std::filesystem::exists(libexec + "/started"));
  EXPECT_FALSE(std::filesystem::exists(libexec + "/finished")) << "the process waited for the companion";
  EXPECT_TRUE(appears(libexec + "/finished")) << "the companion finishes on its own";
}

}  // namespace
}  // namespace quillo
