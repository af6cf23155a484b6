#include "watch.hpp"

#include "journal.hpp"
#include "tests/support/cupsd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/print_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/quillo_print_env.hpp"
#include "tests/support/stand_in.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace quillo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- rules ----

TEST(WatchRules, IntervalHookAcceptsOnlyOneToThreeHundredSeconds) {
  using std::chrono::milliseconds;
  // A bare number counts seconds from 1 to 300, and an ms suffix counts milliseconds from 1 to
  // 300000; unset, empty, out-of-range, signed, spaced, overflowing or other suffixed values fall
  // back to 300 seconds, so "300001ms" gives the default.
  const std::pair<const char*, milliseconds> cases[] = {
      {nullptr, milliseconds(300000)}, {"", milliseconds(300000)},    {"1", milliseconds(1000)},
      {"2", milliseconds(2000)},       {"300", milliseconds(300000)}, {"0", milliseconds(300000)},
      {"301", milliseconds(300000)},   {"-1", milliseconds(300000)},  {"+2", milliseconds(300000)},
      {" 2", milliseconds(300000)},    {"2s", milliseconds(300000)},  {"99999999999999999999", milliseconds(300000)},
      {"50ms", milliseconds(50)},      {"1ms", milliseconds(1)},      {"300000ms", milliseconds(300000)},
      {"0ms", milliseconds(300000)},   {"300001ms", milliseconds(300000)}, {"ms", milliseconds(300000)},
      {"5 ms", milliseconds(300000)},
  };
  for (const auto& [value, interval] : cases) {
    EXPECT_EQ(watch_interval(value), interval) << (value ? value : "unset");
  }
}

TEST(WatchRules, WatchEnvPathAndRefusedKey) {
  // Only an absolute home is used, with a trailing slash collapsed; an unset or relative home
  // gives the literal ~ form.
  EXPECT_EQ(watch_env_path("/home/ann"), "/home/ann/.config/quillo/watch.env");
  EXPECT_EQ(watch_env_path("/home/ann/"), "/home/ann/.config/quillo/watch.env");
  EXPECT_EQ(watch_env_path("/"), "/.config/quillo/watch.env");
  EXPECT_EQ(watch_env_path(nullptr), "~/.config/quillo/watch.env");
  EXPECT_EQ(watch_env_path("relative"), "~/.config/quillo/watch.env");

  // Only curl's "returned error" with exactly 401 or 403, a trailing newline allowed, on a request
  // failure counts; 404, 4011 and a print submission failure do not.
  EXPECT_TRUE(refused_key("Quillo request failed: curl: (22) The requested URL returned error: 401"));
  EXPECT_TRUE(refused_key("Quillo request failed: curl: (22) The requested URL returned error: 403\n"));
  EXPECT_FALSE(refused_key("Quillo request failed: curl: (22) The requested URL returned error: 404"));
  EXPECT_FALSE(refused_key("Quillo request failed: curl: (22) The requested URL returned error: 4011"));
  EXPECT_FALSE(refused_key("Print submission failed; verify the printer queue before retrying: returned error: 401"));
}

// --max-pages in the arguments wins over the environment, 2 over "4"; without it the environment
// value is used, and nullptr or empty falls back to the given default 3.
TEST(WatchRules, PageLimitComesFromTheOptionElseFromWatchEnv) {
  using Args = std::vector<std::string>;
  const Args plain = {"watch", "--printer", "P", "--enable-print"};
  const Args with_option = {"watch", "--max-pages", "2"};
  EXPECT_EQ(watch_page_limit(with_option, 2, "4").value(), 2u);
  EXPECT_EQ(watch_page_limit(plain, 3, nullptr).value(), 3u);
  EXPECT_EQ(watch_page_limit(plain, 3, "").value(), 3u);
  EXPECT_EQ(watch_page_limit(plain, 3, "4").value(), 4u);
  EXPECT_EQ(watch_page_limit(plain, 3, "+1").value(), 1u);
  const std::pair<const char*, const char*> bad[] = {
      {"0", "Choose a local page limit from 1 to 4"},
      {"5", "Choose a local page limit from 1 to 4"},
      {"three", "invalid digit found in string"},
      {"99999999999999999999999", "number too large to fit in target type"},
  };
  // Each bad value's error starts with its own first line, then the QUILLO_MAX_PAGES advice, and
  // names the watch.env path.
  for (const auto& [value, first_line] : bad) {
    const auto limit = watch_page_limit(plain, 3, value);
    ASSERT_FALSE(limit) << value;
    EXPECT_TRUE(limit.error().starts_with(std::string(first_line) + "\nSet QUILLO_MAX_PAGES to a number from 1 to 4"))
        << limit.error();
    EXPECT_NE(limit.error().find("/.config/quillo/watch.env"), std::string::npos) << limit.error();
  }
}

// ProgramFile keeps the device and inode seen at start, so a new file renamed over the same name
// counts as replaced, and a missing path as removed.
TEST(WatchRules, ProgramChangeFollowsTheFileNotTheName) {
  test::TempDir dir;
  const std::string path = dir / "prog";
  test::write_file(path, "one");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const ProgramFile program{path, st.st_dev, st.st_ino};
  EXPECT_EQ(program_change(program), ProgramChange::same);
  test::write_file(dir / "next", "two");
  fs::rename(dir / "next", path);
  EXPECT_EQ(program_change(program), ProgramChange::replaced);
  fs::remove(path);
  EXPECT_EQ(program_change(program), ProgramChange::removed);
}

// ---- the real program, the stand-in and a private cupsd ----

constexpr const char* kKey = "watch-key_1";
using Clock = std::chrono::steady_clock;

class Watch : public test::PrintFixture {
 protected:
  Watch() : PrintFixture(kKey) {}

  std::string log() const { return home / "watch.log"; }
  // Empty until the log exists, so wait_for can poll before the child has written anything.
  std::string logged() const { return fs::exists(log()) ? test::read_file(log()) : std::string(); }

  // Starts `program` watch with a one-second cycle, both output streams appended to log(), as
  // systemd hands one journal stream to a service; with `journal`, JOURNAL_STREAM names it.
  test::Child start(const std::string& program, bool journal, test::EnvChanges env = {},
                    std::vector<std::string> extra = {}) {
    // Truncates the log so counts and exact comparisons see only this run.
    test::write_file(log(), "");
    auto options = test::service_options(home.path(), service, kKey, *cups);
    options.env["QUILLO_WATCH_INTERVAL_SECONDS"] = "1";
    options.env["WATCH_LOG"] = log();
    // Clears any inherited JOURNAL_STREAM so a run without the journal really lacks it; with the
    // journal it is set from the log's device and inode, in the device:inode form.
    options.env["JOURNAL_STREAM"] = std::nullopt;
    if (journal) {
      struct stat st {};
      EXPECT_EQ(::stat(log().c_str(), &st), 0);
      options.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    // Applied after the defaults, so a test can override the interval, for example to 20ms, or
    // unset the key.
    for (const auto& [name, value] : env) options.env[name] = value;
    // The shell execs the program, so the child's pid is the program's own, which the SIGTERM and
    // /proc/pid/exe checks rely on.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >>\"$WATCH_LOG\" 2>&1", "sh", program,
                                     "watch", "--printer", "Office_Laser", "--enable-print"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::Child(argv, options);
  }

  // Waits until the log holds `text` `times` times.
  void wait_for(const std::string& text, std::size_t times = 1) const {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string now = logged();
      std::size_t found = 0;
      // Counts non-overlapping occurrences by resuming each search just past the previous match.
      for (auto at = now.find(text); at != std::string::npos; at = now.find(text, at + text.size())) ++found;
      if (found >= times) return;
      // A failed ASSERT only returns from this helper, which is why callers wrap wait_for in
      // ASSERT_NO_FATAL_FAILURE.
      ASSERT_LT(Clock::now(), deadline) << "waited for " << text << " in:\n" << now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// The same non-overlapping count as wait_for, on a given text.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(Watch, JournalLinesCarryTheirPriorityAndAHeldCycleMakesNoRequest) {
  auto run = start(test::quillo_print_bin, true);
  ASSERT_NO_FATAL_FAILURE(wait_for("<5>request id is Office_Laser-1 (1 file(s))\n"));
  ASSERT_NO_FATAL_FAILURE(wait_for("<6>Already printed A1.\n"));
  // Three more cycles that change nothing log nothing.
  const auto quiet_from = service.requests().size();
  while (service.requests().size() < quiet_from + 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count(logged(), "Already printed A1."), 1u) << logged();

  // A marker nobody holds: one hold text, at warning, and no request while it stays.
  test::write_file(marker(), "");
  ASSERT_NO_FATAL_FAILURE(wait_for("<4>Printing is on hold."));
  // 3.5 seconds spans about three one-second cycles, during which the service must see no new
  // request.
  const auto held_from = service.requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(service.requests().size(), held_from);
  EXPECT_EQ(count(logged(), "Printing is on hold."), 1u) << logged();

  fs::remove(marker());
  ASSERT_NO_FATAL_FAILURE(wait_for("<6>Already printed A1.\n", 2));
  ::kill(run.pid(), SIGTERM);
  // An exit status of 143 is 128 plus the signal number 15.
  EXPECT_EQ(run.wait().status, 128 + SIGTERM);
  EXPECT_EQ(cups->accepted_jobs(), 1u);

  // Priority 6 is informational, 5 notice and 4 warning; the uncertain-result warning comes before
  // the hold text, and each appears once.
  const std::string expected =
      "<6>Ready: A1, 2 US Letter pages. PDF: " + state() + "/A1.pdf\n"
      "<5>request id is Office_Laser-1 (1 file(s))\n"
      "<6>Already printed A1.\n"
      "<4>A previous print job has an uncertain result. Check the printer queue and pending-print.json before "
      "retrying.\n"
      "<4>Printing is on hold. Check the print queue (lpstat -o) and the paper tray, then answer: quillo-print "
      "settle --printed if it came out, --not-printed if it did not (the marker is " +
      marker() + "); the next cycle prints the current issue unless it has a receipt.\n"
      "<6>Already printed A1.\n";
  EXPECT_EQ(logged(), expected);
}

// A failure that comes back every cycle is logged once, then its end; not once a cycle.
TEST_F(Watch, AFailureRepeatedEveryCycleIsLoggedOnceAndItsEnd) {
  // Ten 503 answers, then a good manifest; the 20ms interval makes the ten failing cycles quick.
  json failures = json::array();
  for (int i = 0; i < 10; ++i) failures.push_back({{"status", 503}});
  failures.push_back(test::manifest_answer("A1", 2));
  service.program({{"manifest", failures}, {"pdf", {test::sample_answer("A1", 2)}}});
  auto run = start(test::quillo_print_bin, true, {{"QUILLO_WATCH_INTERVAL_SECONDS", "20ms"}});
  ASSERT_NO_FATAL_FAILURE(wait_for("<5>Working again after 10 failed cycles.\n"));
  ::kill(run.pid(), SIGTERM);
  run.wait();
  const std::string text = logged();
  EXPECT_NE(text.find("<5>request id is Office_Laser-1 (1 file(s))\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("<3>Quillo request failed: ")) << text;
  // Only the first failure is logged at error priority; the repeats are held back until the notice
  // that counts them.
  EXPECT_EQ(count(text, "<3>"), 1u) << text;
  EXPECT_EQ(count(text, "returned error: 503"), 1u) << text;
  EXPECT_EQ(count(text, "<5>Working again after 10 failed cycles.\n"), 1u) << text;
}

// Without JOURNAL_STREAM no priority prefixes are written.
TEST_F(Watch, WithoutTheJournalLinesAreWrittenAsTheyAre) {
  auto run = start(test::quillo_print_bin, false);
  ASSERT_NO_FATAL_FAILURE(wait_for("Already printed A1.\n"));
  ::kill(run.pid(), SIGTERM);
  run.wait();
  EXPECT_EQ(logged(), "Ready: A1, 2 US Letter pages. PDF: " + state() + "/A1.pdf\n"
                      "request id is Office_Laser-1 (1 file(s))\nAlready printed A1.\n");
}

TEST_F(Watch, AReplacedProgramRunsInPlaceAndARemovedOneEndsTheLoop) {
  // Printing is disabled in the served preferences, so each cycle logs that line and no job
  // reaches cupsd.
  serve("A1", 2, false);
  test::TempDir bin;
  const std::string program = bin / "quillo-print";
  fs::copy_file(test::quillo_print_bin, program);
  auto run = start(program, true);
  ASSERT_NO_FATAL_FAILURE(wait_for("<6>Local printing is disabled in your Quillo preferences.\n"));

  // An upgrade puts a new file in place by rename, as dpkg does.
  fs::copy_file(test::quillo_print_bin, bin / "quillo-print.new");
  fs::rename(bin / "quillo-print.new", program);
  ASSERT_NO_FATAL_FAILURE(wait_for("Local printing is disabled in your Quillo preferences.\n", 2));
  EXPECT_NE(logged().find("<5>quillo-print was replaced by a new version (" + program +
                          "); watch goes on with the new program.\n"),
            std::string::npos)
      << logged();
  // The exe of the same pid now has the installed file's inode, so the new program runs in the
  // same process.
  struct stat running {}, installed {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(run.pid()) + "/exe").c_str(), &running), 0);
  ASSERT_EQ(::stat(program.c_str(), &installed), 0);
  EXPECT_EQ(running.st_ino, installed.st_ino) << "the same process runs the new file";

  // Removing the file ends the loop with exit status 0, and the last log line says how to disable
  // the service.
  fs::remove(program);
  const auto r = run.wait();
  EXPECT_EQ(r.status, 0);
  const std::string last = "<5>quillo-print was removed (" + program +
                           "); watch stops. Disable the service: systemctl --user disable quillo-watch\n";
  EXPECT_TRUE(logged().ends_with(last)) << logged();
  EXPECT_EQ(cups->accepted_jobs(), 0u);
}

TEST_F(Watch, ThePageLimitOfWatchEnvReachesLp) {
  // Pausing cupsd makes lp wait, so the test can read its command line while the job is in flight.
  cups->pause();
  auto run = start(test::quillo_print_bin, false, {{"QUILLO_MAX_PAGES", "1"}});
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::string lp;
  while (lp.empty()) {
    ASSERT_LT(Clock::now(), deadline) << logged();
    lp = test::lp_command_line(home.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Arguments are separated by NUL bytes, so the search matches -o and page-ranges=1-1 as two
  // whole adjacent arguments.
  EXPECT_NE(lp.find(std::string("-o") + '\0' + "page-ranges=1-1" + '\0'), std::string::npos);
  // A stop while lp waits says so, and the job is still settled.
  ::kill(run.pid(), SIGTERM);
  ASSERT_NO_FATAL_FAILURE(wait_for("Stopping once the print job in flight is settled"));
  cups->resume();
  // After the resume the job is accepted, the marker is removed and the process still exits by the
  // signal.
  EXPECT_EQ(run.wait().status, 128 + SIGTERM);
  EXPECT_NE(logged().find("(your limit prints the first 1)"), std::string::npos) << logged();
  EXPECT_NE(logged().find("request id is Office_Laser-1"), std::string::npos) << logged();
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(cups->accepted_jobs(), 1u);
}

// Each startup fault exits 1 with its message on stderr and nothing on stdout; the messages name
// the variable and the watch.env path, except the missing --enable-print case.
TEST_F(Watch, SettingsOfWatchEnvThatAreMissingOrRefusedNameIt) {
  const std::string env_file = home / ".config/quillo/watch.env";
  const std::string restart = ", then run: systemctl --user restart quillo-watch\n";
  struct Case {
    test::EnvChanges env;
    std::vector<std::string> argv;
    std::string err;
  };
  const Case cases[] = {
      {{{"QUILLO_PRINT_TOKEN", std::nullopt}},
       {"watch", "--printer", "Office_Laser", "--enable-print"},
       "Quillo: Set QUILLO_PRINT_TOKEN\nPut the delivery key as QUILLO_PRINT_TOKEN in " + env_file + restart},
      {{},
       {"watch", "--printer", "", "--enable-print"},
       "Quillo: Invalid printer name; use a name returned by printers\nSet QUILLO_PRINTER to a queue listed by "
       "quillo-print printers in " + env_file + restart},
      {{{"QUILLO_MAX_PAGES", "5"}},
       {"watch", "--printer", "Office_Laser", "--enable-print"},
       "Quillo: Choose a local page limit from 1 to 4\nSet QUILLO_MAX_PAGES to a number from 1 to 4 (default 3) in " +
           env_file + restart},
      {{}, {"watch", "--printer", "Office_Laser"}, "Quillo: Automatic printing requires --enable-print\n"},
  };
  for (const Case& c : cases) {
    auto options = test::service_options(home.path(), service, kKey, *cups);
    for (const auto& [name, value] : c.env) options.env[name] = value;
    std::vector<std::string> argv = c.argv;
    // Runs the program directly instead of through start, so stderr and stdout are captured apart.
    argv.insert(argv.begin(), test::quillo_print_bin);
    const auto r = test::run_process(argv, options);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // A key the service refuses: the failure line, then where the key is set.
  auto run = start(test::quillo_print_bin, true, {{"QUILLO_PRINT_TOKEN", "not-the-key"}});
  ASSERT_NO_FATAL_FAILURE(wait_for(restart));
  ::kill(run.pid(), SIGTERM);
  run.wait();
  const std::string text = logged();
  EXPECT_TRUE(text.starts_with("<3>Quillo request failed: ")) << text;
  EXPECT_NE(text.find("401\n<3>The Quillo service refused the delivery key: put the current key as "
                      "QUILLO_PRINT_TOKEN in " + env_file + restart),
            std::string::npos)
      << text;
  // The refused key must never appear in the log.
  EXPECT_EQ(text.find("not-the-key"), std::string::npos);
}

}  // namespace
}  // namespace quillo
