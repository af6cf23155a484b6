// The delivery run end to end: the real quillo-print from the build tree against the local
// Quillo and TRMNL stand-in and a private CUPS scheduler, headless. A scripted companion covers
// the outputs that the real one does not produce on demand.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QTimer>
#include <QTreeWidget>
#include <QRegularExpression>
#include <cstdlib>

#include "app/tests/app_test_support.hpp"
#include "common/sha256.hpp"
#include "delivery_run.hpp"
#include "held_delivery.hpp"
#include "previews.hpp"
#include "status_text.hpp"
#include "tests/support/cupsd.hpp"
#include "tests/support/pdf_builder.hpp"
#include "tests/support/stand_in.hpp"

namespace quillo {
namespace {

using nlohmann::json;

// The status a print step leaves when lp queued the job.
const QString sentToPrint = QStringLiteral("Sent to print queue");
// The status a sync step leaves after an upload.
const QString uploaded = QStringLiteral("Uploaded to TRMNL · awaiting screen refresh");

// ---- Against the real companion -----------------------------------------------------------

class DeliveryRun : public ::testing::Test {
 protected:
  // The only key the service accepts. The logging test checks that it never reaches standard
  // error.
  static constexpr const char* key = "qk_live.Delivery-Key_1";
  static constexpr const char* issue = "2026-12-15-morning";

  // HOME points at the temporary folder, so the companion's state, feed and curlrc go there. The
  // QUILLO_* and CURL_CA_BUNDLE values of the outer shell are cleared so they cannot reach a run.
  // The scheduler is built before CUPS_SERVER is set because the socket path comes from it.
  void SetUp() override {
    QUILLO_REQUIRE_CUPSD();
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("CURL_CA_BUNDLE");
    ::unsetenv("QUILLO_PRINT_TOKEN");
    ::unsetenv("QUILLO_URL");
    ::unsetenv("QUILLO_EINK_WEBHOOK");
    cups.emplace();
    ::setenv("CUPS_SERVER", cups->socket().c_str(), 1);
    // The service accepts only key, and write_curlrc puts the curl settings for reaching it into
    // the temporary home.
    service.emplace(key);
    service->write_curlrc(home.path());
    readyIssue(3);

    // The delegate gets a matching origin and keyOrigin, a printer and a webhook, so every test
    // starts with a complete setup and changes only what it needs.
    delegate = test::make_delegate(home / "settings.ini", desktop);
    origin = QString::fromStdString(service->origin());
    delegate->defaults->setValue("origin", origin);
    delegate->defaults->setValue("printer", "Office_Laser");
    delegate->unlockedToken = QString::fromUtf8(key);
    delegate->keyOrigin = origin;
    delegate->unlockedWebhook = QStringLiteral("https://trmnl.com/api/custom_plugins/quillo-app-test");
  }

  void TearDown() override {
    // Waits for any run still going before the scheduler, the service and the home are destroyed
    // with the fixture.
    if (delegate) test::wait_for_run(*delegate);
    ::unsetenv("CUPS_SERVER");
  }

  // The service offers an issue of `pages` pages; every manifest request sees it.
  void readyIssue(unsigned pages) const {
    // Each kind of request gets the same answer however often it is asked, so a download and a
    // later print both see the issue.
    service->program({{"manifest", {test::manifest_answer(issue, pages)}}, {"pdf", {test::sample_answer(issue, pages)}}});
  }

  void setDestination(const char* destination) const { delegate->defaults->setValue("destination", destination); }

  // Runs to the end and returns the status it left.
  QString run(bool delivery) {
    // runAgent(true) is a delivery and runAgent(false) is a check. busy must be set as soon as the
    // call returns, because the run goes on in the background.
    delegate->runAgent(delivery);
    EXPECT_TRUE(delegate->busy);
    EXPECT_TRUE(test::wait_for_run(*delegate));
    return delegate->status;
  }

  std::size_t uploads() const { return service->requests("webhook").size(); }
  std::size_t jobs() const { return cups->accepted_jobs("Office_Laser"); }
  // The feed folder is derived from the home, the origin and the key, so changing any of them
  // points to another folder.
  QString feed() const { return feedDirectory(QString::fromStdString(home.path()), origin, QString::fromUtf8(key)); }
  QString pdf() const { return feed() + "/" + issue + ".pdf"; }

  test::TempDir home;
  std::optional<test::Cupsd> cups;
  std::optional<test::StandIn> service;
  std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
  std::unique_ptr<AppDelegate> delegate;
  QString origin;
};

TEST_F(DeliveryRun, CheckOnlyNeverPrintsRendersOrUploads) {
  setDestination("both");
  delegate->defaults->setValue("automatic", true);
  // The check reports the stored automatic setting and touches neither the printer nor the
  // display.
  EXPECT_EQ(run(false), QStringLiteral("Latest issue ready · automatic delivery on"));
  delegate->defaults->setValue("automatic", false);
  EXPECT_EQ(run(false), QStringLiteral("Latest issue ready · automatic delivery off"));

  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(uploads(), 0u);
  EXPECT_FALSE(QFileInfo::exists(framePath(pdf(), "display.png")));
  // The application finds the issue where the companion stored it.
  EXPECT_EQ(delegate->cachedPDF(), pdf());
  EXPECT_EQ(test::menu_items(*delegate)[2], std::pair(QStringLiteral("Read latest issue"), true));
}

TEST_F(DeliveryRun, ServiceStatesBecomeStatusLines) {
  struct Case {
    json control;
    QString status;
  } cases[] = {
      {{{"manifest", {{{"json", {{"enabled", false}, {"issue", {{"id", issue}}}}}}}}},
       QStringLiteral("Enable local delivery in Quillo web preferences")},
      {{{"manifest", {{{"json", {{"enabled", true}}}}}}}, QStringLiteral("Waiting for your first issue")},
      {{{"manifest", {{{"status", 503}, {"body", "down for maintenance"}}}}},
       QStringLiteral("Check failed: Quillo request failed: curl: (22) The requested URL returned error: 503")},
  };
  for (const Case& c : cases) {
    service->program(c.control);
    const QString status = run(true);
    EXPECT_TRUE(status.startsWith(c.status)) << status.toStdString();
    EXPECT_FALSE(status.endsWith('\n'));
  }
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(DeliveryRun, PrintsOnceThenReportsAlreadyPrinted) {
  // A queue name holding "disabled" must not read as the disabled outcome.
  cups->add_queue("Office_disabled");
  delegate->defaults->setValue("printer", "Office_disabled");
  setDestination("printer");
  EXPECT_EQ(run(true), sentToPrint);
  // The second delivery finds the receipt of the first, so the queue gets exactly one job.
  EXPECT_EQ(run(true), QStringLiteral("Already printed"));
  EXPECT_EQ(cups->accepted_jobs("Office_disabled"), 1u);
  EXPECT_EQ(uploads(), 0u);
  EXPECT_FALSE(QFileInfo::exists(framePath(pdf(), "display.png")));
}

// A real issue with photographs runs to megabytes; the app reads the whole validated copy for
// its digest, so no bound meant for small state records may stop it.
TEST_F(DeliveryRun, AnIssueOfSeveralMegabytesPrints) {
  // The PDF is padded to 3 MiB (3u << 20 bytes), and the check below confirms the stored copy is
  // larger than 2 MiB.
  service->program({{"manifest", {test::manifest_answer(issue, 2)}}, {"pdf", {test::sample_answer(issue, 2, 3u << 20)}}});
  setDestination("printer");
  EXPECT_EQ(run(true), sentToPrint);
  ASSERT_GT(QFileInfo(pdf()).size(), 2 << 20);
  EXPECT_EQ(jobs(), 1u);
}

TEST_F(DeliveryRun, BothDeliversOnceThenReportsBothDone) {
  setDestination("both");
  // With an unrecognised model value the frame still comes out 1872 × 1404, as the size check
  // below expects.
  delegate->defaults->setValue("displayModel", "x");
  EXPECT_EQ(run(true), sentToPrint + " · " + uploaded);
  EXPECT_EQ(run(true), QStringLiteral("Already printed · Display already synced"));
  EXPECT_EQ(jobs(), 1u);
  ASSERT_EQ(uploads(), 1u);
  // The bytes sent to the webhook are exactly the PNG kept beside the issue, named after the issue
  // with .display.png.
  const QByteArray frame = QByteArray::fromStdString(service->upload(service->requests("webhook")[0]));
  EXPECT_EQ(QImage::fromData(frame, "PNG").size(), QSize(1872, 1404));
  EXPECT_EQ(frame.toStdString(), test::read_file(framePath(pdf(), "display.png").toStdString()));
  const QFileInfo written(framePath(pdf(), "display.png"));
  EXPECT_TRUE(written.isFile());
  EXPECT_EQ(written.fileName(), QString::fromUtf8(issue) + ".display.png");
}

TEST_F(DeliveryRun, HalftonePhotosMakeANewFrameForTheNextUpload) {
  setDestination("display");
  // This first run uploads the frame with sharp photos.
  delegate->defaults->setValue("displayPhotos", "threshold");
  EXPECT_EQ(run(true), uploaded);
  const std::string sharp = test::read_file(framePath(pdf(), "display.png").toStdString());

  // The front page's photograph becomes a halftone: a frame not uploaded yet, which the
  // pacing holds back for now.
  delegate->defaults->setValue("displayPhotos", "dithered");
  const QString status = run(true);
  EXPECT_TRUE(status.startsWith(QStringLiteral("Display waiting: TRMNL takes one upload every five minutes; next try at ")))
      << status.toStdString();
  // Waiting on the pacing leaves health neutral rather than raising attention.
  EXPECT_EQ(delegate->health, Health::neutral);
  // The delivery asked for is tried again once the wait is over.
  ASSERT_TRUE(delegate->retry);
  EXPECT_TRUE(delegate->retry->isActive());
  // The retry fires after 200 to 302 seconds, around TRMNL's five minutes.
  EXPECT_GT(delegate->retry->interval(), 200 * 1000);
  EXPECT_LE(delegate->retry->interval(), 302 * 1000);
  EXPECT_EQ(uploads(), 1u);
  const std::string halftone = test::read_file(framePath(pdf(), "display.png").toStdString());
  EXPECT_NE(halftone, sharp);
  const QString expected = framePath(pdf(), "expected.png");
  // renderFrame returns nullopt on success. The stored frame must match a separate render of the
  // same PDF with the same model and photo setting.
  EXPECT_EQ(renderFrame(QString::fromStdString(test::quillo_render_bin), pdf(), expected, DisplayModel::og, DisplayPhotos::dithered), std::nullopt);
  EXPECT_EQ(halftone, test::read_file(expected.toStdString()));

  // Back to sharp photos: the frame already uploaded.
  delegate->defaults->setValue("displayPhotos", "threshold");
  // The threshold frame was the one already uploaded, so nothing is sent.
  EXPECT_EQ(run(true), QStringLiteral("Display already synced"));
}

TEST_F(DeliveryRun, DeliveriesShowsEveryIssueUploadedWithItsTime) {
  setDestination("display");
  EXPECT_EQ(run(true), uploaded);
  // The next day's issue, after TRMNL's five minutes: the records say the upload was earlier.
  const auto dir = held_delivery::displayDirectory(QString::fromStdString(home.path()), *delegate->unlockedWebhook);
  ASSERT_TRUE(dir);
  // Both the last-synced and the last-attempt records are moved 600 s earlier, so the pacing sees
  // its five minutes as over and the second issue uploads without a wait.
  for (const auto& [name, member] : {std::pair{"last-synced.json", "uploadedAt"}, std::pair{"last-attempt.json", "attemptedAt"}}) {
    const std::string path = (*dir + "/" + name).toStdString();
    json record = json::parse(test::read_file(path));
    record[member] = record.at(member).get<std::uint64_t>() - 600;
    test::write_file(path, record.dump());
  }
  service->program({{"manifest", {test::manifest_answer("2026-12-16-morning", 2)}},
                    {"pdf", {test::sample_answer("2026-12-16-morning", 2)}}});
  EXPECT_EQ(run(true), uploaded);
  EXPECT_EQ(uploads(), 2u);

  // The history is read in the background, so the window opens only after it has been loaded.
  ASSERT_TRUE(test::wait_for_history(*delegate));
  delegate->showDeliveries();
  auto* window = delegate->deliveriesWindow.get();
  // The title the desktop shows is this and the application's name: "Deliveries — Quillo".
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Deliveries"));
  auto* list = window->findChild<QTreeWidget*>(QStringLiteral("deliveryList"));
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("2026-12-16-morning"));
  EXPECT_EQ(list->topLevelItem(1)->text(0), QString::fromUtf8(issue));
  // Neither issue was printed, and each has an upload time in the display column.
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(list->topLevelItem(row)->text(1), QStringLiteral("not printed"));
    EXPECT_NE(list->topLevelItem(row)->text(3), QStringLiteral("—")) << "row " << row;
  }
  EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("deliveriesNote"))->text(),
            QStringLiteral("2 issues, newest first, as Quillo's receipts record them."));
}

TEST_F(DeliveryRun, TheTopOfThePageMakesTheFrameWhenChosen) {
  setDestination("display");
  delegate->defaults->setValue("displayLayout", "top");
  delegate->defaults->setValue("displayPhotos", "dithered");
  EXPECT_EQ(run(true), uploaded);
  const QString expected = framePath(pdf(), "expected.png");
  // The top layout gives exactly the top-layout render and differs from the default layout's
  // render of the same PDF.
  EXPECT_EQ(renderFrame(QString::fromStdString(test::quillo_render_bin), pdf(), expected, DisplayModel::og, DisplayPhotos::dithered, DisplayLayout::top), std::nullopt);
  EXPECT_EQ(test::read_file(framePath(pdf(), "display.png").toStdString()), test::read_file(expected.toStdString()));
  EXPECT_EQ(renderFrame(QString::fromStdString(test::quillo_render_bin), pdf(), expected, DisplayModel::og, DisplayPhotos::dithered), std::nullopt);
  EXPECT_NE(test::read_file(framePath(pdf(), "display.png").toStdString()), test::read_file(expected.toStdString()));
}

TEST_F(DeliveryRun, DisplayOnlyDownloadsUpToFourPagesAndNeverPrints) {
  setDestination("display");
  delegate->defaults->setValue("maxPages", 1);
  EXPECT_EQ(run(true), uploaded);
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(uploads(), 1u);
  // The download record keeps the limit the download ran with: 4, not the stored 1.
  const json record = json::parse(test::read_file((feed() + "/latest.json").toStdString()));
  EXPECT_EQ(record.at("printPages"), 3);
}

TEST_F(DeliveryRun, FailedPrintStopsBeforeTheDisplay) {
  setDestination("both");
  // The scheduler refuses jobs on the queue, so lp fails and the display step is never reached.
  cups->reject("Office_Laser");
  const QString status = run(true);
  // lp's reason first, then what to do; the display was not tried, and the status says so.
  EXPECT_EQ(status, QStringLiteral("Printing is on hold: Office_Laser is not accepting jobs; ") + QString::fromUtf8(issue) +
                        QStringLiteral(" was not queued. Check the printer, then choose Print it now in Settings. The "
                                       "display was not updated."));
  // The marker lp's refusal left is a hold in this same run.
  EXPECT_EQ(delegate->health, Health::attention);
  // The hold names the issue, so Print it now in Settings can queue it later.
  ASSERT_TRUE(delegate->printHold);
  EXPECT_EQ(delegate->printHold->issue, QString::fromUtf8(issue));
  EXPECT_EQ(uploads(), 0u);
  EXPECT_FALSE(QFileInfo::exists(framePath(pdf(), "display.png")));
}

// A port on 127.0.0.1 that nobody listens on.
int closedPort() {
  // Binding to port 0 on loopback lets the system choose a free port. getsockname reads which port
  // it was, and closing the socket leaves nobody listening there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Everything the process writes to standard error while it lives.
class StderrCapture {
 public:
  // stderr is flushed first so buffered text goes to the old target. fd 2 is then pointed at the
  // file, and the original is kept in saved_ for restore.
  explicit StderrCapture(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    // Restores fd 2 before reading, which flushes anything still buffered so the file holds all of
    // it.
    restore();
    return test::read_file(path_);
  }

 private:
  void restore() {
    // saved_ is -1 after the first restore, so the destructor does nothing after text() was
    // called.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST_F(DeliveryRun, FailuresReadAsWhatToDoAndGoToStandardError) {
  setDestination("printer");
  StderrCapture captured(home / "stderr.txt");

  // A key the service does not know: HTTP 401 at the check, and 403 at the print step.
  delegate->unlockedToken = QStringLiteral("qk_live.Someone-Else");
  EXPECT_EQ(run(true), QString::fromUtf16(status_text::refusedKey));
  EXPECT_EQ(delegate->health, Health::attention);
  delegate->unlockedToken = QString::fromUtf8(key);
  // The download reads the manifest twice and succeeds, and the print step's third read gets 403.
  // That refusal also becomes refusedKey.
  service->program({{"manifest", {test::manifest_answer(issue, 3), test::manifest_answer(issue, 3),
                                  json{{"status", 403}, {"json", {{"error", "forbidden"}}}}}},
                    {"pdf", {test::sample_answer(issue, 3)}}});
  EXPECT_EQ(run(true), QString::fromUtf16(status_text::refusedKey));

  // A service that cannot be reached: its host and the reason in plain words.
  const QString unreachable = QStringLiteral("https://127.0.0.1:%1").arg(closedPort());
  delegate->defaults->setValue("origin", unreachable);
  delegate->keyOrigin = unreachable;
  EXPECT_EQ(run(false), QStringLiteral("Check failed: Can't reach ") + unreachable.mid(8) +
                            QStringLiteral(": the connection was refused or the network is down."));
  EXPECT_EQ(delegate->health, Health::failing);
  delegate->defaults->setValue("origin", origin);
  delegate->keyOrigin = origin;

  // A queue that rejects jobs: the reason, as the last line of the companion's failure said it.
  readyIssue(4);
  cups->reject("Office_Laser");
  const QString rejected = run(true);
  EXPECT_TRUE(rejected.startsWith(QStringLiteral("Printing is on hold: Office_Laser is not accepting jobs;")))
      << rejected.toStdString();
  // The whole status is the tray icon's tool tip (the menu cuts it at 90 characters); no tray here,
  // so the settings window shows it whole instead.
  delegate->showSettings();
  EXPECT_EQ(delegate->settings->findChild<QLabel*>(QStringLiteral("status"))->text(), rejected);
  EXPECT_TRUE(delegate->settings->findChild<QLabel*>(QStringLiteral("status"))->textInteractionFlags() &
              Qt::TextSelectableByMouse);

  // A missing companion: its path and what to do (with no hold standing, which the status line
  // would show instead).
  ASSERT_TRUE(QFile::remove(QString::fromStdString(home / ".config/quillo/pending-print.json")));
  // This delegate uses a bundle folder that has no companion in it, so the run fails to start the
  // helper.
  auto missing = test::make_delegate(home / "missing.ini", desktop, QString::fromStdString(home / "no-bundle"));
  missing->defaults->setValue("origin", origin);
  missing->unlockedToken = QString::fromUtf8(key);
  missing->keyOrigin = origin;
  missing->runAgent(false);
  ASSERT_TRUE(test::wait_for_run(*missing));
  EXPECT_EQ(missing->status, QStringLiteral("Check failed: Quillo's helper program is missing: ") +
                                 QString::fromStdString(home / "no-bundle/libexec/quillo/quillo-print") +
                                 QStringLiteral(". Reinstall Quillo."));

  // Every status change is one line on standard error, in order, with no secret in it.
  const QString log = QString::fromStdString(captured.text());
  QStringList lines = log.split('\n', Qt::SkipEmptyParts);
  // Only lines with the status prefix are counted; other diagnostics may also reach stderr.
  lines = lines.filter(QRegularExpression(QStringLiteral("^Quillo status: ")));
  EXPECT_TRUE(lines.contains(QStringLiteral("Quillo status: Delivering your newspaper…"))) << log.toStdString();
  EXPECT_TRUE(lines.contains(QStringLiteral("Quillo status: ") + QString::fromUtf16(status_text::refusedKey)));
  EXPECT_TRUE(lines.contains(QStringLiteral("Quillo status: ") + rejected)) << log.toStdString();
  EXPECT_TRUE(lines.contains(QStringLiteral("Quillo status: ") + missing->status)) << log.toStdString();
  // Exactly two checks ran (the unreachable origin and the missing companion), each logging its
  // start line once.
  EXPECT_EQ(lines.filter(QStringLiteral("Checking for a new issue…")).size(), 2) << log.toStdString();
  EXPECT_FALSE(log.contains(QString::fromUtf8(key)));
  EXPECT_FALSE(log.contains(QStringLiteral("Someone-Else")));
  // Neither key nor any part of the webhook's path may appear anywhere in the log.
  EXPECT_FALSE(log.contains(QStringLiteral("custom_plugins")));
}

TEST_F(DeliveryRun, IssueOrPermissionGoneAtPrintTimeStopsThePrint) {
  setDestination("both");
  // The download reads the manifest twice; the print step's read sees the change.
  for (const json& changed : {json{{"json", {{"enabled", false}}}}, json{{"json", {{"enabled", true}}}}}) {
    service->program({{"manifest", {test::manifest_answer(issue, 3), test::manifest_answer(issue, 3), changed}},
                      {"pdf", {test::sample_answer(issue, 3)}}});
    EXPECT_EQ(run(true), QStringLiteral("Print stopped: delivery permission changed"));
  }
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(DeliveryRun, PrintThenRenderFailureKeepsThePrintedItem) {
  setDestination("both");
  // The check stores the issue. A folder made at the frame's path then makes the render fail,
  // after the print has been queued.
  run(false);  // the issue is stored; block its frame path with a folder
  ASSERT_TRUE(QDir().mkpath(framePath(pdf(), "display.png")));
  const QString status = run(true);
  EXPECT_TRUE(status.startsWith(sentToPrint + " · Display render failed: ")) << status.toStdString();
  // The failure detail after the prefix must not be empty.
  EXPECT_GT(status.size(), (sentToPrint + " · Display render failed: ").size());
  EXPECT_EQ(jobs(), 1u);
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(DeliveryRun, RefusedUploadFollowsThePrintedItem) {
  setDestination("both");
  service->program({{"manifest", {test::manifest_answer(issue, 3)}},
                    {"pdf", {test::sample_answer(issue, 3)}},
                    {"webhook", {{{"status", 422}, {"json", {{"error", "bad image"}}}}}}});
  const QString status = run(true);
  EXPECT_TRUE(status.startsWith(sentToPrint + " · Display stopped: ")) << status.toStdString();
  EXPECT_FALSE(status.contains(QStringLiteral("Quillo: "))) << status.toStdString();
  EXPECT_EQ(jobs(), 1u);
}

TEST_F(DeliveryRun, IncompleteSetupStopsADeliveryBeforeAnyRun) {
  struct Case {
    const char* destination;
    const char* printer;
    bool webhook;
  } cases[] = {{"both", nullptr, true}, {"both", "Office_Laser", false}, {"printer", nullptr, true},
               {"display", "Office_Laser", false}};
  for (const Case& c : cases) {
    setDestination(c.destination);
    delegate->defaults->remove("printer");
    if (c.printer) delegate->defaults->setValue("printer", c.printer);
    if (!c.webhook) delegate->unlockedWebhook.reset();
    else delegate->unlockedWebhook = QStringLiteral("https://trmnl.com/api/custom_plugins/quillo-app-test");
    delegate->status = QString();
    // The delivery is refused before any run starts: busy stays false and the service sees no
    // request.
    delegate->runAgent(true);
    EXPECT_FALSE(delegate->busy);
    EXPECT_EQ(delegate->status, QStringLiteral("Finish device setup in Settings")) << c.destination;
    EXPECT_EQ(test::menu_items(*delegate)[0].first, QStringLiteral("Finish device setup in Settings"));
  }
  EXPECT_TRUE(service->requests().empty());
  // A check needs neither.
  EXPECT_EQ(run(false), QStringLiteral("Latest issue ready · automatic delivery off"));
}

TEST_F(DeliveryRun, NoRunWithoutAKeyInPreviewModeOrForAnotherOrigin) {
  delegate->status = QStringLiteral("unchanged");
  // An empty key and a missing key both block every run, and the status is left as it was.
  delegate->unlockedToken = QString();  // present but empty
  delegate->runAgent(true);
  delegate->runAgent(false);
  delegate->unlockedToken.reset();
  delegate->runAgent(false);
  EXPECT_FALSE(delegate->busy);
  EXPECT_EQ(delegate->status, QStringLiteral("unchanged"));

  auto preview = test::make_delegate(home / "preview.ini", desktop, test::stage_dir(),
                                     {QStringLiteral("QuilloBar"), QStringLiteral("--preview-settings")});
  preview->defaults->setValue("origin", origin);
  preview->unlockedToken = QString::fromUtf8(key);
  preview->keyOrigin = origin;
  preview->runAgent(false);
  preview->tick();
  EXPECT_FALSE(preview->busy);

  // Another writer of the settings pointed the origin elsewhere: the key is not sent there.
  delegate->unlockedToken = QString::fromUtf8(key);
  // The origin differs from keyOrigin, so no run starts and the key is not sent to that origin.
  delegate->defaults->setValue("origin", "https://quillo.news.attacker.example");
  delegate->runAgent(false);
  EXPECT_FALSE(delegate->busy);
  EXPECT_EQ(delegate->status, QStringLiteral("Authorize your connection in Settings"));
  // With no keyOrigin recorded, even the original origin needs authorizing again.
  delegate->keyOrigin.reset();
  delegate->defaults->setValue("origin", origin);
  delegate->runAgent(false);
  EXPECT_EQ(delegate->status, QStringLiteral("Authorize your connection in Settings"));

  EXPECT_TRUE(service->requests().empty());
}

TEST_F(DeliveryRun, TimerTickWhileARunIsInFlightIsDropped) {
  setDestination("printer");
  delegate->defaults->setValue("automatic", true);
  delegate->runAgent(true);  // "Sync now…" confirmed
  ASSERT_TRUE(delegate->busy);
  // The tick and the check arrive while the delivery is busy. Both are dropped, so the status
  // stays on the delivery's line.
  delegate->tick();
  delegate->runAgent(false);
  EXPECT_EQ(delegate->status, QStringLiteral("Delivering your newspaper…"));
  ASSERT_TRUE(test::wait_for_run(*delegate));
  EXPECT_EQ(delegate->status, sentToPrint);
  test::process_events();
  EXPECT_FALSE(delegate->busy);
  // One download (manifest, PDF, manifest) and one print (manifest, PDF, manifest).
  EXPECT_EQ(service->requests("manifest").size(), 4u);
  EXPECT_EQ(jobs(), 1u);

  // An idle tick runs with the stored "automatic".
  delegate->defaults->setValue("automatic", false);
  // An idle tick runs a check with the stored automatic, which is now false.
  delegate->tick();
  EXPECT_EQ(delegate->status, QStringLiteral("Checking for a new issue…"));
  ASSERT_TRUE(test::wait_for_run(*delegate));
  // The issue offered was printed above: it is not "ready".
  EXPECT_EQ(delegate->status, QStringLiteral("Latest issue already delivered · automatic delivery off"));
}

TEST_F(DeliveryRun, RunSettingsAreCopiedWhenTheRunStarts) {
  setDestination("printer");
  delegate->runAgent(true);
  // Changes after the start do not reach the run in flight.
  setDestination("display");
  delegate->defaults->setValue("printer", "Nowhere");
  delegate->unlockedToken = QStringLiteral("another-key");
  ASSERT_TRUE(test::wait_for_run(*delegate));
  EXPECT_EQ(delegate->status, sentToPrint);
  EXPECT_EQ(jobs(), 1u);
  EXPECT_EQ(uploads(), 0u);
}

// ---- Against a scripted companion ---------------------------------------------------------

// A quillo-print stand-in in a layout of its own: every command records its arguments and
// environment beside the script and answers with the output and status it was given.
class ScriptedCompanion : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("QUILLO_PRINT_TOKEN");
    ::unsetenv("QUILLO_URL");
    ::unsetenv("QUILLO_EINK_WEBHOOK");
    ASSERT_TRUE(QDir().mkpath(libexec()));
    // The script writes its arguments one per line to <command>.args and its environment to
    // <command>.env, then prints <command>.out if present. It exits with the number in
    // <command>.status, or 0 when there is none.
    test::write_file((libexec() + "/quillo-print").toStdString(),
                     "#!/bin/sh\n"
                     "dir=$(dirname \"$0\")\n"
                     "printf '%s\\n' \"$@\" > \"$dir/$1.args\"\n"
                     "env > \"$dir/$1.env\"\n"
                     "[ -f \"$dir/$1.out\" ] && cat \"$dir/$1.out\"\n"
                     "exit $(cat \"$dir/$1.status\" 2>/dev/null || echo 0)\n");
    // Owner read and execute only, which is enough for the shell to run it.
    QFile::setPermissions(libexec() + "/quillo-print", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // The frames are drawn by the real renderer, found beside the companion.
    ASSERT_TRUE(QFile::link(QString::fromStdString(test::quillo_render_bin), libexec() + "/quillo-render"));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home / "feed")));
    // One Letter page for the renderer to draw the frame from.
    test::write_file(issuePdf().toStdString(), test::letter_pdf(1, "0 g 72 600 468 120 re f"));

    // The delegate looks for the companion under disabled-bundle/libexec/quillo, where the script
    // was written.
    delegate = test::make_delegate(home / "settings.ini", desktop, QString::fromStdString(home / "disabled-bundle"));
    delegate->defaults->setValue("origin", "https://news.example");
    delegate->defaults->setValue("printer", "Office_Laser");
    delegate->unlockedToken = QStringLiteral("key-1");
    delegate->keyOrigin = QStringLiteral("https://news.example");
    delegate->unlockedWebhook = QStringLiteral("https://trmnl.com/api/custom_plugins/x");
  }
  void TearDown() override { test::wait_for_run(*delegate); }

  QString libexec() const { return QString::fromStdString(home / "disabled-bundle/libexec/quillo"); }
  QString issuePdf() const { return QString::fromStdString(home / "feed/A1.pdf"); }
  // Sets what the script prints and its exit status for one command; both stay until forget().
  void answer(const char* command, const std::string& output, int status = 0) const {
    test::write_file((libexec() + "/" + command + ".out").toStdString(), output);
    test::write_file((libexec() + "/" + command + ".status").toStdString(), std::to_string(status));
  }
  // Removes every answer and every record, so a command that did not run in the next case leaves
  // no .args file.
  void forget() const {
    for (const char* command : {"download", "print", "sync"})
      for (const char* kind : {".out", ".status", ".args", ".env"}) QFile::remove(libexec() + "/" + command + kind);
  }
  // Returns nullopt when the command never ran. chop(1) drops the final newline from printf, so
  // split gives no empty last element.
  std::optional<QStringList> arguments(const char* command) const {
    QFile file(libexec() + "/" + command + ".args");
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QString text = QString::fromUtf8(file.readAll());
    text.chop(1);
    return text.split('\n');
  }
  QStringList environment(const char* command) const {
    QFile file(libexec() + "/" + command + ".env");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n') : QStringList();
  }
  // A download answer that points at the issue PDF written in SetUp.
  std::string ready() const { return R"({"issue":"A1","pageCount":1,"pdf":")" + issuePdf().toStdString() + R"(","printPages":1,"state":"ready"})" "\n"; }
  QString run(bool delivery) {
    delegate->runAgent(delivery);
    EXPECT_TRUE(test::wait_for_run(*delegate));
    return delegate->status;
  }

  test::TempDir home;
  std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
  std::unique_ptr<AppDelegate> delegate;
};

TEST_F(ScriptedCompanion, OutputsBecomeTheResultTable) {
  const std::string pdf = issuePdf().toStdString();
  struct Case {
    const char* destination;
    std::string download;
    int downloadStatus;
    std::optional<std::string> print;  // none: no answer given
    std::optional<std::string> sync;
    QString status;
  } cases[] = {
      {"printer", R"({"issue":"A1","state":"ready"})", 0, {}, {}, "No validated issue available"},
      {"printer", R"({"issue":7,"pdf":")" + pdf + "\"}", 0, {}, {}, "No validated issue available"},
      {"printer", R"({"issue":"A1","pdf":"/nonexistent/A1.pdf"})", 0, {}, {}, "Validated PDF is unavailable"},
      {"printer", ready() + "warning: disk almost full\n", 0, {}, {},
       "Check failed: " + QString::fromStdString(ready()) + "warning: disk almost full"},
      {"printer", "[1,2]", 0, {}, {}, "Check failed: [1,2]"},
      {"printer", ready(), 1, {}, {}, "Check failed: " + QString::fromStdString(ready()).trimmed()},
      {"printer", "", 0, {}, {}, "Check failed: "},
      {"printer", ready(), 0, "Local printing is disabled in your Quillo preferences.\n", {},
       "Print stopped: delivery permission changed"},
      {"printer", ready(), 0, "No issue ready yet.\n", {}, "Print stopped: delivery permission changed"},
      {"printer", ready(), 0, "Already printed A1.\n", {}, "Already printed"},
      // Quiet outcomes count only as whole lines, not as words inside other output.
      {"printer", ready(), 0, "Ready: disabled_No_issue, one US Letter sheet. PDF: /home/disabled/A1.pdf\n"
                              "request id is Office_Laser-7 (1 file(s))\n", {}, "Sent to print queue"},
      {"both", ready(), 0, "Already printed A1.\n", R"({"issue":"A1","state":"already_synced"})" "\n",
       "Already printed · Display already synced"},
      {"display", ready(), 0, {}, R"({"issue":"already_synced","message":"Uploaded to TRMNL.","state":"uploaded"})" "\n",
       "Uploaded to TRMNL · awaiting screen refresh"},
  };
  for (const Case& c : cases) {
    forget();
    delegate->defaults->setValue("destination", c.destination);
    answer("download", c.download, c.downloadStatus);
    if (c.print) answer("print", *c.print);
    if (c.sync) answer("sync", *c.sync);
    EXPECT_EQ(run(true), c.status) << c.download;
  }
}

TEST_F(ScriptedCompanion, StepsGetTheirArgumentsAndOnlyTheirSecrets) {
  ::setenv("QUILLO_URL", "https://inherited.example", 1);
  delegate->defaults->setValue("destination", "both");
  delegate->defaults->setValue("displayModel", "x");
  delegate->defaults->setValue("maxPages", 2);
  answer("download", ready());
  answer("print", "request id is Office_Laser-1 (1 file(s))\n");
  answer("sync", R"({"issue":"A1","message":"Uploaded","state":"uploaded"})" "\n");
  EXPECT_EQ(run(true), sentToPrint + " · " + uploaded);
  ::unsetenv("QUILLO_URL");

  // The print step is told the SHA-256 of the downloaded PDF, so it prints only that exact copy.
  const QString digest = QString::fromStdString(sha256_hex(test::read_file(issuePdf().toStdString())));
  EXPECT_EQ(arguments("download"), QStringList({"download", "--max-pages", "2"}));
  EXPECT_EQ(arguments("print"), QStringList({"print", "--printer", "Office_Laser", "--max-pages", "2", "--expected-issue",
                                             "A1", "--expected-sha256", digest}));
  EXPECT_EQ(arguments("sync"), QStringList({"sync", "--image", QString::fromStdString(home / "feed/A1.display.png"),
                                            "--issue", "A1", "--width", "1872", "--height", "1404"}));
  // The download and print steps get the configured origin and key, and never the webhook.
  for (const char* step : {"download", "print"}) {
    EXPECT_TRUE(environment(step).contains("QUILLO_URL=https://news.example")) << step;
    EXPECT_TRUE(environment(step).contains("QUILLO_PRINT_TOKEN=key-1")) << step;
    EXPECT_TRUE(environment(step).filter("QUILLO_EINK_WEBHOOK=").isEmpty()) << step;
  }
  // Sync gets the webhook but not the key; QUILLO_URL reaches it only as inherited from the
  // process.
  EXPECT_TRUE(environment("sync").contains("QUILLO_EINK_WEBHOOK=https://trmnl.com/api/custom_plugins/x"));
  EXPECT_TRUE(environment("sync").filter("QUILLO_PRINT_TOKEN=").isEmpty());
  EXPECT_TRUE(environment("sync").contains("QUILLO_URL=https://inherited.example"));  // inherited, not added
  EXPECT_TRUE(QImage(QString::fromStdString(home / "feed/A1.display.png")).size() == QSize(1872, 1404));
}

// Stored values of 0, 5, -1 or none run with 3, while 1 and 4 pass through. A display-only run
// downloads 4 and never prints.
TEST_F(ScriptedCompanion, PageLimitOutsideOneToFourRunsWithThree) {
  struct Case {
    const char* destination;
    QVariant stored;
    QString download, print;
  } cases[] = {
      {"printer", 0, "3", "3"},      {"printer", 5, "3", "3"}, {"printer", -1, "3", "3"},
      {"printer", QVariant(), "3", "3"}, {"printer", 1, "1", "1"}, {"printer", 4, "4", "4"},
      {"display", 1, "4", QString()},
  };
  for (const Case& c : cases) {
    forget();
    delegate->defaults->setValue("destination", c.destination);
    delegate->defaults->setValue("maxPages", c.stored);
    if (!c.stored.isValid()) delegate->defaults->remove("maxPages");
    answer("download", ready());
    answer("print", "request id is Office_Laser-1 (1 file(s))\n");
    answer("sync", R"({"issue":"A1","state":"uploaded"})");
    run(true);
    // value(2) is the number after --max-pages in the download arguments; value(4) is the same in
    // print's (print, --printer, name, --max-pages, N).
    EXPECT_EQ(arguments("download").value_or(QStringList()).value(2), c.download) << c.stored.toString().toStdString();
    if (c.print.isEmpty())
      EXPECT_FALSE(arguments("print"));
    else
      EXPECT_EQ(arguments("print").value_or(QStringList()).value(4), c.print);
  }
}

TEST_F(ScriptedCompanion, LongResultIsCutAtFourHundredCharacters) {
  // 450 user-perceived characters of which many are several code points long.
  QString detail;
  // Each round adds three user-perceived characters: e with a combining accent, one joined emoji
  // sequence, and x. 150 rounds give 450.
  for (int i = 0; i < 150; ++i) detail += QStringLiteral("e\u0301\U0001F469\u200D\U0001F467x");
  answer("download", ("Quillo: " + detail + "\n").toStdString(), 1);
  const QString status = run(false);
  const QString full = "Check failed: " + detail;
  EXPECT_EQ(status, firstCharacters(full, 400));
  // "Check failed: " is 14 characters, leaving 386 for the detail. The cut falls between whole
  // characters, never inside a sequence.
  EXPECT_EQ(status, "Check failed: " + firstCharacters(detail, 400 - 14));
  EXPECT_TRUE(status.endsWith(QStringLiteral("e\u0301")) || status.endsWith(QStringLiteral("\U0001F469\u200D\U0001F467")) ||
              status.endsWith('x'));
  // The menu cuts it with an ellipsis; a word longer than the line is cut where it must be.
  EXPECT_EQ(test::menu_items(*delegate)[0].first, firstCharacters(full, 89) + QStringLiteral("…"));
}

TEST_F(ScriptedCompanion, AHungCompanionEndsAtTheTimeLimitAndTheAppGoesOn) {
  QFile::remove(libexec() + "/quillo-print");
  // A companion that sleeps far past the run's time limit.
  test::write_file((libexec() + "/quillo-print").toStdString(), "#!/bin/sh\nsleep 60\n");
  QFile::setPermissions(libexec() + "/quillo-print", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  // A 500 ms limit: the run is stopped, a failure is reported and busy clears, so later runs can
  // start.
  delegate->runTimeLimit = std::chrono::milliseconds(500);
  EXPECT_EQ(run(false),
            QStringLiteral("Check failed: Quillo's helper took too long and was stopped; the next check tries again."));
  EXPECT_FALSE(delegate->busy);
  EXPECT_EQ(delegate->health, Health::failing);
}

TEST_F(ScriptedCompanion, MissingCompanionIsACheckFailure) {
  // With the script removed, a check fails before any step starts and names the path it expected.
  QFile::remove(libexec() + "/quillo-print");
  EXPECT_EQ(run(false), QStringLiteral("Check failed: Quillo's helper program is missing: ") + libexec() +
                            QStringLiteral("/quillo-print. Reinstall Quillo."));
}

}  // namespace
}  // namespace quillo
