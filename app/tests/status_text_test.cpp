// Every failure status a delivery run can end in carries its reason within its first 90
// characters (what the tray menu shows). The run's steps are scripted: each case gives the
// companion's answers and the markers it leaves.

#include <gtest/gtest.h>

#include <QDir>

#include "app/tests/app_test_support.hpp"
#include "common/sha256.hpp"
#include "bounded_read.hpp"
#include "delivery_run.hpp"
#include "status_text.hpp"

namespace quillo {
namespace {

struct Answer {
  int exitStatus = 0;
  QString output;
  bool timedOut = false;
};

struct Case {
  const char* name;
  DeliveryDestination destination;
  // The print and sync answers below work the same way: an empty print answer becomes a plain
  // submission, and an empty sync answer becomes an upload that succeeded (see the companion
  // lambda).
  std::optional<Answer> check;  // none: a ready issue
  std::optional<Answer> print;
  std::optional<Answer> sync;
  const char* printMarker;      // left by the print step: its content; null: none
  // Left by the sync step in a folder named by the SHA-256 hex of the case's webhook; null: none.
  const char* syncMarker;
  QString webhook;
  QString reason;               // what the first 90 characters must hold
  // The health the outcome must report, checked apart from the text.
  Health health;
};

// The default webhook, for every case except the three that test address rules.
const QString webhook = QStringLiteral("https://trmnl.com/api/custom_plugins/status-text");
// The prefix the companion puts before its failure line; the test also checks that it never
// reaches the status.
const QString failed = QStringLiteral("Quillo: ");

// Builds a failed step: exit status 1, then a readiness line before the prefixed message, so the
// run has to pick the reason out of mixed output.
Answer failure(const QString& message) { return {1, QStringLiteral("Ready: A1, one US Letter sheet. PDF: /x\n") + failed + message + "\n"}; }

// Each case builds fresh settings and effects, runs one delivery cycle, and checks the status the
// run ends with, not any step's raw output.
TEST(StatusText, EveryFailureCarriesItsReasonWithinNinetyCharacters) {
  test::qt_app();
  test::TempDir home;
  // Written with a PDF header so that the path in the ready answer names a real file.
  const QString pdf = QString::fromStdString(home / "A1.pdf");
  test::write_file(pdf.toStdString(), "%PDF-1.7\n");
  // The download answer for cases that script no check: issue A1, ready, with the PDF above.
  const QString ready = QStringLiteral(R"({"issue":"A1","pdf":"%1","state":"ready"})").arg(pdf);
  // The refusal names the queue, Kitchen_Inkjet, but the expected reason holds the title from
  // printerTitle, so the status must swap the queue name for its title.
  const QString lpRefusal = QStringLiteral(
      "Print submission failed; verify the printer queue before retrying: /usr/bin/lp: Destination \"Kitchen_Inkjet\" "
      "is not accepting jobs.");
  // The print marker: A1 still being submitted to that queue.
  const char* printHeld = R"({"issue":"A1","printer":"Kitchen_Inkjet","state":"submitting"})";
  const char* syncHeld = R"({"digest":"00","issue":"A1","startedAt":1765800000})";
  // Output of a print that went through, used whenever a case scripts no print answer.
  const QString submitted = QStringLiteral("request id is Kitchen_Inkjet-1 (1 file(s))\n");
  const Answer uploadedNow{0, QStringLiteral(R"({"issue":"A1","message":"Uploaded","state":"uploaded"})")};
  // Three bad-webhook cases share this one message while expecting different reasons, so the
  // reason has to come from the address itself.
  const QString vendorRule = QStringLiteral("Use a trmnl.com HTTPS image webhook, without credentials or a fragment");
  const auto printer = DeliveryDestination::printer;
  const auto display = DeliveryDestination::display;
  const auto both = DeliveryDestination::both;

  // The cases with a failed print before a sync ("lp refused, both", "held earlier") script no
  // sync answer, which would fall back to a successful upload.
  const Case cases[] = {
      {"lp refused", printer, {}, failure(lpRefusal), {}, printHeld, nullptr, webhook,
       "HP OfficeJet 3830 (kitchen) is not accepting jobs", Health::attention},
      {"lp refused, both", both, {}, failure(lpRefusal), {}, printHeld, nullptr, webhook,
       "HP OfficeJet 3830 (kitchen) is not accepting jobs", Health::attention},
      {"queue gone", printer, {},
       failure("Print submission failed; verify the printer queue before retrying: lp: The printer or class does not exist."),
       {}, printHeld, nullptr, webhook, "HP OfficeJet 3830 (kitchen) is not set up in CUPS", Health::attention},
      {"held earlier", both, {},
       failure("A previous print job has an uncertain result. Check the printer queue and pending-print.json before "
               "retrying."),
       {}, printHeld, nullptr, webhook, "Printing is on hold: A1 may or may not have printed", Health::attention},
      {"another print run", printer, {}, failure("Another print run is in progress. Try again when it has finished."), {},
       nullptr, nullptr, webhook, "Another print run is in progress", Health::failing},
      {"edition changed", printer, {}, failure("The edition changed after preview. Check again before delivering"), {},
       nullptr, nullptr, webhook, "The edition changed after preview", Health::failing},
      {"print timed out", printer, {}, Answer{143, QString(), true}, {}, nullptr, nullptr, webhook,
       "took too long and was stopped", Health::failing},
      {"upload uncertain", both, {}, Answer{0, submitted}, failure("Display upload result is uncertain. Check TRMNL before "
                                                                   "resetting the pending sync; automatic retry is stopped"),
       nullptr, syncHeld, webhook, "Display on hold: the front page of A1", Health::attention},
      {"sync held earlier", display, {}, {},
       failure("A display sync is in progress or uncertain. Inspect its receipt before retrying; do not upload blindly"),
       nullptr, syncHeld, webhook, "Display on hold: the front page of A1", Health::attention},
      {"rate limit", both, {}, Answer{0, submitted},
       failure("TRMNL rejected the upload (HTTP 429). Check the image webhook and device model; no success receipt was "
               "recorded"),
       nullptr, nullptr, webhook, "TRMNL's rate limit was reached", Health::fine},
      {"pacing", display, {}, {}, failure("Wait five minutes between display upload attempts"), nullptr, nullptr, webhook,
       "TRMNL takes one upload every five minutes", Health::neutral},
      {"plugin deleted", both, {}, Answer{0, submitted},
       failure("TRMNL rejected the upload (HTTP 404). Check the image webhook and device model; no success receipt was "
               "recorded"),
       nullptr, nullptr, webhook, "TRMNL has no plugin at this webhook", Health::failing},
      {"other rejection", display, {}, {},
       failure("TRMNL rejected the upload (HTTP 422). Check the image webhook and device model; no success receipt was "
               "recorded"),
       nullptr, nullptr, webhook, "TRMNL rejected the upload (HTTP 422)", Health::failing},
      {"not https", display, {}, {}, failure(vendorRule), nullptr, nullptr, QStringLiteral("http://trmnl.com/api/x"),
       "the webhook is not an https address", Health::failing},
      {"not trmnl", both, {}, Answer{0, submitted}, failure(vendorRule), nullptr, nullptr,
       QStringLiteral("https://example.com/api/x"), "the webhook is not on trmnl.com", Health::failing},
      {"not an image webhook path", display, {}, {}, failure(vendorRule), nullptr, nullptr,
       QStringLiteral("https://trmnl.com/plugins/x"), "the webhook is not an image webhook path", Health::failing},
      {"refused key", printer, Answer{1, failed + "Quillo request failed: curl: (22) The requested URL returned error: 401\n"},
       {}, {}, nullptr, nullptr, webhook, "The Quillo service refused your delivery key", Health::attention},
      {"unreachable", printer, Answer{1, failed + "Quillo request failed: curl: (7) Failed to connect\n"}, {}, {}, nullptr,
       nullptr, webhook, "Can't reach quillo.news: the connection was refused", Health::failing},
      {"check timed out", printer, Answer{143, QString(), true}, {}, {}, nullptr, nullptr, webhook,
       "took too long and was stopped", Health::failing},
      {"manifest rule", printer, Answer{1, failed + "PDF page count does not match the issue manifest\n"}, {}, {}, nullptr,
       nullptr, webhook, "PDF page count does not match the issue manifest", Health::failing},
  };

  // Each case starts from an empty configuration folder, so a marker left by one case cannot put
  // the next one on hold.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(QString::fromStdString(home / ".config")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home / ".config/quillo")));
    RunSettings run;
    run.delivery = true;
    run.token = QStringLiteral("key");
    run.webhook = c.webhook;
    run.origin = QStringLiteral("https://quillo.news");
    run.destination = c.destination;
    run.printer = QStringLiteral("Kitchen_Inkjet");
    run.companion = QStringLiteral("/usr/libexec/quillo/quillo-print");
    run.home = QString::fromStdString(home.path());
    RunEffects effects;
    // The companion is called once per step; its first argument names the step, and any other step
    // is answered as a sync.
    effects.companion = [&](const QString&, const QStringList& arguments, const QHash<QString, QString>&) {
      const QString step = arguments.value(0);
      std::optional<Answer> answer = step == "download" ? (c.check ? c.check : Answer{0, ready})
                                     : step == "print"  ? c.print
                                                        : (c.sync ? c.sync : uploadedNow);
      // The marker is written while the step runs, so the run finds it after the companion
      // returns.
      if (step == "print" && c.printMarker)
        test::write_file(home / ".config/quillo/pending-print.json", c.printMarker);
      if (step == "sync" && c.syncMarker) {
        // One marker folder per webhook, keyed by the hash of the case's own webhook, which
        // matches the folder the run looks in only if it hashes the same way.
        const std::string dir = home / (".config/quillo/displays/" + sha256_hex(c.webhook.toStdString()));
        QDir().mkpath(QString::fromStdString(dir));
        test::write_file(dir + "/pending-sync.json", c.syncMarker);
      }
      // Only the print step can get here without an answer; it then reports a submission that went
      // through.
      if (!answer) answer = Answer{0, submitted};
      CommandResult result;
      result.exitStatus = answer->exitStatus;
      result.output = answer->output;
      result.timedOut = answer->timedOut;
      return result;
    };
    // Rendering yields an empty optional for every case.
    effects.render = [](const QString&, const QString&, DisplayModel, DisplayPhotos, DisplayLayout) { return std::optional<QString>(); };
    effects.readFile = readBounded;
    // Kitchen_Inkjet becomes its title; any other queue is shown as its own name.
    effects.printerTitle = [](const QString& queue) {
      return queue == QLatin1String("Kitchen_Inkjet") ? QStringLiteral("HP OfficeJet 3830 (kitchen)") : queue;
    };
    // The real clock, so retryAt is only compared through clockTime, never to a fixed value.
    effects.now = [] { return QDateTime::currentDateTime(); };

    const Outcome outcome = deliveryCycle(run, effects);
    // Only this prefix is checked. For "lp refused", the companion's message runs past 90
    // characters, yet the title and "is not accepting jobs" must fall inside it.
    const QString shown = firstCharacters(outcome.status, 90);
    EXPECT_TRUE(shown.contains(c.reason)) << outcome.status.toStdString();
    EXPECT_EQ(outcome.health, c.health) << outcome.status.toStdString();
    // The companion's prefix must be stripped, whatever the step that failed.
    EXPECT_FALSE(outcome.status.contains(QStringLiteral("Quillo: "))) << outcome.status.toStdString();
    // This applies only where destination is both and the print failed ("lp refused, both", "held
    // earlier"); "upload uncertain" printed with status 0 and is skipped.
    if (c.destination == both && c.print && c.print->exitStatus != 0) {
      EXPECT_TRUE(outcome.status.endsWith(QStringLiteral("The display was not updated."))) << outcome.status.toStdString();
    }
    // The pacing and rate-limit cases must set a retry time, and the status must name it in the
    // form clockTime gives.
    if (c.reason.contains(QStringLiteral("five minutes")) || c.reason.contains(QStringLiteral("rate limit"))) {
      ASSERT_TRUE(outcome.retryAt);
      EXPECT_TRUE(outcome.status.contains(QStringLiteral("next try at ") + status_text::clockTime(*outcome.retryAt)))
          << outcome.status.toStdString();
    }
  }
}

}  // namespace
}  // namespace quillo
