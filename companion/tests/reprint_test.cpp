#include "reprint.hpp"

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

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace quillo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ProcessResult;

constexpr const char* kKey = "print-key_1";

// The exact stderr of whichever of print or reprint finds the marker already held by the other.
const std::string kInProgress = "Quillo: Another print run is in progress. Try again when it has finished.\n";

// Equal issue and page count give equal bytes, which the digest checks rely on; a different page
// count stands for another edition of the same issue.
std::string sample_pdf(const std::string& issue, unsigned pages) {
  tools::SampleIssue s;
  s.issue = issue;
  s.pages = pages;
  return tools::sample_issue_pdf(s);
}

// Whole seconds since the epoch, the unit the receipts' printedAt is compared in.
std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

class Reprint : public test::PrintFixture {
 protected:
  Reprint() : PrintFixture(kKey) {}

  ProcessResult print() const { return quillo({"print", "--printer", "Office_Laser"}); }
  ProcessResult reprint(const std::string& issue = "A1") const {
    return quillo({"reprint", "--printer", "Office_Laser", "--issue", issue});
  }

  json receipt(const std::string& issue = "A1") const {
    return json::parse(test::read_file(state() + "/printed/" + issue + ".json"));
  }

  // Waits until a run holds the marker and its lp is waiting for the (paused) scheduler.
  void wait_for_lp() const {
    // Polls every 10 ms for up to 60 s; both the marker and a recorded lp command line are needed,
    // since the marker alone does not show lp was reached. The ASSERT ends only this function, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(fs::exists(marker()) && !test::lp_command_line(home.path()).empty())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "lp never started";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST_F(Reprint, PrintsTheStoredCopyOnceMoreAndPrintStillSaysAlreadyPrinted) {
  const auto before = now();
  // The fixture's first answer is A1 with two pages, as the digest check further down shows.
  ASSERT_EQ(print().status, 0);
  ASSERT_EQ(cups->accepted_jobs(), 1u);
  const json printed = receipt();
  ASSERT_TRUE(printed["printedAt"].is_number_unsigned()) << printed.dump();
  EXPECT_GE(printed["printedAt"].get<std::uint64_t>(), before);
  EXPECT_LE(printed["printedAt"].get<std::uint64_t>(), now());
  EXPECT_EQ(printed["receipt"], "request id is Office_Laser-1 (1 file(s))");
  // Request count taken now so the reprint can be shown to make none.
  const auto requests = service.requests().size();

  ProcessResult r = reprint();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Printed A1 again: request id is Office_Laser-2 (1 file(s))\n");
  EXPECT_EQ(cups->accepted_jobs(), 2u);
  const auto spooled = cups->spooled_files();
  ASSERT_EQ(spooled.size(), 2u);
  // spooled[1] is the reprint's job; its bytes equal the two-page A1 the first print received.
  EXPECT_EQ(sha256_hex(test::read_file(spooled[1])), sha256_hex(sample_pdf("A1", 2)));
  // No request to the service: the stored copy is what prints.
  EXPECT_EQ(service.requests().size(), requests);
  // The marker is released once the reprint ends.
  EXPECT_FALSE(fs::exists(marker()));

  // The receipt keeps the first print and gains the reprint, with both times.
  json after = receipt();
  EXPECT_EQ(after["printedAt"], printed["printedAt"]);
  EXPECT_EQ(after["receipt"], printed["receipt"]);
  ASSERT_EQ(after["reprints"].size(), 1u) << after.dump();
  EXPECT_EQ(after["reprints"][0]["printer"], "Office_Laser");
  EXPECT_EQ(after["reprints"][0]["receipt"], "request id is Office_Laser-2 (1 file(s))");
  EXPECT_GE(after["reprints"][0]["printedAt"].get<std::uint64_t>(), printed["printedAt"].get<std::uint64_t>());

  // print decides as before: the issue is printed.
  r = print();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Already printed A1.\n");
  EXPECT_EQ(cups->accepted_jobs(), 2u);

  // Another request is one more job, added after the first.
  ASSERT_EQ(reprint().status, 0);
  EXPECT_EQ(cups->accepted_jobs(), 3u);
  after = receipt();
  ASSERT_EQ(after["reprints"].size(), 2u);
  EXPECT_EQ(after["reprints"][1]["receipt"], "request id is Office_Laser-3 (1 file(s))");
}

TEST_F(Reprint, AReceiptOfAnEarlierVersionIsKeptAndExtended) {
  // Receipts written before they carried a time, and the shared receipt alone.
  const std::string pdf = sample_pdf("A1", 1);
  fs::create_directories(state() + "/printed");
  test::write_file(state() + "/A1.pdf", pdf);
  test::write_file(state() + "/A0.pdf", sample_pdf("A0", 1));
  // A1's receipt has no printedAt or digest; A0 has only last-printed.json, and after its reprint
  // printed/A0.json exists with the old printer, so the shared receipt is taken over.
  test::write_file(state() + "/printed/A1.json",
                   "{\n  \"issue\": \"A1\",\n  \"printer\": \"Old_Queue\",\n  \"receipt\": \"request id is Old_Queue-9\"\n}");
  test::write_file(state() + "/last-printed.json",
                   "{\n  \"issue\": \"A0\",\n  \"printer\": \"Old_Queue\",\n  \"receipt\": \"request id is Old_Queue-8\"\n}");
  for (const std::string issue : {"A1", "A0"}) {
    const ProcessResult r = reprint(issue);
    ASSERT_EQ(r.status, 0) << issue << r.err;
    const json after = receipt(issue);
    EXPECT_EQ(after["printer"], "Old_Queue") << issue;
    // No printedAt is invented for a receipt that lacked one.
    EXPECT_FALSE(after.contains("printedAt")) << issue;
    ASSERT_EQ(after["reprints"].size(), 1u) << issue;
    EXPECT_EQ(after["reprints"][0]["printer"], "Office_Laser") << issue;
  }
  // Both reprints queued, nothing else: this cupsd saw no earlier print.
  EXPECT_EQ(cups->accepted_jobs(), 2u);
}

TEST_F(Reprint, OneJobForTheRequestThatGotTheMarkerAndAClearTextForTheOther) {
  struct Case {
    const char* name;
    std::vector<std::string> first;
    std::vector<std::string> second;
  };
  const std::vector<Case> cases = {
      {"two reprints", {"reprint", "--printer", "Office_Laser", "--issue", "A1"},
       {"reprint", "--printer", "Office_Laser", "--issue", "A1"}},
      {"a reprint during a print", {"print", "--printer", "Office_Laser"},
       {"reprint", "--printer", "Office_Laser", "--issue", "A1"}},
      {"a print during a reprint", {"reprint", "--printer", "Office_Laser", "--issue", "A1"},
       {"print", "--printer", "Office_Laser"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh state and a new cupsd per case keep the job count and marker from leaking between
    // cases.
    wipe_state();
    cups.reset();
    cups.emplace();
    // The reprinted issue was printed; a print run meets the next issue.
    fs::create_directories(state() + "/printed");
    test::write_file(state() + "/A1.pdf", sample_pdf("A1", 2));
    // A receipt whose receipt text is empty still lets the issue be reprinted.
    test::write_file(state() + "/printed/A1.json", R"({"issue":"A1","printer":"Office_Laser","receipt":""})");
    // A2 is served so a print run has a new issue to print rather than stopping at Already
    // printed.
    serve("A2", 1);

    // With the scheduler paused the first command sits in lp holding the marker, so the second
    // runs while it is held.
    cups->pause();
    test::Child first(argv(c.first), options());
    ASSERT_NO_FATAL_FAILURE(wait_for_lp());
    const ProcessResult second = quillo(c.second);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, kInProgress);
    cups->resume();
    const ProcessResult done = first.wait();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(cups->accepted_jobs(), 1u);
    EXPECT_FALSE(fs::exists(marker()));
    // Only a reprint adds to A1's reprints; a print run prints A2 and leaves A1's receipt alone.
    const std::size_t reprints = c.first[0] == "reprint" ? 1 : 0;
    EXPECT_EQ(receipt().value("reprints", json::array()).size(), reprints);
  }
}

TEST_F(Reprint, RefusalsPrintNothing) {
  ASSERT_EQ(print().status, 0);
  const std::string gone = "Quillo: " + stored_copy_gone("A1") + "\n";
  EXPECT_EQ(gone, "Quillo: The stored copy of A1 is gone; it can be printed again once the service offers it.\n");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string err;  // empty: only a failure is expected
  };
  // The stored copy is printed/A1.pdf, kept beside the receipt.
  const std::string pdf = state() + "/printed/A1.pdf";
  const std::string changed = "Quillo: " + stored_copy_changed("A1") + "\n";
  EXPECT_EQ(changed,
            "Quillo: The stored copy of A1 is not the edition that was printed; it was changed after printing, so it "
            "was not sent to the printer.\n");
  // A damaged file, the one-page edition and even a symlink whose target holds the printed bytes
  // are all refused as changed.
  const std::vector<Case> cases = {
      {"stored copy gone", [&] { fs::remove(pdf); }, {"--issue", "A1"}, gone},
      {"stored copy damaged", [&] { test::write_file(pdf, "%PDF-1.7\nnot a document"); }, {"--issue", "A1"}, changed},
      {"stored copy another edition", [&] { test::write_file(pdf, sample_pdf("A1", 1)); }, {"--issue", "A1"}, changed},
      {"stored copy a link to the same bytes",
       [&] {
         test::write_file(state() + "/elsewhere.pdf", sample_pdf("A1", 2));
         fs::remove(pdf);
         fs::create_symlink(state() + "/elsewhere.pdf", pdf);
       },
       {"--issue", "A1"}, changed},
      {"never printed", [] {}, {"--issue", "A9"},
       "Quillo: A9 has no print receipt; only a printed issue can be printed again.\n"},
      {"no issue named", [] {}, {}, "Quillo: Name the issue to print again with --issue ID\n"},
      {"bad identifier", [] {}, {"--issue", "../A1"}, "Quillo: Invalid issue identifier\n"},
      {"print held", [&] { test::write_file(marker(), R"({"issue":"A1","printer":"Office_Laser","state":"submitting"})"); },
       {"--issue", "A1"},
       "Quillo: A previous print job has an uncertain result. Check the printer queue and pending-print.json before "
       "retrying.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no marker and a fresh two-page copy, so one case's arrangement cannot
    // reach the next.
    fs::remove(marker());
    fs::remove(pdf);
    test::write_file(pdf, sample_pdf("A1", 2));
    c.arrange();
    std::vector<std::string> args = {"reprint", "--printer", "Office_Laser"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = quillo(args);
    EXPECT_EQ(r.status, 1);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Still the one job of the first print, and no reprints entry was added.
    EXPECT_EQ(cups->accepted_jobs(), 1u);
    EXPECT_FALSE(receipt().contains("reprints"));
  }
}

TEST_F(Reprint, ARefusedReprintDoesNotHoldTheNextIssue) {
  ASSERT_EQ(print().status, 0);
  // cupsd now rejects jobs, so lp fails without queuing; the refusal is a certain outcome.
  cups->reject();
  ProcessResult r = reprint();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Quillo: The printer refused A1; nothing was queued. Destination \"Office_Laser\" is not accepting jobs.\n");
  EXPECT_FALSE(fs::exists(marker()));
  // Recorded against the issue, not as a hold.
  const json after = receipt();
  EXPECT_FALSE(after.contains("reprints"));
  // Recorded under failedReprints with the scheduler's diagnosis, and no marker remains, so the
  // print of A2 goes on once cupsd accepts again.
  ASSERT_EQ(after["failedReprints"].size(), 1u) << after.dump();
  EXPECT_EQ(after["failedReprints"][0]["outcome"], "refused");
  EXPECT_EQ(after["failedReprints"][0]["diagnosis"], "Destination \"Office_Laser\" is not accepting jobs.");
  cups->accept();
  serve("A2", 1);
  r = print();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cups->accepted_jobs(), 2u);
}

// Whatever became of the copies a viewer opens, reprint prints the bytes that were printed, or
// refuses; never other bytes.
TEST_F(Reprint, PrintsTheEditionThatWasPrintedWhateverBecameOfTheOtherCopies) {
  const std::string printed = sample_pdf("A1", 2);
  // The service's second edition of A1: other bytes, one page.
  const std::string second = sample_pdf("A1", 1);
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The first directory under feeds holds the viewer's copy; an empty string if there is none.
  const auto feed_copy = [&] {
    for (const auto& feed : fs::directory_iterator(state() + "/feeds")) return feed.path().string() + "/A1.pdf";
    return std::string();
  };
  const std::vector<Case> cases = {
      {"feed copy saved in place",
       [&] {
         // A viewer writing into the file it opened, as gio save does with a link of it.
         std::ofstream out(feed_copy(), std::ios::binary | std::ios::in | std::ios::out);
         // Opened for in and out, so nothing is truncated and the annotation is appended to the
         // feed copy itself.
         out.seekp(0, std::ios::end);
         out << "\n% an annotation\n";
       }},
      {"state copy replaced", [&] { test::write_file(state() + "/A1.pdf", second); }},
      {"state copy a link to another issue",
       [&] {
         test::write_file(state() + "/A0.pdf", sample_pdf("A0", 2));
         fs::remove(state() + "/A1.pdf");
         fs::create_symlink(state() + "/A0.pdf", state() + "/A1.pdf");
       }},
      {"the service republished the issue",
       [&] {
         // check downloads the one-page edition and replaces state/A1.pdf with it; the receipt
         // still describes the two-page one.
         service.program({{"manifest", {test::manifest_answer("A1", 1)}}, {"pdf", {test::sample_answer("A1", 1)}}});
         const ProcessResult checked = quillo({"check"});
         ASSERT_EQ(checked.status, 0) << checked.err;
         ASSERT_EQ(test::read_file(state() + "/A1.pdf"), second);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wipe_state();
    cups.reset();
    cups.emplace();
    serve("A1", 2);
    ASSERT_EQ(print().status, 0);
    c.change();
    const ProcessResult r = reprint();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto spooled = cups->spooled_files();
    ASSERT_EQ(spooled.size(), 2u);
    // Whatever changed, the second job and the receipt's digest both match the two-page edition
    // first printed.
    EXPECT_EQ(sha256_hex(test::read_file(spooled[1])), sha256_hex(printed));
    EXPECT_EQ(receipt()["reprints"][0]["digest"], sha256_hex(printed));
  }
}

// The pages printed the first time, whatever QUILLO_MAX_PAGES says now; an explicit --max-pages wins.
TEST_F(Reprint, PrintsTheReceiptsPageRange) {
  auto o = options();
  // A limit of one page at print time is stored as pageRange 1-1.
  o.env["QUILLO_MAX_PAGES"] = "1";
  ASSERT_EQ(test::run_process(argv({"print", "--printer", "Office_Laser"}), o).status, 0);
  ASSERT_EQ(receipt()["pageRange"], "1-1");

  // lp's arguments, seen while the (paused) scheduler keeps it waiting.
  o.env["QUILLO_MAX_PAGES"] = "4";
  cups->pause();
  test::Child run(argv({"reprint", "--printer", "Office_Laser", "--issue", "A1"}), o);
  ASSERT_NO_FATAL_FAILURE(wait_for_lp());
  const std::string lp = test::lp_command_line(home.path());
  cups->resume();
  EXPECT_EQ(run.wait().status, 0);
  // The arguments are searched with a trailing NUL, so the match requires the argument to end at
  // 1-1, not 1-10.
  EXPECT_NE(lp.find(std::string("page-ranges=1-1") + '\0'), std::string::npos) << lp;

  // An explicit --max-pages 2 overrides the receipt and gives 1-2.
  ProcessResult r = test::run_process(argv({"reprint", "--printer", "Office_Laser", "--issue", "A1", "--max-pages", "2"}), o);
  ASSERT_EQ(r.status, 0) << r.err;
  const json after = receipt();
  ASSERT_EQ(after["reprints"].size(), 2u);
  EXPECT_EQ(after["reprints"][0]["pageRange"], "1-1");
  EXPECT_EQ(after["reprints"][1]["pageRange"], "1-2");

  // A receipt of an earlier version has no range: the page limit applies.
  json old = after;
  // Without pageRange and digest the receipt looks like an earlier version's; the copy is
  // rewritten and made an hour older than the receipt.
  old.erase("pageRange");
  old.erase("digest");
  test::write_file(state() + "/printed/A1.json", old.dump());
  test::write_file(state() + "/A1.pdf", sample_pdf("A1", 2));
  fs::last_write_time(state() + "/A1.pdf", fs::last_write_time(state() + "/printed/A1.json") - std::chrono::hours(1));
  o.env["QUILLO_MAX_PAGES"] = "1";
  r = test::run_process(argv({"reprint", "--printer", "Office_Laser", "--issue", "A1"}), o);
  ASSERT_EQ(r.status, 0) << r.err;
  // With no range to reuse, QUILLO_MAX_PAGES=1 applies again, giving 1-1 in the third reprints
  // entry.
  EXPECT_EQ(receipt()["reprints"][2]["pageRange"], "1-1");
}

TEST_F(Reprint, AReprintKilledInLpDoesNotHoldTheNextIssue) {
  ASSERT_EQ(print().status, 0);
  cups->pause();
  test::Child run(argv({"reprint", "--printer", "Office_Laser", "--issue", "A1"}), options());
  ASSERT_NO_FATAL_FAILURE(wait_for_lp());
  ::kill(run.pid(), SIGKILL);
  // The run helper reports death by signal as 128 plus the signal, 137 for SIGKILL.
  EXPECT_EQ(run.wait().status, 128 + SIGKILL);
  cups->resume();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // After resume, waits up to 60 s for the orphaned lp to finish.
  while (!test::lp_command_line(home.path()).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The killed reprint never released the marker.
  ASSERT_TRUE(fs::exists(marker()));
  // The orphaned lp may or may not have queued a job, so later counts are relative to this one.
  const auto jobs = cups->accepted_jobs();

  // The next issue prints; the interrupted reprint is recorded with A1 and told once.
  serve("A2", 1);
  ProcessResult r = print();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("The reprint of A1 was interrupted before the printer answered; it may or may not "
                                "have printed. It is recorded with A1's receipt, and printing goes on.\n"))
      << r.out;
  // Exactly one more job: A2's.
  EXPECT_EQ(cups->accepted_jobs(), jobs + 1);
  EXPECT_FALSE(fs::exists(marker()));
  const json after = receipt();
  EXPECT_FALSE(after.contains("reprints"));
  ASSERT_EQ(after["failedReprints"].size(), 1u) << after.dump();
  // Kept as uncertain with printer and start time, not as a reprint.
  EXPECT_EQ(after["failedReprints"][0]["outcome"], "uncertain");
  EXPECT_EQ(after["failedReprints"][0]["printer"], "Office_Laser");
  EXPECT_TRUE(after["failedReprints"][0]["startedAt"].is_number_unsigned());
  serve("A3", 1);
  r = print();
  EXPECT_EQ(r.status, 0) << r.err;
  // The notice appeared once; the next run says nothing of it.
  EXPECT_EQ(r.out.find("interrupted"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quillo
