#include "printing.hpp"

#include "common/sha256.hpp"
#include "tests/support/cupsd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/print_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/quillo_print_env.hpp"
#include "tests/support/stand_in.hpp"
#include "tools/sample_issue.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace quillo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ProcessResult;

// ---- pure rules ----

TEST(PrinterName, FollowsTheRuleAndTheFirstOption) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(printer_name({}).error(), "Choose a printer with --printer NAME");
  EXPECT_EQ(printer_name(Args{"print"}).error(), "Choose a printer with --printer NAME");
  EXPECT_EQ(printer_name(Args{"print", "--printer"}).error(), "Missing printer name");
  for (const char* bad : {"-d", "", "Office Laser", "a/b", "caf\xC3\xA9", "x;rm"}) {
    EXPECT_EQ(printer_name(Args{"print", "--printer", bad}).error(),
              "Invalid printer name; use a name returned by printers")
        << bad;
  }
  EXPECT_EQ(printer_name(Args{"print", "--printer", "Office_Laser.2"}).value(), "Office_Laser.2");
  EXPECT_EQ(printer_name(Args{"print", "--printer", "A", "--printer", "B"}).value(), "A");
}

TEST(PrintJob, ArgumentsAndReadyLine) {
  const std::vector<std::string> base = {"-d", "P", "-o", "media=Letter", "-o", "sides=one-sided",
                                         "-o", "fit-to-page", "-o", "ColorModel=Gray"};
  auto with = [&](std::vector<std::string> tail) {
    auto all = base;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(lp_arguments("P", 1, 2, "A1", "/dev/fd/3"), with({"-o", "page-ranges=1-1", "-t", "A1", "/dev/fd/3"}));
  EXPECT_EQ(lp_arguments("P", 3, 2, "A1", "/dev/fd/3"), with({"-t", "A1", "/dev/fd/3"}));
  EXPECT_EQ(lp_arguments("P", 4, 4, "A1", "/dev/fd/3"), with({"-t", "A1", "/dev/fd/3"}));

  EXPECT_EQ(ready_line("A1", 2, 1, "/s/A1.pdf"),
            "Ready: A1, 2 US Letter pages (your limit prints the first 1). PDF: /s/A1.pdf");
  EXPECT_EQ(ready_line("A1", 2, 3, "/s/A1.pdf"), "Ready: A1, 2 US Letter pages. PDF: /s/A1.pdf");
  EXPECT_EQ(ready_line("A1", 1, 3, "/s/A1.pdf"), "Ready: A1, one US Letter sheet. PDF: /s/A1.pdf");
}

// ---- the real program, the stand-in and a private cupsd ----

constexpr const char* kKey = "print-key_1";

std::string sample_pdf(const std::string& issue, unsigned pages) {
  tools::SampleIssue s;
  s.issue = issue;
  s.pages = pages;
  return tools::sample_issue_pdf(s);
}

class Printing : public test::PrintFixture {
 protected:
  Printing() : PrintFixture(kKey) {}

  ProcessResult print(const std::string& printer = "Office_Laser") const { return quillo({"print", "--printer", printer}); }
};

const std::string kInProgress = "Quillo: Another print run is in progress. Try again when it has finished.\n";

const std::string kUncertain =
    "Quillo: A previous print job has an uncertain result. Check the printer queue and pending-print.json before "
    "retrying.\n";

const std::string kRefused =
    "Quillo: The printer refused A1; nothing was queued. Destination \"Office_Laser\" is not accepting jobs.\n";
const std::string kRefusedHold =
    "Quillo: Printing is on hold. The printer refused A1; nothing was queued. Destination \"Office_Laser\" is not "
    "accepting jobs. Once the printer accepts jobs, answer quillo-print settle --not-printed to go on printing.\n";

// The print marker's record of a submission of `issue` on Office_Laser.
void expect_marker(const std::string& text, const std::string& issue) {
  const json marker = json::parse(text);
  EXPECT_EQ(marker["issue"], issue) << text;
  EXPECT_EQ(marker["printer"], "Office_Laser") << text;
  EXPECT_EQ(marker["state"], "submitting") << text;
  EXPECT_TRUE(marker["startedAt"].is_number_unsigned()) << text;
}

TEST_F(Printing, PrintsOnceAndKeepsTheReceipt) {
  auto r = quillo({"print", "--printer", "Office_Laser", "--max-pages", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pdf = state() + "/A1.pdf";
  EXPECT_EQ(r.out, "Ready: A1, 2 US Letter pages (your limit prints the first 1). PDF: " + pdf +
                       "\nrequest id is Office_Laser-1 (1 file(s))\n");
  EXPECT_EQ(cups->accepted_jobs(), 1u);
  const auto spooled = cups->spooled_files();
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(sha256_hex(test::read_file(spooled[0])), sha256_hex(sample_pdf("A1", 2)));
  EXPECT_EQ(test::read_file(state() + "/last-printed.json"),
            "{\n  \"issue\": \"A1\",\n  \"printer\": \"Office_Laser\",\n  \"receipt\": \"request id is Office_Laser-1 (1 "
            "file(s))\"\n}");
  EXPECT_FALSE(fs::exists(marker()));
  // The issue's own receipt records the edition and the pages printed; Quillo keeps those bytes
  // in a file of its own, linked to no other copy.
  const json receipt = json::parse(test::read_file(state() + "/printed/A1.json"));
  EXPECT_EQ(receipt["digest"], sha256_hex(sample_pdf("A1", 2)));
  EXPECT_EQ(receipt["pageCount"], 2);
  EXPECT_EQ(receipt["pageRange"], "1-1");
  EXPECT_EQ(receipt["printer"], "Office_Laser");
  EXPECT_EQ(test::read_file(state() + "/printed/A1.pdf"), sample_pdf("A1", 2));
  struct stat own {};
  ASSERT_EQ(::lstat((state() + "/printed/A1.pdf").c_str(), &own), 0);
  EXPECT_EQ(own.st_nlink, 1u);
  EXPECT_EQ(own.st_mode & 07777, 0600u);

  // The receipt answers the next run after the manifest alone.
  const auto before = service.requests().size();
  r = print();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Already printed A1.\n");
  EXPECT_EQ(service.requests().size(), before + 1);
  EXPECT_EQ(cups->accepted_jobs(), 1u);

  // check never looks at the receipt and never prints.
  r = quillo({"check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Ready: A1, 2 US Letter pages. PDF: " + pdf + "\n");
  EXPECT_EQ(cups->accepted_jobs(), 1u);

  // A new issue prints again.
  serve("A2", 1);
  r = print();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Ready: A2, one US Letter sheet. PDF: " + state() + "/A2.pdf\nrequest id is Office_Laser-2 (1 file(s))\n");
  EXPECT_EQ(cups->accepted_jobs(), 2u);
}

// One page limit for every command: QUILLO_MAX_PAGES, unless --max-pages is given.
TEST_F(Printing, ThePageLimitOfTheEnvironmentReachesEveryCommand) {
  const std::string pdf = state() + "/A1.pdf";
  struct Case {
    const char* variable;
    std::vector<std::string> args;
    std::string out;  // for check
  };
  const std::string limited = "Ready: A1, 2 US Letter pages (your limit prints the first 1). PDF: " + pdf + "\n";
  const std::string whole = "Ready: A1, 2 US Letter pages. PDF: " + pdf + "\n";
  const Case cases[] = {
      {"1", {"check"}, limited},
      {"", {"check"}, whole},
      {"1", {"check", "--max-pages", "2"}, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + std::string(" ") + c.args.back());
    auto o = options();
    o.env["QUILLO_MAX_PAGES"] = c.variable;
    const auto r = test::run_process(argv(c.args), o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  auto o = options();
  o.env["QUILLO_MAX_PAGES"] = "5";
  auto r = test::run_process(argv({"print", "--printer", "Office_Laser"}), o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Quillo: QUILLO_MAX_PAGES: Choose a local page limit from 1 to 4\n");
  o.env["QUILLO_MAX_PAGES"] = "1";
  r = test::run_process(argv({"print", "--printer", "Office_Laser"}), o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(test::read_file(state() + "/printed/A1.json"))["pageRange"], "1-1");
}

// Quillo's own copies of printed issues: only the latest 7 printed issues keep theirs, by the
// times their receipts record; receipts, and a copy without a receipt, stay.
TEST_F(Printing, OnlyTheLatestPrintedIssuesKeepTheirReprintCopy) {
  fs::create_directories(state() + "/printed");
  for (int i = 1; i <= 8; ++i) {
    const std::string issue = "B" + std::to_string(i);
    test::write_file(state() + "/printed/" + issue + ".json",
                     json{{"issue", issue}, {"printedAt", 1765800000 + i}, {"printer", "Office_Laser"}, {"receipt", ""}}.dump());
    test::write_file(state() + "/printed/" + issue + ".pdf", "copy");
  }
  test::write_file(state() + "/printed/B0.pdf", "a held submission's copy");
  ASSERT_EQ(print().status, 0);
  EXPECT_TRUE(fs::exists(state() + "/printed/A1.pdf"));
  for (int i = 1; i <= 8; ++i) {
    const std::string issue = "B" + std::to_string(i);
    EXPECT_EQ(fs::exists(state() + "/printed/" + issue + ".pdf"), i > 2) << issue;
    EXPECT_TRUE(fs::exists(state() + "/printed/" + issue + ".json")) << issue;
  }
  EXPECT_TRUE(fs::exists(state() + "/printed/B0.pdf"));
}

TEST_F(Printing, SixteenAtOnceGiveOneJob) {
  std::vector<test::Child> runs;
  for (int i = 0; i < 16; ++i) runs.emplace_back(argv({"print", "--printer", "Office_Laser"}), options());
  int printed = 0;
  for (auto& run : runs) {
    const auto r = run.wait();
    if (r.out.ends_with("request id is Office_Laser-1 (1 file(s))\n")) {
      ++printed;
      EXPECT_EQ(r.status, 0);
    } else if (r.status == 0) {
      EXPECT_TRUE(r.out == "Already printed A1.\n" || r.out.ends_with("\nAlready printed A1.\n")) << r.out;
    } else {
      // A run that meets the marker while another run prints is told so, never "uncertain".
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, kInProgress);
    }
  }
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(cups->accepted_jobs(), 1u);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(json::parse(test::read_file(state() + "/last-printed.json"))["issue"], "A1");
}

TEST_F(Printing, ARefusedJobLeavesTheMarkerUntilAPersonRemovesIt) {
  cups->reject();
  auto r = print();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kRefused);
  // The marker records the refusal and lp's reason.
  const std::string held = test::read_file(marker());
  expect_marker(held, "A1");
  EXPECT_EQ(json::parse(held)["outcome"], "refused");
  EXPECT_EQ(json::parse(held)["diagnosis"], "Destination \"Office_Laser\" is not accepting jobs.");
  EXPECT_FALSE(fs::exists(state() + "/last-printed.json"));

  // Later runs read the refusal from the marker, and ask the service for nothing.
  cups->accept();
  const auto requests = service.requests().size();
  r = print();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kRefusedHold);
  serve("A2", 2);  // a later issue is held back too
  r = print();
  EXPECT_EQ(r.err, kRefusedHold);
  EXPECT_EQ(service.requests().size(), requests);
  EXPECT_EQ(cups->accepted_jobs(), 0u);

  fs::remove(marker());
  r = print();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cups->accepted_jobs(), 1u);
  EXPECT_FALSE(fs::exists(marker()));
}

bool lp_running(const std::string& home) { return !test::lp_command_line(home).empty(); }

// Waits until a run holds the marker and its lp (HOME `home`) is waiting for the (paused) scheduler.
void wait_for_lp(const std::string& marker, const std::string& home) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(fs::exists(marker) && lp_running(home))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "lp never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(Printing, AKilledSubmissionLeavesTheMarkerAndNothingPrintsAgain) {
  cups->pause();
  test::Child run(argv({"print", "--printer", "Office_Laser"}), options());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ASSERT_NO_FATAL_FAILURE(wait_for_lp(marker(), home.path()));
  ::kill(run.pid(), SIGKILL);
  EXPECT_EQ(run.wait().status, 128 + SIGKILL);
  cups->resume();
  // The orphaned lp may still hand its job over; let it finish.
  while (lp_running(home.path())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto jobs = cups->accepted_jobs();
  EXPECT_LE(jobs, 1u);
  // Killed before lp answered: the claim alone, no outcome.
  const std::string held = test::read_file(marker());
  expect_marker(held, "A1");
  EXPECT_FALSE(json::parse(held).contains("outcome")) << held;
  EXPECT_FALSE(fs::exists(state() + "/last-printed.json"));

  // A print the marker holds makes no request.
  const auto requests = service.requests().size();
  for (int i = 0; i < 2; ++i) {
    const auto r = print();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUncertain);
  }
  EXPECT_EQ(service.requests().size(), requests);
  EXPECT_EQ(cups->accepted_jobs(), jobs);
}

// The process id of the /usr/bin/lp started with `home` as its HOME, or 0.
pid_t lp_pid(const std::string& home) {
  const std::string needle = std::string(1, '\0') + "HOME=" + home + '\0';
  for (const auto& e : fs::directory_iterator("/proc")) {
    try {
      const std::string cmdline = test::read_file(e.path().string() + "/cmdline");
      const std::string environment = '\0' + test::read_file(e.path().string() + "/environ");
      if (cmdline.starts_with(std::string("/usr/bin/lp") + '\0') && environment.find(needle) != std::string::npos) {
        return static_cast<pid_t>(std::stol(e.path().filename().string()));
      }
    } catch (...) {
    }
  }
  return 0;
}

TEST_F(Printing, AnLpThatDiesWithoutAnAnswerIsRecordedAsUncertain) {
  cups->pause();
  test::Child run(argv({"print", "--printer", "Office_Laser"}), options());
  ASSERT_NO_FATAL_FAILURE(wait_for_lp(marker(), home.path()));
  const pid_t lp = lp_pid(home.path());
  ASSERT_GT(lp, 0);
  ::kill(lp, SIGKILL);
  const auto r = run.wait();
  cups->resume();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Quillo: It is not known whether A1 was queued: the print system stopped before it answered. Check the "
            "printer queue and the paper tray, then answer: quillo-print settle --printed if it came out, "
            "--not-printed if it did not.\n");
  const std::string held = test::read_file(marker());
  expect_marker(held, "A1");
  EXPECT_EQ(json::parse(held)["outcome"], "uncertain") << held;
  EXPECT_EQ(json::parse(held)["cause"], "killed") << held;
  EXPECT_EQ(print().err, kUncertain);
}

TEST_F(Printing, ExpectationBindsThePrintToThePreviewedEdition) {
  const std::string digest = sha256_hex(sample_pdf("A1", 2));
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string issue, digest, err;
  };
  const Case refused[] = {
      {"A0", digest, "Quillo: The latest edition changed after preview. Check again before delivering\n"},
      {"A1", upper, "Quillo: The edition changed after preview. Check again before delivering\n"},
      {"A1", std::string(64, '0'), "Quillo: The edition changed after preview. Check again before delivering\n"},
  };
  for (const auto& c : refused) {
    const auto r = quillo({"print", "--printer", "Office_Laser", "--expected-issue", c.issue, "--expected-sha256", c.digest});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(state() + "/A1.pdf"));
  }
  EXPECT_EQ(cups->accepted_jobs(), 0u);
  const auto r = quillo({"print", "--printer", "Office_Laser", "--expected-issue", "A1", "--expected-sha256", digest});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cups->accepted_jobs(), 1u);
}

// A delivery right after a check: print sends the validator the check kept and prints the
// PDF the check stored, so the PDF crosses the network once.
TEST_F(Printing, PrintAfterACheckTransfersThePdfOnce) {
  const std::string pdf = sample_pdf("A1", 2);
  const auto checked = quillo({"download", "--max-pages", "3"});
  ASSERT_EQ(checked.status, 0) << checked.err;
  const auto r = quillo({"print", "--printer", "Office_Laser", "--expected-issue", "A1", "--expected-sha256", sha256_hex(pdf)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Ready: A1, 2 US Letter pages. PDF: " + state() + "/A1.pdf\nrequest id is Office_Laser-1 (1 file(s))\n");
  EXPECT_EQ(service.pdf_served(), (json{{"bytes", pdf.size()}, {"notModified", 1}, {"transfers", 1}}));
  EXPECT_EQ(test::read_file(state() + "/A1.pdf"), pdf);
  const auto spooled = cups->spooled_files();
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(test::read_file(spooled[0]), pdf);
  // Manifest, PDF, manifest for each; the print's PDF request carried the check's ETag.
  const auto log = service.requests();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[4]["route"], "pdf");
  EXPECT_TRUE(log[4]["headers"].contains("If-None-Match"));

  // The stored copy no longer matching its validator: print fetches the PDF whole.
  const std::string stored = json::parse(checked.out).at("pdf");
  serve("A2", 1);
  ASSERT_EQ(quillo({"download"}).status, 0);
  test::write_file(fs::path(stored).parent_path() / "A2.pdf", "%PDF-1.7 not the issue");
  const auto again = quillo({"print", "--printer", "Office_Laser"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(test::read_file(state() + "/A2.pdf"), sample_pdf("A2", 1));
  EXPECT_EQ(service.pdf_served()["transfers"], 3);
  EXPECT_EQ(cups->accepted_jobs(), 2u);
}

TEST_F(Printing, QuietOutcomesAndBadAnswersPrintNothing) {
  const std::pair<json, std::string> quiet[] = {
      {{{"manifest", {{{"json", {{"enabled", false}, {"issue", {{"id", "A1"}}}}}}}}},
       "Local printing is disabled in your Quillo preferences.\n"},
      {{{"manifest", {{{"json", {{"enabled", true}}}}}}}, "No issue ready yet.\n"},
  };
  for (const auto& [control, line] : quiet) {
    service.program(control);
    const auto r = print();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, line);
  }
  const std::pair<json, std::string> bad[] = {
      {{{"manifest", {test::manifest_answer("A/1", 2)}}}, "Quillo: Invalid issue identifier\n"},
      {{{"manifest", {test::manifest_answer("A1", 3)}}, {"pdf", {test::sample_answer("A1", 2)}}},
       "Quillo: PDF page count does not match the issue manifest\n"},
      {{{"manifest", {test::manifest_answer("A1", 2), test::manifest_answer("A2", 2)}},
        {"pdf", {test::sample_answer("A1", 2)}}},
       "Quillo: The latest edition or delivery permission changed; check again\n"},
      {{{"manifest", {{{"status", 401}}}}}, "Quillo: Quillo request failed: curl: (22) The requested URL returned error: 401\n\n"},
  };
  for (const auto& [control, err] : bad) {
    service.program(control);
    const auto r = print();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
  }
  EXPECT_EQ(cups->accepted_jobs(), 0u);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(Printing, EveryPrintedIssueKeepsItsOwnReceipt) {
  ASSERT_EQ(print().status, 0);
  serve("A2", 1);
  ASSERT_EQ(print().status, 0);
  EXPECT_EQ(cups->accepted_jobs(), 2u);
  EXPECT_EQ(json::parse(test::read_file(state() + "/last-printed.json"))["issue"], "A2");
  EXPECT_EQ(json::parse(test::read_file(state() + "/printed/A1.json"))["issue"], "A1");
  // The issue's own receipt also says when the job was accepted.
  const std::string own = test::read_file(state() + "/printed/A2.json");
  const json own_receipt = json::parse(own);
  ASSERT_TRUE(own_receipt["printedAt"].is_number_unsigned()) << own;
  const auto printed_at = own_receipt["printedAt"].get<std::uint64_t>();
  EXPECT_NEAR(static_cast<double>(printed_at), static_cast<double>(std::time(nullptr)), 120.0);
  EXPECT_EQ(own, "{\n  \"digest\": \"" + sha256_hex(sample_pdf("A2", 1)) +
                     "\",\n  \"issue\": \"A2\",\n  \"pageCount\": 1,\n  \"pageRange\": \"1-1\",\n  \"printedAt\": " +
                     std::to_string(printed_at) +
                     ",\n  \"printer\": \"Office_Laser\",\n  \"receipt\": \"request id is Office_Laser-2 (1 "
                     "file(s))\"\n}");

  // The service goes back to A1 (a stale cache, a republished edition): it stays printed, even
  // when its receipt was emptied or replaced by a folder, or the shared receipt is gone.
  serve("A1", 2);
  fs::remove(state() + "/last-printed.json");
  const std::function<void()> damage[] = {
      [] {},
      [&] { test::write_file(state() + "/printed/A1.json", ""); },
      [&] {
        fs::remove(state() + "/printed/A1.json");
        fs::create_directory(state() + "/printed/A1.json");
      },
  };
  for (const auto& change : damage) {
    change();
    const auto r = print();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Already printed A1.\n");
  }
  EXPECT_EQ(cups->accepted_jobs(), 2u);
}

TEST_F(Printing, ARunThatStalledBeforeItsClaimDoesNotPrintAnEarlierIssueAgain) {
  // Run A checks A1; its second manifest answer is held back, and A itself is stopped.
  auto held = test::manifest_answer("A1", 2);
  held["delay"] = 3;
  service.program({{"manifest", {test::manifest_answer("A1", 2), held}}, {"pdf", {test::sample_answer("A1", 2)}}});
  test::Child a(argv({"print", "--printer", "Office_Laser"}), options());
  service.wait_for_requests(3);
  ::kill(a.pid(), SIGSTOP);

  // Meanwhile another run prints A1, the service moves on to A2 and a third run prints it.
  serve("A1", 2);
  EXPECT_EQ(print().status, 0);
  serve("A2", 2);
  EXPECT_EQ(print().status, 0);
  EXPECT_EQ(cups->accepted_jobs(), 2u);

  ::kill(a.pid(), SIGCONT);
  const auto r = a.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\nAlready printed A1.\n")) << r.out;
  EXPECT_EQ(cups->accepted_jobs(), 2u);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(Printing, LpGetsExactlyTheCheckedBytes) {
  const std::string digest = sha256_hex(sample_pdf("A1", 2));
  cups->pause();
  test::Child run(argv({"print", "--printer", "Office_Laser", "--expected-issue", "A1", "--expected-sha256", digest}),
                  options());
  ASSERT_NO_FATAL_FAILURE(wait_for_lp(marker(), home.path()));
  // A concurrent run stores a republished edition of A1 while lp waits for the scheduler.
  test::write_file(state() + "/A1.pdf", sample_pdf("A1", 1));
  cups->resume();
  const auto r = run.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  const auto spooled = cups->spooled_files();
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(sha256_hex(test::read_file(spooled[0])), digest);
  // lp's private copy is gone.
  for (const auto& e : fs::directory_iterator(state())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("printing.")) << e.path();
  }
}

// Replaces the content of the file at `path` in place, keeping its inode, as an editor that
// saves over a file with several names does.
void write_in_place(const std::string& path, const std::string& bytes) {
  const ino_t before = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }();
  test::write_file(path, bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_ino, before) << path;
}

// lp reads the checked bytes from a sealed file in memory (its descriptor 3), titled with the
// issue: no file that another program can write. The stored copies (the feed folder's, which "Read latest issue"
// opens, and the Ready path, one inode after a download) are saved over in place while lp
// waits, and the job still holds the checked bytes.
TEST_F(Printing, LpReadsTheCheckedBytesNotAFileOthersCanChange) {
  const std::string pdf = sample_pdf("A1", 2);
  const std::string digest = sha256_hex(pdf);
  const auto checked = quillo({"download"});
  ASSERT_EQ(checked.status, 0) << checked.err;
  const std::string feed = json::parse(checked.out).at("pdf");
  cups->pause();
  test::Child run(argv({"print", "--printer", "Office_Laser", "--expected-issue", "A1", "--expected-sha256", digest}),
                  options());
  ASSERT_NO_FATAL_FAILURE(wait_for_lp(marker(), home.path()));
  const std::string line = test::lp_command_line(home.path());
  EXPECT_TRUE(line.ends_with(std::string("-t") + '\0' + "A1" + '\0' + "/dev/fd/3" + '\0')) << line;
  EXPECT_EQ(line.find(home.path()), std::string::npos) << line;
  ASSERT_NO_FATAL_FAILURE(write_in_place(feed, sample_pdf("A1", 1)));
  ASSERT_NO_FATAL_FAILURE(write_in_place(state() + "/A1.pdf", sample_pdf("A1", 1)));
  cups->resume();
  const auto r = run.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  const auto spooled = cups->spooled_files();
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(sha256_hex(test::read_file(spooled.back())), digest);
  for (const auto& e : fs::directory_iterator(state())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("printing.")) << e.path();
  }
}

// A "{issue}.pdf" that already holds the checked bytes is left as it is.
TEST_F(Printing, AnUnchangedReadyPdfIsNotWrittenAgain) {
  ASSERT_EQ(quillo({"check"}).status, 0);
  struct stat before {};
  ASSERT_EQ(::stat((state() + "/A1.pdf").c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto r = quillo({"check"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Ready: A1, 2 US Letter pages. PDF: " + state() + "/A1.pdf\n");
  struct stat after {};
  ASSERT_EQ(::stat((state() + "/A1.pdf").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(Printing, ARunInProgressIsNotCalledUncertain) {
  cups->pause();
  test::Child first(argv({"print", "--printer", "Office_Laser"}), options());
  ASSERT_NO_FATAL_FAILURE(wait_for_lp(marker(), home.path()));
  for (int i = 0; i < 2; ++i) {
    const auto r = print();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kInProgress);
  }
  cups->resume();
  EXPECT_EQ(first.wait().status, 0);
  EXPECT_EQ(cups->accepted_jobs(), 1u);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(Printing, AMarkerNobodyHoldsIsUncertainWhateverItIs) {
  const std::function<void()> left[] = {
      [&] { fs::create_symlink(state() + "/nowhere", marker()); },
      [&] { fs::create_directory(marker()); },
      [&] { test::write_file(marker(), ""); },
  };
  ASSERT_EQ(quillo({"check"}).status, 0);  // makes the state folder
  for (const auto& make : left) {
    make();
    const auto r = print();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUncertain);
    fs::remove(marker());
  }
  EXPECT_EQ(cups->accepted_jobs(), 0u);
}

TEST_F(Printing, SigtermFinishesTheSubmissionInFlight) {
  const std::vector<std::string> commands[] = {{"print", "--printer", "Office_Laser"},
                                               {"watch", "--printer", "Office_Laser", "--enable-print"}};
  std::size_t jobs = 0;
  for (const auto& command : commands) {
    wipe_state();
    cups->pause();
    test::Child run(argv(command), options());
    ASSERT_NO_FATAL_FAILURE(wait_for_lp(marker(), home.path()));
    ::kill(run.pid(), SIGTERM);
    cups->resume();
    const auto r = run.wait();
    EXPECT_EQ(r.status, 128 + SIGTERM) << command[0] << r.err;
    EXPECT_NE(r.out.find("request id is Office_Laser-"), std::string::npos) << command[0] << r.out;
    EXPECT_EQ(cups->accepted_jobs(), ++jobs) << command[0];
    EXPECT_FALSE(fs::exists(marker())) << command[0];
    EXPECT_TRUE(fs::exists(state() + "/printed/A1.json")) << command[0];
  }
}

TEST_F(Printing, ServiceRequestsAreNotGlobbed) {
  auto o = options();
  o.env["QUILLO_URL"] = service.origin() + "/[1-3]";
  const auto r = test::run_process(argv({"print", "--printer", "Office_Laser"}), o);
  EXPECT_EQ(r.status, 1);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/[1-3]/api/print/latest");
}

TEST_F(Printing, TheKeyStaysOutOfMessagesWhenCurlIsVerbose) {
  test::write_file(home / ".curlrc", "verbose\n");
  service.program({{"manifest", {{{"status", 401}}}}});
  for (const char* command : {"print", "check", "download"}) {
    const auto r = quillo({command, "--printer", "Office_Laser"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Quillo: Quillo request failed: ")) << r.err;
    // Only curl's own error line is kept, none of what "verbose" adds.
    EXPECT_EQ(r.err.find("Authorization"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
  }
}

TEST_F(Printing, OversizedManifestIsRefused) {
  json big = {{"enabled", true}, {"pad", std::string(std::size_t{1} << 20, 'x')}};
  service.program({{"manifest", {{{"json", big}}}}});
  for (const char* command : {"print", "download"}) {
    const auto r = quillo({command, "--printer", "Office_Laser"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Quillo: The Quillo service sent an issue manifest larger than 1 MB\n");
  }
}

TEST_F(Printing, AnEmptyOrRelativeHomeIsRefused) {
  test::TempDir cwd;
  for (const char* value : {"", "home", "./home"}) {
    auto o = options();
    o.env["HOME"] = value;
    o.env["CURL_CA_BUNDLE"] = service.ca_path();  // no ~/.curlrc to trust the stand-in
    o.cwd = cwd.path();
    const auto r = test::run_process(argv({"print", "--printer", "Office_Laser"}), o);
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(r.err, "Quillo: Set HOME to an absolute path\n") << value;
  }
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  EXPECT_EQ(cups->accepted_jobs(), 0u);
}

TEST_F(Printing, PrinterListingIsPassedThrough) {
  auto r = quillo({"printers"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("printer Office_Laser "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("system default destination: Office_Laser\n"), std::string::npos) << r.out;

  // Without a scheduler lpstat still writes a listing line, then fails.
  auto o = options();
  o.env["CUPS_SERVER"] = home / "no-such.sock";
  r = test::run_process(argv({"printers"}), o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("default destination\n"), std::string::npos) << r.out;
  // lpstat's own message, final newline included, then the error line's newline.
  EXPECT_EQ(r.err, "Quillo: lpstat: Scheduler is not running.\n\n");
}

// State kept by the version before per-issue receipts: only "last-printed.json", naming A1.
// When the service goes on to B1 and then back to A1, A1 is not printed again: it gets its
// own receipt before B1 is printed.
TEST_F(Printing, AfterAnUpgradeTheIssueLastPrintedIsNotPrintedAgain) {
  fs::create_directories(state());
  const std::string old_receipt =
      "{\n  \"issue\": \"A1\",\n  \"printer\": \"Office_Laser\",\n  \"receipt\": \"request id is Office_Laser-0 (1 file(s))\"\n}";
  test::write_file(state() + "/last-printed.json", old_receipt);
  serve("B1", 1);
  auto r = print();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::read_file(state() + "/printed/A1.json"), old_receipt);
  EXPECT_EQ(cups->accepted_jobs(), 1u);
  serve("A1", 2);
  r = print();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Already printed A1.\n");
  EXPECT_EQ(cups->accepted_jobs(), 1u);
}

// An identifier as long as a file name allows ("{issue}.pdf" fills 255 bytes) prints once and
// is then already printed: every temporary name fits.
TEST_F(Printing, TheLongestIssueIdentifierPrintsOnce) {
  for (const std::size_t length : {245u, 251u}) {
    SCOPED_TRACE(length);
    wipe_state();
    const std::string issue(length, 'L');
    serve(issue, 1);
    auto r = print();
    EXPECT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 2; ++i) {
      r = print();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "Already printed " + issue + ".\n");
    }
  }
  EXPECT_EQ(cups->accepted_jobs(), 2u);
}

// A check keeps the validator as a download does: the print after it sends the validator and
// gets a 304, so the PDF crosses the network once.
TEST_F(Printing, PrintAfterACheckSendsTheCheckValidator) {
  const std::string pdf = sample_pdf("A1", 2);
  ASSERT_EQ(quillo({"check"}).status, 0);
  const auto r = print();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(service.pdf_served(), (json{{"bytes", pdf.size()}, {"notModified", 1}, {"transfers", 1}}));
  const auto spooled = cups->spooled_files();
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(test::read_file(spooled[0]), pdf);
}

// Where the feed folder's stored copy was, a FIFO or a link to /dev/zero: download, check and
// print do not wait on it or read it, fetch the PDF again and finish.
TEST_F(Printing, AStoredCopyThatIsNoRegularFileIsNotRead) {
  const std::function<void(const std::string&)> odd[] = {
      [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
      [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
  };
  std::size_t jobs = 0;
  for (const auto& make : odd) {
    for (const char* command : {"download", "check", "print"}) {
      SCOPED_TRACE(command);
      wipe_state();
      const auto stored = quillo({"download"});
      ASSERT_EQ(stored.status, 0) << stored.err;
      const std::string feed = json::parse(stored.out).at("pdf");
      fs::remove(feed);
      make(feed);
      std::vector<std::string> args = {"/usr/bin/timeout", "-s", "KILL", "60", test::quillo_print_bin, command};
      if (command == std::string("print")) {
        args.insert(args.end(), {"--printer", "Office_Laser"});
        ++jobs;
      }
      const auto r = test::run_process(args, options());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(test::read_file(command == std::string("download") ? feed : state() + "/A1.pdf"), sample_pdf("A1", 2));
    }
  }
  EXPECT_EQ(cups->accepted_jobs(), jobs);
}

}  // namespace
}  // namespace quillo
