// The printer list of the settings window against a private CUPS scheduler: read in the
// background, so that a stopped or a stalled (SIGSTOPped) scheduler never holds the window and
// the picker says why it is empty; queues that refuse jobs or are paused are marked; a queue
// added while the window is open appears (the scheduler's announcement on a private system
// bus); and the Sync now question names the printer by its description.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QDBusConnection>
#include <QDBusError>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/tests/app_test_support.hpp"
#include "printer_watch.hpp"
#include "tests/support/cupsd.hpp"

namespace quillo {
namespace {

class PrinterWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    desktop = std::make_shared<test::RecordingDesktop>();
    delegate = test::make_delegate(dir / "QuilloBar.ini", desktop, QString::fromStdString(dir.path()));
  }

  void TearDown() override {
    delegate.reset();
    qunsetenv("CUPS_SERVER");
  }

  QComboBox* picker() const { return delegate->settings->findChild<QComboBox*>(QStringLiteral("printer")); }
  QStringList entries() const {
    QStringList texts;
    for (int i = 0; i < picker()->count(); ++i) texts << picker()->itemText(i);
    return texts;
  }

  void lpadmin(const test::Cupsd& cupsd, const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"/usr/sbin/lpadmin"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    cupsd.client(argv);
  }

  test::TempDir dir;
  std::shared_ptr<test::RecordingDesktop> desktop;
  std::unique_ptr<AppDelegate> delegate;
};

// While the list is read from a scheduler that does not answer (or is gone), the event loop
// runs on: a 20 ms timer never waits long, and the window can be drawn. Returns the longest
// wait of the timer, in milliseconds, once the list came with `problem`.
qint64 longestStallWhileListing(AppDelegate& delegate, const QString& problem) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, longest = 0;
  int ticks = 0;
  QTimer ticker;
  ticker.setInterval(20);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longest = std::max(longest, clock.elapsed() - last);
    last = clock.elapsed();
    // The window paints meanwhile.
    if (++ticks % 10 == 0) {
      EXPECT_FALSE(delegate.settings->grab().isNull());
    }
  });
  ticker.start();
  delegate.showSettings();
  EXPECT_TRUE(test::wait_for_printers(delegate, [&] { return delegate.form.printersProblem == problem; }, 20))
      << delegate.form.printersProblem.toStdString();
  return std::max(longest, clock.elapsed() - last);
}

TEST_F(PrinterWatchTest, AStalledOrStoppedSchedulerNeverHoldsTheWindowAndTheListSaysSo) {
  QUILLO_REQUIRE_CUPSD();
  std::optional<test::Cupsd> cupsd(std::in_place);
  qputenv("CUPS_SERVER", cupsd->socket().c_str());
  delegate->printerWatch = std::make_unique<PrinterWatch>();
  delegate->printerWatch->limit = std::chrono::seconds(2);
  QObject::connect(delegate->printerWatch.get(), &PrinterWatch::listed, delegate.get(), &AppDelegate::adoptPrinters);
  delegate->showSettings();
  ASSERT_TRUE(test::wait_for_printers(*delegate, [&] { return !delegate->form.printers.isEmpty(); }));
  EXPECT_EQ(entries(), (QStringList{QStringLiteral("Choose a printer"), QStringLiteral("Office_Laser (default)")}));
  EXPECT_EQ(delegate->form.printer, QStringLiteral("Office_Laser"));

  // Stalled: the scheduler takes the connection but never answers.
  cupsd->pause();
  const qint64 stalled = longestStallWhileListing(*delegate, QStringLiteral("CUPS is not answering"));
  EXPECT_LT(stalled, 1000) << "the window waited for the scheduler";
  EXPECT_TRUE(delegate->form.printers.isEmpty()) << "no queue is offered that cannot be asked about";
  EXPECT_EQ(picker()->currentText(), QStringLiteral("CUPS is not answering"));
  EXPECT_EQ(delegate->form.printer, QStringLiteral("Office_Laser")) << "the choice waits for CUPS";

  // Back: the queue is offered again.
  cupsd->resume();
  delegate->showSettings();
  ASSERT_TRUE(test::wait_for_printers(*delegate, [&] { return !delegate->form.printers.isEmpty(); }));
  EXPECT_EQ(picker()->currentText(), QStringLiteral("Office_Laser (default)"));

  // Stopped: nobody listens any more.
  cupsd.reset();
  const qint64 stopped = longestStallWhileListing(*delegate, QStringLiteral("CUPS is not running"));
  EXPECT_LT(stopped, 1000);
  EXPECT_EQ(entries(), QStringList{QStringLiteral("CUPS is not running")});
}

TEST_F(PrinterWatchTest, QueuesThatRefuseJobsOrArePausedAreMarked) {
  QUILLO_REQUIRE_CUPSD();
  test::Cupsd cupsd;  // Office_Laser, the default
  cupsd.add_queue("Home");
  cupsd.add_queue("Spare");
  lpadmin(cupsd, {"-p", "Home", "-D", "Living room inkjet"});
  cupsd.reject("Office_Laser");
  cupsd.client({"/usr/sbin/cupsdisable", "Home"});
  qputenv("CUPS_SERVER", cupsd.socket().c_str());
  delegate->showSettings();
  ASSERT_TRUE(test::wait_for_printers(*delegate, [&] { return !delegate->form.printers.isEmpty(); }));
  EXPECT_EQ(entries(), (QStringList{QStringLiteral("Choose a printer"), QStringLiteral("Living room inkjet \u00b7 paused"),
                                    QStringLiteral("Office_Laser (default) \u00b7 not accepting jobs"),
                                    QStringLiteral("Spare")}));
}

// A bus of the test's own stands for the system bus, for the scheduler and the application.
// libdbus reads the bus addresses once, at the process's first connection: the address is set
// before anything connects (ctest runs each test in a process of its own).
class PrinterAnnouncementsTest : public PrinterWatchTest {
 protected:
  void SetUp() override {
    const std::string socket = busDir / "system_bus";
    bus.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                          "--address=unix:path=" + socket});
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(socket));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    PrinterWatchTest::SetUp();
  }
  void TearDown() override {
    PrinterWatchTest::TearDown();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  test::TempDir busDir;
  std::optional<test::Child> bus;
};

TEST_F(PrinterAnnouncementsTest, AQueueAddedWhileTheWindowIsOpenAppears) {
  QUILLO_REQUIRE_CUPSD();
  test::Cupsd cupsd;
  qputenv("CUPS_SERVER", cupsd.socket().c_str());
  delegate->showSettings();
  ASSERT_TRUE(test::wait_for_printers(*delegate, [&] { return !delegate->form.printers.isEmpty(); }));
  ASSERT_TRUE(QDBusConnection::systemBus().isConnected()) << QDBusConnection::systemBus().lastError().message().toStdString();
  EXPECT_TRUE(delegate->printerWatch->hearsChanges());

  cupsd.add_queue("Kitchen");
  lpadmin(cupsd, {"-p", "Kitchen", "-D", "Kitchen printer"});
  EXPECT_TRUE(test::wait_for_printers(*delegate, [&] { return delegate->form.printers.contains(QStringLiteral("Kitchen")); }, 10));
  EXPECT_TRUE(test::wait_for_printers(
      *delegate, [&] { return entries().contains(QStringLiteral("Kitchen printer")); }, 10))
      << entries().join(QStringLiteral(" | ")).toStdString();

  // Hidden, the window hears nothing: no reads while it is closed.
  while (test::wait_for_printers(*delegate, {}, 1)) {
  }
  delegate->settings->close();
  int reads = 0;
  QObject::connect(delegate.get(), &AppDelegate::printersListed, [&] { ++reads; });
  lpadmin(cupsd, {"-x", "Kitchen"});
  test::wait_for_printers(*delegate, {}, 2);
  EXPECT_EQ(reads, 0);
}

TEST_F(PrinterWatchTest, SyncNowNamesThePrinterByItsDescription) {
  QUILLO_REQUIRE_CUPSD();
  test::Cupsd cupsd;
  lpadmin(cupsd, {"-p", "Office_Laser", "-D", "Office laser, 2nd floor"});
  qputenv("CUPS_SERVER", cupsd.socket().c_str());
  delegate->defaults->setValue("destination", "printer");
  delegate->defaults->setValue("printer", "Office_Laser");
  delegate->readPrinters();
  ASSERT_TRUE(test::wait_for_printers(*delegate));
  desktop->answer = false;
  delegate->syncNow();
  ASSERT_EQ(desktop->questions.size(), 1u);
  EXPECT_TRUE(desktop->questions[0].informativeText.startsWith(
      QStringLiteral("Print one copy to Office laser, 2nd floor, up to 3 US Letter pages.")))
      << desktop->questions[0].informativeText.toStdString();
}

}  // namespace
}  // namespace quillo
