// "Print again…": when the menu and the trayless window offer it, the one question it asks
// (its texts, and Cancel as the default button of the real dialog), and the reprint it runs
// through the real quillo-print from the build tree against a private CUPS scheduler.

#include <gtest/gtest.h>

#include <QAction>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>

#include <fcntl.h>
#include <sys/stat.h>

#include "app/tests/app_test_support.hpp"
#include "desktop.hpp"
#include "settings_view.hpp"
#include "tests/support/cupsd.hpp"
#include "tools/sample_issue.hpp"

namespace quillo {
namespace {

class PrintAgain : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    delegate = test::make_delegate(home / "settings.ini", desktop);
    delegate->defaults->setValue("printer", "Office_Laser");
    delegate->defaults->setValue("destination", "printer");
    delegate->printerDescriptions.insert(QStringLiteral("Office_Laser"), QStringLiteral("Office laser (hall)"));
  }
  void TearDown() override {
    if (delegate) test::wait_for_run(*delegate);
    ::unsetenv("CUPS_SERVER");
  }

  std::string state() const { return home / ".config/quillo"; }

  // A1 as print leaves it: the stored copy and its receipt.
  void printed(const std::string& issue = "A1") const {
    std::filesystem::create_directories(state() + "/printed");
    tools::SampleIssue sample;
    sample.issue = issue;
    sample.pages = 2;
    test::write_file(state() + "/" + issue + ".pdf", tools::sample_issue_pdf(sample));
    test::write_file(state() + "/printed/" + issue + ".json",
                     "{\n  \"issue\": \"" + issue +
                         "\",\n  \"printedAt\": 1765800000,\n  \"printer\": \"Office_Laser\",\n  \"receipt\": \"request id "
                         "is Office_Laser-1 (1 file(s))\"\n}");
  }

  QAction* item() {
    delegate->refreshMenu();
    for (QAction* candidate : delegate->menu->actions())
      if (candidate->text() == QStringLiteral("Print again…")) return candidate;
    return nullptr;
  }

  test::TempDir home;
  std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
  std::unique_ptr<AppDelegate> delegate;
};

TEST_F(PrintAgain, OfferedForAPrintedIssueWhilePrintingIsTheDestinationAndNothingRuns) {
  ASSERT_NE(item(), nullptr);
  EXPECT_FALSE(item()->isEnabled());  // nothing printed yet
  printed();
  ASSERT_TRUE(test::wait_for_history(*delegate));
  struct Case {
    const char* destination;
    bool busy;
    bool enabled;
  };
  for (const Case c : {Case{"printer", false, true}, Case{"both", false, true}, Case{"display", false, false},
                       Case{"printer", true, false}}) {
    SCOPED_TRACE(std::string(c.destination) + (c.busy ? " busy" : ""));
    delegate->defaults->setValue("destination", c.destination);
    delegate->busy = c.busy;
    EXPECT_EQ(item()->isEnabled(), c.enabled);
    EXPECT_EQ(delegate->printAgainIssue().has_value(), c.enabled);
  }
  delegate->busy = false;

  // Without a tray the window offers it too, by the same rule.
  delegate->trayless = true;
  delegate->showSettings();
  delegate->trayless = true;
  delegate->offerTraylessActions();
  auto* button = delegate->settings->findChild<QPushButton*>(QStringLiteral("printAgain"));
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->isHidden());
  EXPECT_EQ(button->text(), QStringLiteral("Print again\u2026"));
  // The window asks again whenever what it shows changes (a saved destination, a finished run).
  delegate->defaults->setValue("destination", "printer");
  delegate->report(remark(QStringLiteral("Saved · printing"), Health::fine));
  EXPECT_FALSE(button->property("unavailable").toBool());
  delegate->defaults->setValue("destination", "display");
  delegate->report(remark(QStringLiteral("Saved · display only"), Health::fine));
  // Unavailable, it keeps any focus it has and says why when pressed.
  EXPECT_TRUE(button->property("unavailable").toBool());
}

TEST_F(PrintAgain, AsksOnceWithCancelTheDefaultAndCancelPrintsNothing) {
  printed("A0");
  printed("A1");  // printed at the same second as A0: the greater identifier counts as newer
  ASSERT_TRUE(test::wait_for_history(*delegate));
  desktop->answer = false;
  item()->trigger();
  test::process_events();
  ASSERT_EQ(desktop->questions.size(), 1u);
  const auto& question = desktop->questions[0];
  EXPECT_EQ(question.message, QStringLiteral("Print A1 again on Office laser (hall)?"));
  EXPECT_EQ(question.accept, QStringLiteral("Print Again"));
  EXPECT_EQ(question.cancel, QStringLiteral("Cancel"));
  EXPECT_TRUE(question.cancelDefault);
  EXPECT_FALSE(delegate->busy);
  EXPECT_FALSE(test::read_file(state() + "/printed/A1.json").contains("reprints"));
}

TEST_F(PrintAgain, TheRealDialogIsTitledQuilloWithCancelAsItsDefault) {
  test::qt_app();
  QtDesktop real;
  QString title, text, defaultButton;
  QStringList buttons;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    text = box->text();
    for (QAbstractButton* button : box->buttons()) buttons << button->text();
    defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
    // Return presses the default button.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(box, &press);
  });
  const bool accepted =
      real.confirmCancelDefault(QStringLiteral("Print A1 again on Office laser (hall)?"), QString(),
                                QStringLiteral("Print Again"), QStringLiteral("Cancel"));
  EXPECT_FALSE(accepted);
  EXPECT_EQ(title, QStringLiteral("Quillo"));
  EXPECT_EQ(text, QStringLiteral("Print A1 again on Office laser (hall)?"));
  EXPECT_TRUE(buttons.contains(QStringLiteral("Print Again")));
  EXPECT_TRUE(buttons.contains(QStringLiteral("Cancel")));
  EXPECT_EQ(defaultButton, QStringLiteral("Cancel"));
}

// Ten years of receipts: the menu and the Deliveries window show the latest issues, read on a
// worker thread; a receipt rewritten since (an old issue printed again) keeps its place.
TEST_F(PrintAgain, TenYearsOfReceiptsOfferTheLatestIssue) {
  constexpr qint64 day = 86400, base = 1450000000;
  std::filesystem::create_directories(state() + "/printed");
  const auto receipt = [&](const std::string& issue, qint64 at, qint64 written, const std::string& extra = "") {
    const std::string path = state() + "/printed/" + issue + ".json";
    test::write_file(path, "{\n  \"issue\": \"" + issue + "\",\n  \"printedAt\": " + std::to_string(at) +
                               ",\n  \"printer\": \"Office_Laser\",\n  \"receipt\": \"request id is Office_Laser-" +
                               issue.substr(1) + " (1 file(s))\"" + extra + "\n}");
    const timespec times[2] = {{written, 0}, {written, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  for (int i = 0; i < 3650; ++i) receipt("D" + std::to_string(i), base + i * day, base + i * day + 30);
  receipt("D7", base + 7 * day, base + 3650 * day,
          ",\n  \"reprints\": [{\"printedAt\": " + std::to_string(base + 3650 * day) + ", \"printer\": \"Office_Laser\"}]");
  ASSERT_TRUE(test::wait_for_history(*delegate));
  EXPECT_EQ(delegate->printAgainIssue(), QStringLiteral("D3649"));
  ASSERT_NE(item(), nullptr);
  EXPECT_TRUE(item()->isEnabled());

  delegate->showDeliveries();
  ASSERT_TRUE(test::wait_for_history(*delegate));
  auto* table = delegate->deliveriesWindow->findChild<QTreeWidget*>(QStringLiteral("deliveryList"));
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->topLevelItemCount(), 14);
  for (int row = 0; row < 14; ++row)
    EXPECT_EQ(table->topLevelItem(row)->text(0), QStringLiteral("D%1").arg(3649 - row)) << row;

  desktop->answer = false;
  item()->trigger();
  test::process_events();
  ASSERT_EQ(desktop->questions.size(), 1u);
  EXPECT_EQ(desktop->questions[0].message, QStringLiteral("Print D3649 again on Office laser (hall)?"));
}

TEST_F(PrintAgain, ConfirmedItPrintsTheStoredCopyOnceAndSaysSo) {
  QUILLO_REQUIRE_CUPSD();
  test::Cupsd cups;
  ::setenv("CUPS_SERVER", cups.socket().c_str(), 1);
  printed();
  ASSERT_TRUE(test::wait_for_history(*delegate));
  item()->trigger();
  test::process_events();
  ASSERT_EQ(desktop->questions.size(), 1u);
  ASSERT_TRUE(test::wait_for_run(*delegate));
  EXPECT_EQ(delegate->status, QStringLiteral("Printed A1 again on Office laser (hall)"));
  EXPECT_EQ(cups.accepted_jobs(), 1u);
  EXPECT_TRUE(test::read_file(state() + "/printed/A1.json").contains("\"reprints\""));

  // Without the stored copy the companion's words reach the status. (The reprint of a receipt
  // without a digest took the copy in the state folder and kept it as Quillo's own.)
  std::filesystem::remove(state() + "/A1.pdf");
  std::filesystem::remove(state() + "/printed/A1.pdf");
  item()->trigger();
  test::process_events();
  ASSERT_TRUE(test::wait_for_run(*delegate));
  EXPECT_TRUE(delegate->status.startsWith(QStringLiteral("Print again stopped: The stored copy of A1 ")))
      << delegate->status.toStdString();
  EXPECT_EQ(cups.accepted_jobs(), 1u);
}

}  // namespace
}  // namespace quillo
