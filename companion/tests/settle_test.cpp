// `quillo-print settle`: a person's answer to a held print or upload, through the real program.
// The markers are laid out as print and sync leave them; one held under a lock stands for a run
// that is still working.

#include "tests/support/paths.hpp"
#include "tests/support/print_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/quillo_print_env.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace quillo {
namespace {

using nlohmann::json;
using test::ProcessResult;
using test::TempDir;

namespace fs = std::filesystem;

class Settle : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(state()); }

  std::string state() const { return home / ".config/quillo"; }
  std::string print_marker() const { return state() + "/pending-print.json"; }
  std::string display() const { return test::display_dir(home.path(), webhook); }

  ProcessResult settle(const std::string& answer) const {
    return test::run_process({test::quillo_print_bin, "settle", answer},
                             test::with_env({{"HOME", home.path()}, {"QUILLO_EINK_WEBHOOK", webhook}}));
  }
  void hold_print(const std::string& issue) const {
    test::write_file(print_marker(), json{{"issue", issue}, {"printer", "Office_Laser"}, {"state", "submitting"}}.dump());
  }
  void hold_display(const std::string& issue) const {
    fs::create_directories(display());
    test::write_file(display() + "/pending-sync.json",
                     json{{"digest", std::string(64, 'a')}, {"issue", issue}, {"startedAt", 1765800000}}.dump());
  }

  TempDir home;
  std::string webhook = test::trmnl_webhook("settle");
};

TEST_F(Settle, ItPrintedGivesTheIssueItsReceiptAndLiftsTheHold) {
  hold_print("2026-12-15-morning");
  const std::chrono::sys_seconds submitted{std::chrono::seconds{1765800000}};
  fs::last_write_time(print_marker(), std::chrono::file_clock::from_sys(submitted));
  const ProcessResult r = settle("--printed");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(print_marker()));
  const json receipt = json::parse(test::read_file(state() + "/printed/2026-12-15-morning.json"));
  EXPECT_EQ(receipt["issue"], "2026-12-15-morning");
  EXPECT_EQ(receipt["printer"], "Office_Laser");
  // Dated by the marker, made as the job was submitted.
  EXPECT_EQ(receipt["printedAt"], 1765800000);
  EXPECT_EQ(json::parse(test::read_file(state() + "/last-printed.json"))["issue"], "2026-12-15-morning");
  EXPECT_EQ(r.out, "Recorded 2026-12-15-morning as printed; it will not be printed again.\n");
}

TEST_F(Settle, AHeldReprintKeepsTheIssuesReceiptWhateverTheAnswer) {
  const std::string receipt = state() + "/printed/A1.json";
  const std::string kept =
      R"({"issue":"A1","printedAt":1765800000,"printer":"Office_Laser","receipt":"request id is Office_Laser-1"})";
  for (const char* answer : {"--printed", "--not-printed"}) {
    SCOPED_TRACE(answer);
    fs::create_directories(state() + "/printed");
    test::write_file(receipt, kept);
    test::write_file(print_marker(), json{{"issue", "A1"}, {"printer", "Office_Laser"}, {"state", "reprinting"}}.dump());
    const ProcessResult r = settle(answer);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Printing resumed; A1 keeps its receipt.\n");
    EXPECT_FALSE(fs::exists(print_marker()));
    // The receipt keeps the first print and gains the reprint that may or may not have printed.
    json after = json::parse(test::read_file(receipt));
    ASSERT_EQ(after["failedReprints"].size(), 1u) << after.dump();
    EXPECT_EQ(after["failedReprints"][0]["outcome"], "uncertain");
    EXPECT_EQ(after["failedReprints"][0]["printer"], "Office_Laser");
    after.erase("failedReprints");
    EXPECT_EQ(after, json::parse(kept));
  }
}

TEST_F(Settle, ItDidNotPrintOnlyRemovesTheMarker) {
  hold_print("A1");
  const ProcessResult r = settle("--not-printed");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(print_marker()));
  EXPECT_FALSE(fs::exists(state() + "/printed/A1.json"));
  EXPECT_FALSE(fs::exists(state() + "/last-printed.json"));
}

TEST_F(Settle, TheScreenShowsItRecordsTheUploadAndTheOtherAnswerDoesNot) {
  hold_display("A1");
  ProcessResult r = settle("--shown");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(display() + "/pending-sync.json"));
  const json receipt = json::parse(test::read_file(display() + "/last-synced.json"));
  EXPECT_EQ(receipt["issue"], "A1");
  EXPECT_EQ(receipt["digest"], std::string(64, 'a'));
  EXPECT_EQ(receipt["uploadedAt"], 1765800000);

  fs::remove(display() + "/last-synced.json");
  hold_display("A2");
  r = settle("--not-shown");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(display() + "/pending-sync.json"));
  EXPECT_FALSE(fs::exists(display() + "/last-synced.json"));
}

TEST_F(Settle, AMarkerARunHoldsLockedStaysAndBadAnswersChangeNothing) {
  hold_print("A1");
  const int fd = ::open(print_marker().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ProcessResult r = settle("--not-printed");
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Quillo: A delivery is still working on it; nothing was changed. Try again when it has finished.\n");
  EXPECT_TRUE(fs::exists(print_marker()));

  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{test::quillo_print_bin, "settle"},
        std::vector<std::string>{test::quillo_print_bin, "settle", "--printed", "--not-printed"}}) {
    r = test::run_process(argv, test::with_env({{"HOME", home.path()}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Quillo: Answer with one of --printed, --not-printed, --shown or --not-shown\n");
  }
  EXPECT_TRUE(fs::exists(print_marker()));

  // A marker with no issue in it, or a name the print rule refuses, can only be answered "did
  // not print": nothing is written, outside the state folder least of all.
  for (const std::string& content : {std::string(), json{{"issue", "../../../escaped"}}.dump()}) {
    test::write_file(print_marker(), content);
    r = settle("--printed");
    EXPECT_EQ(r.status, 1) << content;
    EXPECT_TRUE(fs::exists(print_marker()));
    EXPECT_FALSE(fs::exists(home / "escaped.json"));
    EXPECT_FALSE(fs::exists(state() + "/last-printed.json"));
  }
  fs::remove(print_marker());
  r = settle("--printed");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Nothing is on hold.\n");
}

// Whatever stands where a marker should be: what holds no record goes at "it did not print"
// (or "it does not show"); anything else is named, and nothing changes.
TEST_F(Settle, AnOddMarkerIsRemovedWhenNoRecordCanBeLostElseNamed) {
  enum class Then { removed, named };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    Then then;
  };
  const std::vector<Case> cases = {
      {"symlink", [&](const std::string& path) { fs::create_symlink(home / "kept.json", path); }, Then::removed},
      {"symlink loop", [&](const std::string& path) { fs::create_symlink(path, path); }, Then::removed},
      {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, Then::removed},
      {"empty folder", [](const std::string& path) { fs::create_directory(path); }, Then::removed},
      {"folder with a file",
       [](const std::string& path) {
         fs::create_directory(path);
         test::write_file(path + "/note", "x");
       },
       Then::named},
      {"over 1 MB", [](const std::string& path) { test::write_file(path, std::string((1 << 20) + 1, 'x')); }, Then::named},
  };
  test::write_file(home / "kept.json", "a file of the person's");
  for (const bool print : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (print ? " print" : " display"));
      fs::create_directories(display());
      const std::string path = print ? print_marker() : display() + "/pending-sync.json";
      c.make(path);
      // "It printed" cannot name an issue from it: nothing changes.
      ProcessResult r = settle(print ? "--printed" : "--shown");
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(fs::symlink_status(path).type() != fs::file_type::not_found);
      r = settle(print ? "--not-printed" : "--not-shown");
      if (c.then == Then::removed) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::not_found);
        EXPECT_EQ(r.out, print ? "Printing resumed; the next delivery prints the current issue once, unless it was "
                                 "printed already.\n"
                               : "Display resumed; the next delivery uploads the front page of the current issue once.\n");
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("Quillo: " + path + " is ")) << r.err;
        EXPECT_TRUE(r.err.ends_with(", so nothing was changed. Look " +
                                    std::string(fs::is_directory(path) ? "inside" : "at it") +
                                    ", remove it, then answer again.\n"))
            << r.err;
        fs::remove_all(path);
      }
    }
  }
  EXPECT_EQ(test::read_file(home / "kept.json"), "a file of the person's");
}

// "It did not print" while CUPS still holds a job there changes nothing; once the queue is empty
// it resumes printing and names the issue the next delivery prints.
class SettleQueue : public test::PrintFixture {
 protected:
  SettleQueue() : PrintFixture("settle-key_1") {}
};

TEST_F(SettleQueue, ItDidNotPrintWaitsForAJobTheStoppedQueueStillHolds) {
  ASSERT_EQ(quillo({"check"}).status, 0);  // makes the state folder
  // A submission whose answer was lost: the job sits in a stopped queue, the marker stands.
  cups->client({"/usr/sbin/cupsdisable", "Office_Laser"});
  test::write_file(home / "issue.pdf", "%PDF-1.4\n");
  cups->client({"/usr/bin/lp", "-d", "Office_Laser", "-t", "A1", home / "issue.pdf"});
  test::write_file(marker(), json{{"issue", "A1"}, {"printer", "Office_Laser"}, {"startedAt", 1765800000},
                                  {"state", "submitting"}}.dump());
  ProcessResult r = quillo({"settle", "--not-printed"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Quillo: Office_Laser still holds A1 (job 1); cancel it or let it print, then answer\n");
  EXPECT_TRUE(fs::exists(marker()));

  // Cancelled: the answer goes through, naming what the service offers now, not the held issue.
  cups->client({"/usr/bin/cancel", "-a", "Office_Laser"});
  serve("B8", 1);
  r = quillo({"settle", "--not-printed"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Printing resumed; the next delivery prints B8 once. A1 is no longer offered, so it will not be "
                   "printed.\n");
  EXPECT_FALSE(fs::exists(marker()));
  cups->client({"/usr/sbin/cupsenable", "Office_Laser"});
  r = quillo({"print", "--printer", "Office_Laser"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Ready: B8"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quillo
