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

constexpr const char* kKey = "print-key_1";

const std::string kInProgress = "Quillo: Another print run is in progress. Try again when it has finished.\n";

std::string sample_pdf(const std::string& issue, unsigned pages) {
  tools::SampleIssue s;
  s.issue = issue;
  s.pages = pages;
  return tools::sample_issue_pdf(s);
}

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(fs::exists(marker()) && !test::lp_command_line(home.path()).empty())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "lp never started";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST_F(Reprint, PrintsTheStoredCopyOnceMoreAndPrintStillSaysAlreadyPrinted) {
  const auto before = now();
  ASSERT_EQ(print().status, 0);
  ASSERT_EQ(cups->accepted_jobs(), 1u);
  const json printed = receipt();
  ASSERT_TRUE(printed["printedAt"].is_number_unsigned()) << printed.dump();
  EXPECT_GE(printed["printedAt"].get<std::uint64_t>(), before);
  EXPECT_LE(printed["printedAt"].get<std::uint64_t>(), now());
  EXPECT_EQ(printed["receipt"], "request id is Office_Laser-1 (1 file(s))");
  const auto requests = service.requests().size();

  ProcessResult r = reprint();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Printed A1 again: request id is Office_Laser-2 (1 file(s))\n");
  EXPECT_EQ(cups->accepted_jobs(), 2u);
  const auto spooled = cups->spooled_files();
  ASSERT_EQ(spooled.size(), 2u);
  EXPECT_EQ(sha256_hex(test::read_file(spooled[1])), sha256_hex(sample_pdf("A1", 2)));
  // No request to the service: the stored copy is what prints.
  EXPECT_EQ(service.requests().size(), requests);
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
  test::write_file(state() + "/printed/A1.json",
                   "{\n  \"issue\": \"A1\",\n  \"printer\": \"Old_Queue\",\n  \"receipt\": \"request id is Old_Queue-9\"\n}");
  test::write_file(state() + "/last-printed.json",
                   "{\n  \"issue\": \"A0\",\n  \"printer\": \"Old_Queue\",\n  \"receipt\": \"request id is Old_Queue-8\"\n}");
  for (const std::string issue : {"A1", "A0"}) {
    const ProcessResult r = reprint(issue);
    ASSERT_EQ(r.status, 0) << issue << r.err;
    const json after = receipt(issue);
    EXPECT_EQ(after["printer"], "Old_Queue") << issue;
    EXPECT_FALSE(after.contains("printedAt")) << issue;
    ASSERT_EQ(after["reprints"].size(), 1u) << issue;
    EXPECT_EQ(after["reprints"][0]["printer"], "Office_Laser") << issue;
  }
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
    fs::remove_all(state());
    service.write_curlrc(home.path());  // network.conf lives in the state directory
    cups.reset();
    cups.emplace();
    // The reprinted issue was printed; a print run meets the next issue.
    fs::create_directories(state() + "/printed");
    test::write_file(state() + "/A1.pdf", sample_pdf("A1", 2));
    test::write_file(state() + "/printed/A1.json", R"({"issue":"A1","printer":"Office_Laser","receipt":""})");
    serve("A2", 1);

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
  const std::string pdf = state() + "/A1.pdf";
  const std::vector<Case> cases = {
      {"stored copy gone", [&] { fs::remove(pdf); }, {"--issue", "A1"}, gone},
      {"stored copy damaged", [&] { test::write_file(pdf, "%PDF-1.7\nnot a document"); }, {"--issue", "A1"}, ""},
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
    fs::remove(marker());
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
    EXPECT_EQ(cups->accepted_jobs(), 1u);
    EXPECT_FALSE(receipt().contains("reprints"));
  }
}

TEST_F(Reprint, ARefusedReprintDoesNotHoldTheNextIssue) {
  ASSERT_EQ(print().status, 0);
  cups->reject();
  ProcessResult r = reprint();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Quillo: Print submission failed; verify the printer queue before retrying: ")) << r.err;
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(receipt().contains("reprints"));
  cups->accept();
  serve("A2", 1);
  r = print();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cups->accepted_jobs(), 2u);
}

}  // namespace
}  // namespace quillo
