#include "prune.hpp"

#include "tests/support/cupsd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/quillo_print_env.hpp"
#include "tests/support/stand_in.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace quillo {
namespace {

namespace fs = std::filesystem;

// ---- rules ----

TEST(PruneRules, TheCurrentTheRecordedAndTheNewestStoredIssuesStay) {
  std::vector<std::string> stored;
  for (int i = 1; i <= 10; ++i) stored.push_back("I" + std::to_string(i));
  // The order of the record decides, never a name or a time; the current issue counts among
  // the seven wherever it stands.
  EXPECT_EQ(issues_to_drop(stored, "I1", {}), (std::vector<std::string>{"I2", "I3", "I4"}));
  // With I10 current, the newest seven are I4 to I10, and I2 from the third argument stays as
  // well, so only I1 and I3 go and eight remain.
  EXPECT_EQ(issues_to_drop(stored, "I10", {"I2"}), (std::vector<std::string>{"I1", "I3"}));
  // Fewer than seven stored, so nothing is dropped whatever the names' order; with none stored, a
  // current issue that was never stored drops nothing either.
  EXPECT_EQ(issues_to_drop({"Z", "A", "M"}, "M", {}), std::vector<std::string>{});
  EXPECT_EQ(issues_to_drop({}, "A1", {}), std::vector<std::string>{});
  EXPECT_EQ(issue_file_names("A1"), (std::vector<std::string>{"A1.pdf", "A1.display.png", "A1.preview.png"}));
}

TEST(PruneRules, TheRecordKeepsTheOrderOfStoring) {
  test::TempDir dir;
  // Storing A again moves it behind B, a repeated C is recorded once, and "../x" is accepted
  // (true) yet not written to the record.
  for (const char* issue : {"A", "B", "A", "C", "C", "../x", "D"}) ASSERT_TRUE(note_stored_issue(dir.path(), issue));
  EXPECT_EQ(test::read_file(dir / std::string(stored_issues_record)), R"({"issues":["B","A","C","D"]})");
}

// ---- the real program, the stand-in and a private cupsd ----

constexpr const char* kKey = "prune-key_1";

// Non-recursive and sorted, so comparisons with issue_names do not depend on the directory's
// order.
std::vector<std::string> names(const std::string& dir, const std::string& ending) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.ends_with(ending)) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Sorted as strings to match names: I10 comes before I4, so 4..10 gives I10, I4, I5 and so on.
std::vector<std::string> issue_names(int from, int to, const std::string& ending) {
  std::vector<std::string> all;
  for (int i = from; i <= to; ++i) all.push_back("I" + std::to_string(i) + ending);
  std::sort(all.begin(), all.end());
  return all;
}

TEST(Prune, AfterTenIssuesTheLatestSevenRemainAndEveryReceipt) {
  QUILLO_REQUIRE_CUPSD();
  test::Cupsd cups;
  test::StandIn service(kKey);
  test::TempDir home;
  service.write_curlrc(home.path());
  const auto options = test::service_options(home.path(), service, kKey, cups);
  auto quillo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), test::quillo_print_bin);
    return test::run_process(args, options);
  };
  const std::string state = home / ".config/quillo";
  std::string feed;
  auto serve = [&](const std::string& issue) {
    service.program({{"manifest", {test::manifest_answer(issue, 1)}}, {"pdf", {test::sample_answer(issue, 1)}}});
  };

  // Files that are not Quillo's, with names an issue could have and times in the past and
  // years ahead, in the state directory and (after the first download) in the feed directory.
  const auto three_years = std::chrono::hours(24 * 365 * 3);
  // Foreign files look like issue files (I1-copy.display.png) and carry times a month back or
  // three years ahead, so pruning that went by name or by newest time would remove them.
  const auto month = std::chrono::hours(24 * 30);
  std::vector<std::string> foreign;
  auto plant = [&](const std::string& dir) {
    for (const char* name : {"notes.pdf", "tax-return_2026.pdf", "scan.pdf", "Holiday-photo.preview.png",
                             "I1-copy.display.png"}) {
      test::write_file(dir + "/" + name, "not Quillo's");
      fs::last_write_time(dir + "/" + name, fs::file_time_type::clock::now() - month);
      foreign.push_back(dir + "/" + name);
    }
    for (int i = 1; i <= 6; ++i) {
      const std::string name = dir + "/F" + std::to_string(i) + ".pdf";
      test::write_file(name, "a copy from the future");
      fs::last_write_time(name, fs::file_time_type::clock::now() + three_years);
      foreign.push_back(name);
    }
  };
  fs::create_directories(state);
  plant(state);

  for (int i = 1; i <= 10; ++i) {
    const std::string issue = "I" + std::to_string(i);
    serve(issue);
    // What the tray application does for a delivery: download, a rendered frame beside the
    // PDF, a preview, then print.
    const auto record = quillo({"download"});
    ASSERT_EQ(record.status, 0) << record.err;
    const std::string pdf = nlohmann::json::parse(record.out)["pdf"];
    // The feed directory is only known from the first download record's PDF path, which is why
    // foreign files are planted there on the first pass.
    feed = fs::path(pdf).parent_path();
    if (i == 1) plant(feed);
    test::write_file(feed + "/" + issue + ".display.png", "frame");
    test::write_file(feed + "/" + issue + ".preview.png", "preview");
    const auto printed = quillo({"print", "--printer", "Office_Laser"});
    ASSERT_EQ(printed.status, 0) << printed.err;
  }
  EXPECT_EQ(cups.accepted_jobs(), 10u);
  for (const auto& path : foreign) EXPECT_TRUE(fs::exists(path)) << path;
  // Removed after the check so the name lists below hold only Quillo's files; F1.pdf and the like
  // would otherwise match the .pdf ending.
  for (const auto& path : foreign) fs::remove(path);
  // Ten issues, seven kept: I4 to I10 in both the state and feed directories.
  EXPECT_EQ(names(state, ".pdf"), issue_names(4, 10, ".pdf"));
  EXPECT_EQ(names(feed, ".pdf"), issue_names(4, 10, ".pdf"));
  EXPECT_EQ(names(feed, ".display.png"), issue_names(4, 10, ".display.png"));
  EXPECT_EQ(names(feed, ".preview.png"), issue_names(4, 10, ".preview.png"));
  // Receipts outlive their pruned copies: all ten remain.
  EXPECT_EQ(names(state + "/printed", ".json"), issue_names(1, 10, ".json"));
  for (const char* kept : {"last-printed.json"}) EXPECT_TRUE(fs::exists(state + "/" + kept));
  for (const char* kept : {"latest.json", "pdf-validator.json"}) EXPECT_TRUE(fs::exists(feed + "/" + kept));

  // A pruned issue offered again is still printed already.
  serve("I2");
  // I2's PDF is gone, yet its receipt makes print answer Already printed and queue no eleventh
  // job.
  const auto again = quillo({"print", "--printer", "Office_Laser"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Already printed I2.\n");
  EXPECT_EQ(cups.accepted_jobs(), 10u);
}

}  // namespace
}  // namespace quillo
