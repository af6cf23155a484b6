// Desktop notifications, against a small notification server on the test's session bus that
// records every Notify and CloseNotification call. Run inside dbus-run-session (scripts/test
// does); without a session bus the tests are skipped.

#include <gtest/gtest.h>

#include "app/tests/app_test_support.hpp"
#include "app/tests/recording_notifications.hpp"
#include <QLabel>
#include "delivery_run.hpp"
#include "notifications.hpp"
#include "status_text.hpp"

namespace quillo {
namespace {

class Notifications : public ::testing::Test {
 protected:
  // SetUp must make the Qt application before the bus server starts. If start fails, the test is
  // skipped and the text it left in skip is the reason. HOME is pointed at the temporary folder
  // before the delegate is built, so anything it keeps under the home folder stays inside the
  // test.
  void SetUp() override {
    test::qt_app();
    std::string skip;
    if (!notifications.start(skip)) GTEST_SKIP() << skip;
    ::setenv("HOME", home.path().c_str(), 1);
    delegate = test::make_delegate(home / "settings.ini", desktop, QString::fromStdString(home / "no-bundle"));
  }

  // say reports one outcome and then settles the bus, so any Notify or CloseNotification it caused
  // is recorded before the test looks at the server's lists.
  void say(const Outcome& outcome) {
    delegate->report(outcome);
    test::NotificationBus::settle();
  }

  test::NotificationBus notifications;
  test::TempDir home;
  std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
  std::unique_ptr<AppDelegate> delegate;
};

// The first Notice field is built from the reason, and the last one, true, marks the notice
// urgent. The first test shows the effect: the same stop reported twice, even with a progress
// report between, adds only one Notify call.
Outcome printStopped(const QString& reason) {
  return failing(QStringLiteral("Print stopped: ") + reason,
                 Notice{QStringLiteral("print-stopped:") + reason, QStringLiteral("Printing stopped"), reason, true});
}

TEST_F(Notifications, AFailureIsToldOnceReplacedByTheNextAndWithdrawnWhenItIsOver) {
  // calls is a reference, so it also sees the entries the server records after each later say.
  const auto& calls = notifications.server.calls;
  say(printStopped(QStringLiteral("Another print run is in progress")));
  say(progress(QStringLiteral("Checking for a new issue…")));
  say(printStopped(QStringLiteral("Another print run is in progress")));  // five minutes later: the same
  // One call for three reports. The progress report in between does not withdraw the failure, and
  // the repeat of the same stop is not news.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, QStringLiteral("Printing stopped"));
  // A replaces id of 0 asks the server for a new notification rather than replacing one on screen.
  EXPECT_EQ(calls[0].replaces, 0u);
  EXPECT_EQ(calls[0].app, QStringLiteral("Quillo"));
  EXPECT_EQ(calls[0].icon, QStringLiteral("quillo"));
  // Actions come in key and label pairs: "default" is the key a click on the notification sends,
  // and here its label is Open Settings.
  EXPECT_EQ(calls[0].actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open Settings")}));
  EXPECT_EQ(calls[0].hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("QuilloBar"));
  // Urgency 2 is the critical level of the desktop notifications specification.
  EXPECT_EQ(calls[0].hints.value(QStringLiteral("urgency")).toInt(), 2);
  EXPECT_TRUE(delegate->trayAttention);

  // Another failure takes its place.
  say(attention(QString::fromUtf16(status_text::refusedKey),
                Notice{QStringLiteral("refused-key"), QStringLiteral("Your delivery key was refused"),
                       QString::fromUtf16(status_text::refusedKey), true}));
  ASSERT_EQ(calls.size(), 2u);
  // The new failure replaces the notification already shown, by its id, so only one is on screen
  // and nothing needs closing.
  EXPECT_EQ(calls[1].replaces, calls[0].id);
  EXPECT_TRUE(notifications.server.closed.empty());

  // A remark (a refused Save) changes nothing; a good result withdraws it.
  say(remark(QStringLiteral("Choose a printer, or deliver to e-ink"), Health::attention));
  EXPECT_TRUE(notifications.server.closed.empty());
  say(fine(QStringLiteral("Sent to print queue")));
  // The good result closes the notification now on screen, which is the replacing one, not the
  // first.
  EXPECT_EQ(notifications.server.closed, (std::vector<uint>{calls[1].id}));
  EXPECT_FALSE(delegate->trayAttention);
  // Withdrawing sends CloseNotification only; no new Notify is made.
  EXPECT_EQ(calls.size(), 2u);

  // The same trouble after a good result is news again.
  say(printStopped(QStringLiteral("Another print run is in progress")));
  ASSERT_EQ(calls.size(), 3u);
  // After the withdrawal the next failure starts a fresh notification instead of replacing the
  // closed one.
  EXPECT_EQ(calls[2].replaces, 0u);
}

TEST_F(Notifications, ChoosingANotificationOpensSettings) {
  say(printStopped(QStringLiteral("Another print run is in progress")));
  ASSERT_EQ(notifications.server.calls.size(), 1u);
  EXPECT_FALSE(delegate->settings);
  // An id the application never received must be ignored, so the window stays closed.
  notifications.click(notifications.server.calls[0].id + 1000);  // someone else's notification
  test::NotificationBus::settle();
  EXPECT_FALSE(delegate->settings);
  notifications.click(notifications.server.calls[0].id);
  test::NotificationBus::settle();
  ASSERT_TRUE(delegate->settings);
  EXPECT_TRUE(delegate->settings->isVisible());
}

// deliveredNotice is a plain function of the outcome, so this test needs no bus and no fixture.
TEST(DeliveredNotice, NamesTheIssueAndWhereItWent) {
  Outcome outcome = fine(QStringLiteral("Sent to print queue · Uploaded to TRMNL · awaiting screen refresh"));
  outcome.issue = QStringLiteral("2026-12-15-morning");
  outcome.printer = QStringLiteral("HP OfficeJet 3830 (kitchen)");
  // The summary text and issue alone are not enough: with neither step marked delivered there is
  // no notice.
  EXPECT_FALSE(deliveredNotice(outcome)) << "nothing delivered now";
  outcome.print.state = StepOutcome::State::delivered;
  // A display step that was already done adds nothing to the body; only the printed step is named.
  outcome.display.state = StepOutcome::State::alreadyDone;
  auto notice = deliveredNotice(outcome);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->summary, QStringLiteral("Your newspaper is here"));
  EXPECT_EQ(notice->body, QStringLiteral("2026-12-15-morning was sent to HP OfficeJet 3830 (kitchen)."));
  EXPECT_FALSE(notice->urgent);
  outcome.display.state = StepOutcome::State::delivered;
  notice = deliveredNotice(outcome);
  ASSERT_TRUE(notice);
  // Once the display step is delivered in this run too, the body also tells of the upload.
  EXPECT_TRUE(notice->body.contains(QStringLiteral("front page of 2026-12-15-morning was uploaded to your TRMNL display")));
}

TEST_F(Notifications, ANewBuildWaitingForUnlockIsAnnouncedAtLaunch) {
  // A stored authorized build that differs from the running one, together with a welcome already
  // shown, is what makes launch announce the update.
  delegate->defaults->setValue("authorizedBuild", "an-older-build");
  delegate->defaults->setValue("didShowWelcome", true);
  delegate->applicationDidFinishLaunching();
  test::NotificationBus::settle();
  ASSERT_FALSE(notifications.server.calls.empty());
  EXPECT_EQ(notifications.server.calls[0].summary, QStringLiteral("Quillo was updated"));
  EXPECT_TRUE(notifications.server.calls[0].body.contains(QStringLiteral("Unlock\u2026")));
  // The footer says what to press, with the key still saved.
  EXPECT_TRUE(delegate->status.contains(QStringLiteral("press Unlock…"))) << delegate->status.toStdString();
}

// With empty settings, launch opens the settings window and sends no notification.
TEST_F(Notifications, AFirstLaunchIsNeutral) {
  delegate->applicationDidFinishLaunching();
  test::NotificationBus::settle();
  EXPECT_EQ(delegate->health, Health::neutral);
  EXPECT_FALSE(delegate->trayAttention);
  ASSERT_TRUE(delegate->settings);
  EXPECT_EQ(delegate->settings->findChild<QLabel*>(QStringLiteral("connection"))->text(),
            QStringLiteral("Not connected yet"));
  EXPECT_TRUE(notifications.server.calls.empty());
}

}  // namespace
}  // namespace quillo
