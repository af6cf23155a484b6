#include "prune.hpp"

#include "tests/support/cupsd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/quillo_print_env.hpp"
#include "tests/support/stand_in.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace quillo {
namespace {

namespace fs = std::filesystem;

// ---- rules ----

TEST(PruneRules, IssueFilesAreKnownByTheirNames) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"A1.pdf", "A1"},
      {"2026-12-15_b.display.png", "2026-12-15_b"},
      {"A1.preview.png", "A1"},
      {".pdf", std::nullopt},
      {"A1.tmp", std::nullopt},
      {"A1.XXXXXX.tmp", std::nullopt},
      {"printing.Ab12Cd.pdf", std::nullopt},  // a private copy for lp, not an issue
      {"A1.png", std::nullopt},
      {"latest.json", std::nullopt},
      {"pdf-validator.json", std::nullopt},
      {"last-printed.json", std::nullopt},
      {"pending-print.json", std::nullopt},
      {"upload.png", std::nullopt},
      {"A 1.pdf", std::nullopt},
      {"A1.pdf.display.png", std::nullopt},
  };
  for (const auto& [name, issue] : cases) EXPECT_EQ(issue_of_file(name), issue) << name;
}

TEST(PruneRules, TheCurrentTheRecordedAndTheNewestIssuesStay) {
  auto at = [](long seconds) { return std::timespec{seconds, 0}; };
  std::map<std::string, std::timespec> newest;
  for (int i = 1; i <= 10; ++i) newest["I" + std::to_string(i)] = at(100 + i);
  // The current issue counts among the seven even when older files make it look old.
  EXPECT_EQ(issues_to_keep(newest, "I1", {}),
            (std::set<std::string>{"I1", "I5", "I6", "I7", "I8", "I9", "I10"}));
  EXPECT_EQ(issues_to_keep(newest, "I10", {"I2"}),
            (std::set<std::string>{"I2", "I4", "I5", "I6", "I7", "I8", "I9", "I10"}));
  // Equal times: the greater identifier is taken as newer, so the choice never depends on order.
  std::map<std::string, std::timespec> tied;
  for (const char* issue : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) tied[issue] = at(5);
  EXPECT_EQ(issues_to_keep(tied, "a", {}), (std::set<std::string>{"a", "d", "e", "f", "g", "h", "i"}));
  EXPECT_EQ(issues_to_keep({}, "A1", {}), (std::set<std::string>{"A1"}));
}

// ---- the real program, the stand-in and a private cupsd ----

constexpr const char* kKey = "prune-key_1";

std::vector<std::string> names(const std::string& dir, const std::string& ending) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.ends_with(ending)) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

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

  for (int i = 1; i <= 10; ++i) {
    const std::string issue = "I" + std::to_string(i);
    serve(issue);
    // What the tray application does for a delivery: download, a rendered frame beside the
    // PDF, a preview, then print.
    const auto record = quillo({"download"});
    ASSERT_EQ(record.status, 0) << record.err;
    const std::string pdf = nlohmann::json::parse(record.out)["pdf"];
    feed = fs::path(pdf).parent_path();
    test::write_file(feed + "/" + issue + ".display.png", "frame");
    test::write_file(feed + "/" + issue + ".preview.png", "preview");
    const auto printed = quillo({"print", "--printer", "Office_Laser"});
    ASSERT_EQ(printed.status, 0) << printed.err;
  }
  EXPECT_EQ(cups.accepted_jobs(), 10u);
  EXPECT_EQ(names(state, ".pdf"), issue_names(4, 10, ".pdf"));
  EXPECT_EQ(names(feed, ".pdf"), issue_names(4, 10, ".pdf"));
  EXPECT_EQ(names(feed, ".display.png"), issue_names(4, 10, ".display.png"));
  EXPECT_EQ(names(feed, ".preview.png"), issue_names(4, 10, ".preview.png"));
  EXPECT_EQ(names(state + "/printed", ".json"), issue_names(1, 10, ".json"));
  for (const char* kept : {"last-printed.json"}) EXPECT_TRUE(fs::exists(state + "/" + kept));
  for (const char* kept : {"latest.json", "pdf-validator.json"}) EXPECT_TRUE(fs::exists(feed + "/" + kept));

  // A pruned issue offered again is still printed already.
  serve("I2");
  const auto again = quillo({"print", "--printer", "Office_Laser"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Already printed I2.\n");
  EXPECT_EQ(cups.accepted_jobs(), 10u);
}

}  // namespace
}  // namespace quillo
