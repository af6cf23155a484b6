// Holds and failures a person can act on, end to end: the real quillo-print from the build tree
// against the local Quillo stand-in and a private CUPS scheduler, a notification server on the
// test's session bus that records what the desktop is told, offscreen Qt.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <chrono>
#include <set>
#include <thread>

#include "app/tests/app_test_support.hpp"
#include "app/tests/recording_notifications.hpp"
#include "tests/support/cupsd.hpp"
#include "tests/support/pdf_builder.hpp"
#include "tests/support/stand_in.hpp"
#include "vault.hpp"

namespace quillo {
namespace {

// The keyring as a relaunched application reads it: the key stored, read without asking.
struct StoredSecrets final : SecretStore {
  QHash<QString, QString> items;
  std::optional<QString> read(const QString& account, bool) override {
    if (!items.contains(account)) return std::nullopt;
    return items.value(account);
  }
  std::expected<void, QString> save(const QString& secret, const QString& account) override {
    items.insert(account, secret);
    return {};
  }
  bool holds(const QString& account) override { return items.contains(account); }
};

class HeldDelivery : public ::testing::Test {
 protected:
  static constexpr const char* key = "qk_live.Held-Key_1";
  static constexpr const char* issue = "2026-12-16-morning";

  void SetUp() override {
    QUILLO_REQUIRE_CUPSD();
    test::qt_app();
    std::string skip;
    if (!notifications.start(skip)) GTEST_SKIP() << skip;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("CURL_CA_BUNDLE");
    ::unsetenv("QUILLO_PRINT_TOKEN");
    ::unsetenv("QUILLO_URL");
    ::unsetenv("QUILLO_EINK_WEBHOOK");
    cups.emplace();
    cups->client({"/usr/sbin/lpadmin", "-p", "Office_Laser", "-D", "Office laser (hall)"});
    ::setenv("CUPS_SERVER", cups->socket().c_str(), 1);
    service.emplace(key);
    service->write_curlrc(home.path());
    service->program({{"manifest", {test::manifest_answer(issue, 2)}}, {"pdf", {test::sample_answer(issue, 2)}}});

    delegate = test::make_delegate(home / "settings.ini", desktop);
    const QString origin = QString::fromStdString(service->origin());
    delegate->defaults->setValue("origin", origin);
    delegate->defaults->setValue("printer", "Office_Laser");
    delegate->defaults->setValue("destination", "printer");
    // An authorized build, as a relaunch finds it: the key is read silently and a check follows.
    delegate->defaults->setValue("authorizedBuild", "test-build");
    delegate->defaults->setValue("authorizedOrigin", origin);
    delegate->defaults->setValue("didShowWelcome", true);
    delegate->defaults->sync();
    secrets->items.insert(QStringLiteral("print-token"), QString::fromUtf8(key));
    delegate->secrets = secrets;
    delegate->unlockedToken = QString::fromUtf8(key);
    delegate->keyOrigin = origin;
  }

  // The application ends (`quit`: by its Quit item; otherwise it hands over to a fresh
  // instance) and a new process starts over the same settings and state folder: it launches,
  // reads the key and checks once. Nothing of the old process is kept.
  void relaunch(bool quit) {
    if (quit)
      delegate->quit();
    else
      delegate->restarting = true;
    test::NotificationBus::settle();
    delegate.reset();
    delegate = test::make_delegate(home / "settings.ini", desktop);
    delegate->secrets = secrets;
    launch();
  }

  // The launch: the key read silently, the check that follows it and the printer list.
  void launch() {
    delegate->applicationDidFinishLaunching();
    for (int i = 0; i < 1000 && !delegate->unlockedToken; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      test::process_events();
    }
    ASSERT_TRUE(delegate->unlockedToken);
    ASSERT_TRUE(test::wait_for_run(*delegate));
    // The queues' descriptions come from CUPS in the background.
    test::wait_for_printers(*delegate, [this] { return delegate->printerDescription("Office_Laser") != "Office_Laser"; });
    test::NotificationBus::settle();
  }

  // Answers through the window's button; the delivery it starts at once runs to its end (it may
  // have ended already: the five-minute timer never fires within a test, so what the callers
  // find delivered afterwards was delivered by the answer).
  void answerAndDeliver(const char* button) {
    answer(button);
    test::process_events();
    EXPECT_TRUE(test::wait_for_run(*delegate));
    test::NotificationBus::settle();
  }

  // With QUILLO_SNAPSHOT_DIR set (scripts/snapshots), a picture of the settings window as it is
  // now, scrolled to the top, is written there as `name`.
  void picture(const char* name) const {
    const QString folder = qEnvironmentVariable("QUILLO_SNAPSHOT_DIR");
    if (folder.isEmpty()) return;
    delegate->settings->resize(std::max(480, delegate->settings->minimumWidth()),
                               std::max(640, delegate->settings->minimumHeight()));
    test::process_events();
    EXPECT_TRUE(delegate->settings->grab().save(folder + QLatin1Char('/') + QString::fromLatin1(name)));
  }

  QLabel* card() const { return delegate->settings->findChild<QLabel*>(QStringLiteral("heldText")); }
  QPushButton* button(const char* name) const {
    return delegate->settings->findChild<QPushButton*>(QString::fromLatin1(name));
  }

  void TearDown() override {
    if (delegate) test::wait_for_run(*delegate);
    ::unsetenv("CUPS_SERVER");
  }

  QString run(bool delivery) {
    delegate->runAgent(delivery);
    EXPECT_TRUE(test::wait_for_run(*delegate));
    test::NotificationBus::settle();
    return delegate->status;
  }

  // Answers the hold through the window's button and waits for the companion.
  void answer(const char* button) {
    QEventLoop loop;
    QObject::connect(delegate.get(), &AppDelegate::settled, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    delegate->settings->findChild<QPushButton*>(QString::fromLatin1(button))->click();
    if (delegate->busy) loop.exec();
    test::NotificationBus::settle();
  }

  QString marker() const { return QString::fromStdString(home / ".config/quillo/pending-print.json"); }
  std::vector<QString> summaries() const { return notifications.summaries(); }

  test::NotificationBus notifications;
  test::TempDir home;
  std::optional<test::Cupsd> cups;
  std::optional<test::StandIn> service;
  std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
  std::shared_ptr<StoredSecrets> secrets = std::make_shared<StoredSecrets>();
  std::unique_ptr<AppDelegate> delegate;
};

TEST_F(HeldDelivery, ARefusingQueueIsAHoldInTheFirstRunToldOnceAndWithdrawnWhenResumed) {
  cups->reject("Office_Laser");
  const QString status = run(true);
  // The reason first, the printer by its description, within what the tray menu shows.
  const QString refused = QStringLiteral("Printing is on hold: Office laser (hall) is not accepting jobs; ") +
                          QString::fromUtf8(issue) +
                          QStringLiteral(" was not queued. Check the printer, then choose Print it now in Settings.");
  EXPECT_EQ(status, refused);
  EXPECT_TRUE(QFileInfo::exists(marker()));
  ASSERT_TRUE(delegate->printHold);
  EXPECT_TRUE(delegate->trayAttention);
  EXPECT_EQ(delegate->form.health, static_cast<int>(Health::attention));
  ASSERT_EQ(summaries(), std::vector<QString>{QStringLiteral("Printing is on hold")});
  const test::NotifyCall told = notifications.server.calls[0];
  // One instruction, the printer named once, no word of lp.
  const QString said = QStringLiteral("The printer refused ") + QString::fromUtf8(issue) +
                       QStringLiteral("; nothing was queued. Office laser (hall) is not accepting jobs. Check the "
                                      "printer, then choose Print it now in Settings.");
  EXPECT_EQ(told.body, said);

  // The card says the same and offers Print it now beside the two answers.
  delegate->showSettings();
  auto* held = delegate->settings->findChild<QWidget*>(QStringLiteral("held"));
  ASSERT_TRUE(held && held->isVisibleTo(delegate->settings.get()));
  EXPECT_EQ(card()->text(), said);
  EXPECT_TRUE(button("printNow")->isVisibleTo(delegate->settings.get()));
  EXPECT_TRUE(button("holdArrived")->isVisibleTo(delegate->settings.get()));
  EXPECT_TRUE(button("resume")->isVisibleTo(delegate->settings.get()));
  EXPECT_FALSE(button("heldQueue")->isVisibleTo(delegate->settings.get())) << "nothing was queued";
  picture("hold-refused.png");

  // The next tick finds the same hold: the reason stands and nothing new is told.
  cups->accept("Office_Laser");
  EXPECT_EQ(run(true), refused);
  EXPECT_EQ(card()->text(), said);
  EXPECT_EQ(notifications.server.calls.size(), 1u);
  EXPECT_EQ(cups->accepted_jobs("Office_Laser"), 0u);

  // "It did not print": the marker goes, the notification is withdrawn and the issue prints
  // once, at once.
  answerAndDeliver("resume");
  EXPECT_EQ(desktop->questions.size(), 1u);
  EXPECT_FALSE(QFileInfo::exists(marker()));
  EXPECT_EQ(notifications.server.closed, std::vector<uint>{told.id});
  EXPECT_FALSE(delegate->trayAttention);
  EXPECT_EQ(delegate->status, QStringLiteral("Sent to print queue"));
  EXPECT_EQ(cups->accepted_jobs("Office_Laser"), 1u);
  EXPECT_EQ(run(true), QStringLiteral("Already printed"));
  EXPECT_EQ(cups->accepted_jobs("Office_Laser"), 1u);
  EXPECT_EQ(notifications.server.calls.size(), 1u);
}

TEST_F(HeldDelivery, ARefusalsReasonSurvivesARelaunchAndQuitLeavesNoNotificationBehind) {
  cups->reject("Office_Laser");
  const QString refused = run(true);
  ASSERT_TRUE(refused.contains(QStringLiteral("not accepting jobs"))) << refused.toStdString();
  ASSERT_EQ(notifications.server.live.size(), 1u);

  // Quit withdraws it; the relaunch finds the same refusal in the marker and tells it once. Its
  // check does not cover the hold.
  relaunch(true);
  EXPECT_EQ(delegate->status, refused);
  EXPECT_EQ(delegate->form.health, static_cast<int>(Health::attention));
  EXPECT_TRUE(delegate->form.holdPrintNowOffered);
  EXPECT_TRUE(delegate->form.holdText.startsWith(QStringLiteral("The printer refused ") + QString::fromUtf8(issue)))
      << delegate->form.holdText.toStdString();
  EXPECT_EQ(notifications.server.live.size(), 1u);
  EXPECT_EQ(notifications.server.calls.back().body, delegate->form.holdText);
  picture("relaunch-hold-refused.png");

  // A hand-over to a fresh instance replaces the notification instead of adding one.
  const uint shown = notifications.server.calls.back().id;
  relaunch(false);
  EXPECT_EQ(delegate->status, refused);
  EXPECT_EQ(notifications.server.live, std::set<uint>{shown});

  // A tick changes nothing of it.
  EXPECT_EQ(run(true), refused);
  EXPECT_EQ(notifications.server.live, std::set<uint>{shown});
}

TEST_F(HeldDelivery, AfterARelaunchWithAnUncertainPrintTheStatusLineIsTheHolds) {
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home / ".config/quillo")));
  test::write_file(marker().toStdString(),
                   std::string(R"({"issue":")") + issue + R"(","printer":"Office_Laser","state":"submitting"})");
  relaunch(true);
  const QString held = QStringLiteral("Printing is on hold: ") + QString::fromUtf8(issue) +
                       QStringLiteral(" may or may not have printed on Office laser (hall). Check the printer and its "
                                      "queue, then answer in Settings whether it printed.");
  EXPECT_EQ(delegate->status, held);
  EXPECT_TRUE(delegate->item == nullptr || delegate->item->toolTip().endsWith(held));
  EXPECT_EQ(delegate->form.status, held) << "the footer";
  EXPECT_EQ(delegate->form.health, static_cast<int>(Health::attention));
  // Two answers only: nobody knows whether it printed.
  EXPECT_FALSE(delegate->form.holdPrintNowOffered);
  EXPECT_FALSE(button("printNow")->isVisibleTo(delegate->settings.get()));
  EXPECT_TRUE(button("resume")->isVisibleTo(delegate->settings.get()));
  picture("hold-uncertain.png");
  ASSERT_EQ(notifications.server.live.size(), 1u);
  EXPECT_TRUE(notifications.server.calls.back().body.endsWith(
      QStringLiteral("Check the printer and its queue, then answer in Settings whether it printed.")));
}

TEST_F(HeldDelivery, PrintItNowPrintsTheRefusedIssueOnceAtOnce) {
  cups->reject("Office_Laser");
  run(true);
  delegate->showSettings();
  ASSERT_TRUE(button("printNow")->isVisibleTo(delegate->settings.get()));
  cups->accept("Office_Laser");
  answerAndDeliver("printNow");
  EXPECT_TRUE(desktop->questions.empty()) << "nothing was queued: nothing to ask";
  EXPECT_FALSE(QFileInfo::exists(marker()));
  EXPECT_EQ(delegate->status, QStringLiteral("Sent to print queue"));
  EXPECT_EQ(cups->accepted_jobs("Office_Laser"), 1u);
  EXPECT_TRUE(notifications.server.live.empty());
  EXPECT_FALSE(delegate->settings->findChild<QWidget*>(QStringLiteral("held"))->isVisibleTo(delegate->settings.get()));
}

TEST_F(HeldDelivery, AMarkerPresentAtLaunchIsAHoldAtLaunch) {
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home / ".config/quillo")));
  test::write_file(marker().toStdString(),
                   std::string(R"({"issue":")") + issue + R"(","printer":"Office_Laser","state":"submitting"})");
  delegate->unlockedToken.reset();
  launch();
  ASSERT_TRUE(delegate->printHold);
  EXPECT_EQ(delegate->printHold->issue, QString::fromUtf8(issue));
  EXPECT_TRUE(delegate->trayAttention);
  EXPECT_EQ(delegate->form.holdKind, 1);
  // One notification: naming the printer by its description once CUPS gave it replaces it.
  ASSERT_EQ(notifications.server.live.size(), 1u);
  for (const test::NotifyCall& call : notifications.server.calls) {
    EXPECT_EQ(call.summary, QStringLiteral("Printing is on hold"));
    EXPECT_EQ(call.id, notifications.server.calls[0].id);
  }
  EXPECT_TRUE(notifications.server.calls.back().body.contains(QStringLiteral("Office laser (hall)")));

  // "It printed": the issue gets its receipt and is never printed again.
  answer("holdArrived");
  EXPECT_FALSE(QFileInfo::exists(marker()));
  EXPECT_EQ(notifications.server.closed, std::vector<uint>{notifications.server.calls[0].id});
  EXPECT_EQ(run(true), QStringLiteral("Already printed"));
  EXPECT_EQ(cups->accepted_jobs("Office_Laser"), 0u);
}

TEST_F(HeldDelivery, AGoodDeliveryWithdrawsTheRefusedKeyNotice) {
  delegate->unlockedToken = QStringLiteral("qk_live.Someone-Else");
  run(true);
  ASSERT_EQ(summaries(), std::vector<QString>{QStringLiteral("Your delivery key was refused")});
  run(true);  // the next tick: the same refusal
  EXPECT_EQ(notifications.server.calls.size(), 1u);
  delegate->unlockedToken = QString::fromUtf8(key);
  EXPECT_EQ(run(true), QStringLiteral("Sent to print queue"));
  EXPECT_EQ(notifications.server.closed, std::vector<uint>{notifications.server.calls[0].id});
  EXPECT_FALSE(delegate->trayAttention);
}

}  // namespace
}  // namespace quillo
