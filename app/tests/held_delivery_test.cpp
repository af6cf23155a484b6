// Holds and failures a person can act on, end to end: the real quillo-print from the build tree
// against the local Quillo stand-in and a private CUPS scheduler, a notification server on the
// test's session bus that records what the desktop is told, offscreen Qt.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLabel>
#include <QPushButton>

#include "app/tests/app_test_support.hpp"
#include "app/tests/recording_notifications.hpp"
#include "tests/support/cupsd.hpp"
#include "tests/support/pdf_builder.hpp"
#include "tests/support/stand_in.hpp"

namespace quillo {
namespace {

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
    delegate->unlockedToken = QString::fromUtf8(key);
    delegate->keyOrigin = origin;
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
  std::unique_ptr<AppDelegate> delegate;
};

TEST_F(HeldDelivery, ARefusingQueueIsAHoldInTheFirstRunToldOnceAndWithdrawnWhenResumed) {
  cups->reject("Office_Laser");
  const QString status = run(true);
  // The reason first, the printer by its description, within what the tray menu shows.
  EXPECT_TRUE(status.startsWith(QStringLiteral("Print stopped: Office laser (hall) is not accepting jobs. Check the "
                                               "printer, then resume printing in Settings.")))
      << status.toStdString();
  EXPECT_TRUE(QFileInfo::exists(marker()));
  ASSERT_TRUE(delegate->printHold);
  EXPECT_TRUE(delegate->trayAttention);
  EXPECT_EQ(delegate->form.health, static_cast<int>(Health::attention));
  ASSERT_EQ(summaries(), std::vector<QString>{QStringLiteral("Printing is on hold")});
  const test::NotifyCall told = notifications.server.calls[0];
  EXPECT_TRUE(told.body.contains(QString::fromUtf8(issue))) << told.body.toStdString();
  EXPECT_TRUE(told.body.contains(QStringLiteral("Office laser (hall) is not accepting jobs"))) << told.body.toStdString();

  // The card names the issue, the printer, lp's reason, and offers both answers.
  delegate->showSettings();
  auto* card = delegate->settings->findChild<QWidget*>(QStringLiteral("held"));
  ASSERT_TRUE(card && card->isVisibleTo(delegate->settings.get()));
  const QString text = delegate->settings->findChild<QLabel*>(QStringLiteral("heldText"))->text();
  EXPECT_TRUE(text.contains(QString::fromUtf8(issue) + QStringLiteral(" was sent to Office laser (hall) at ")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("lp refused it: Office laser (hall) is not accepting jobs"))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("may or may not"))) << text.toStdString();

  // The next tick finds the same hold: nothing new is told.
  cups->accept("Office_Laser");
  run(true);
  EXPECT_TRUE(delegate->status.startsWith(QStringLiteral("Printing is on hold: ") + QString::fromUtf8(issue)))
      << delegate->status.toStdString();
  EXPECT_EQ(notifications.server.calls.size(), 1u);
  EXPECT_EQ(cups->accepted_jobs("Office_Laser"), 0u);

  // "It did not print": the marker goes, the notification is withdrawn, the next delivery prints once.
  answer("resume");
  EXPECT_FALSE(QFileInfo::exists(marker()));
  EXPECT_EQ(notifications.server.closed, std::vector<uint>{told.id});
  EXPECT_FALSE(delegate->trayAttention);
  EXPECT_EQ(run(true), QStringLiteral("Sent to print queue"));
  EXPECT_EQ(cups->accepted_jobs("Office_Laser"), 1u);
  EXPECT_EQ(notifications.server.calls.size(), 1u);
}

TEST_F(HeldDelivery, AMarkerPresentAtLaunchIsAHoldAtLaunch) {
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home / ".config/quillo")));
  test::write_file(marker().toStdString(),
                   std::string(R"({"issue":")") + issue + R"(","printer":"Office_Laser","state":"submitting"})");
  delegate->applicationDidFinishLaunching();
  test::NotificationBus::settle();
  ASSERT_TRUE(delegate->printHold);
  EXPECT_EQ(delegate->printHold->issue, QString::fromUtf8(issue));
  EXPECT_TRUE(delegate->trayAttention);
  EXPECT_EQ(delegate->form.holdKind, 1);
  ASSERT_EQ(summaries(), std::vector<QString>{QStringLiteral("Printing is on hold")});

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
