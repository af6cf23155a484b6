// `quillo-print print` and `sync` killed with SIGKILL at each step between the claim of the
// pending marker and the stored receipt. The run is held at the step by strace (a delay
// injected into one system call on one of our files) or by the stand-in holding its answer,
// then killed; the next runs must never deliver again and must say why. Jobs are counted in
// a private cupsd, uploads in the stand-in's request log.

#include "common/sha256.hpp"
#include "tests/support/cupsd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/process.hpp"
#include "tests/support/quillo_print_env.hpp"
#include "tests/support/stand_in.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ProcessOptions;
using test::ProcessResult;
using test::StandIn;
using test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "kill-key_1";
constexpr const char* kStrace = "/usr/bin/strace";

// ---- holding a run at one step ----

// Where a run is held: the `when`-th call of `syscalls` (on `file` when one is named; strace
// matches only a call's first path) sleeps in strace until the test kills the run. A rename
// is counted among all of the run's renames, since its source is a temporary file of a random
// name; `staged` then names the start of that temporary file, which must exist while held.
// With no syscalls, the run is held by the stand-in instead.
struct Hold {
  std::string file;
  std::string syscalls;
  int when = 1;
  long number = -1;     // the call's number as /proc/PID/syscall shows it while held
  std::string staged;
};

Hold nothing_traced() { return {}; }
Hold open_of(std::string file, int when) { return {std::move(file), "openat", when, SYS_openat, ""}; }
Hold unlink_of(std::string file) { return {std::move(file), "unlink,unlinkat", 1, SYS_unlink, ""}; }
Hold rename_number(int when, std::string staged) { return {"", "rename,renameat,renameat2", when, SYS_rename, std::move(staged)}; }

bool staged_in(const std::string& dir, const std::string& start) {
  // `start` may name a subfolder too, as in "printed/A1.".
  const fs::path where = fs::path(dir) / fs::path(start).parent_path();
  if (!fs::is_directory(where)) return false;
  const std::string prefix = fs::path(start).filename().string();
  for (const auto& e : fs::directory_iterator(where)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) return true;
  }
  return false;
}

bool strace_usable() {
  if (!fs::exists(kStrace)) return false;
  return test::run_process({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::optional<std::string> read_if_present(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The quillo-print child of `parent` (strace's tracee; strace starts short-lived helpers of its
// own too), or -1 until it exists.
int child_of(int parent) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_if_present(e.path().string() + "/stat");
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat->find("(quillo-print)") != std::string::npos) return std::stoi(name);
  }
  return -1;
}

// True while `pid` sits stopped by its tracer inside system call `number`.
bool held_in(int pid, long number) {
  const auto status = read_if_present("/proc/" + std::to_string(pid) + "/status");
  if (!status || status->find("\nState:\tt") == std::string::npos) return false;
  const auto call = read_if_present("/proc/" + std::to_string(pid) + "/syscall");
  return call && call->starts_with(std::to_string(number) + " ");
}

// A run of quillo-print, held at a step and then killed.
class HeldRun {
 public:
  HeldRun(const std::vector<std::string>& args, const ProcessOptions& options, const Hold& hold,
          const std::string& dir)
      : hold_(hold), dir_(dir) {
    std::vector<std::string> argv;
    if (traced()) {
      argv = {kStrace, "-qq", "-o", "/dev/null"};
      if (!hold.file.empty()) argv.insert(argv.end(), {"-P", dir + "/" + hold.file});
      argv.insert(argv.end(), {"-e", "trace=" + hold.syscalls, "-e",
                               "inject=" + hold.syscalls + ":delay_enter=30000000:when=" + std::to_string(hold.when),
                               "--"});
    }
    argv.push_back(test::quillo_print_bin);
    argv.insert(argv.end(), args.begin(), args.end());
    child_.emplace(argv, options);
    if (!traced()) {
      pid_ = child_->pid();
    } else {
      wait_until([&] { return (pid_ = child_of(child_->pid())) > 0; });
    }
  }

  // Waits until the run is held: in the traced call (seen twice, to step over the short stops
  // of every other call), or at `reached` for a run held by the stand-in.
  ::testing::AssertionResult wait_held(const std::function<bool()>& reached) {
    bool ok = false;
    if (!traced()) {
      ok = wait_until(reached);
    } else {
      ok = wait_until([&] {
        if (!held_in(pid_, hold_.number)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return held_in(pid_, hold_.number);
      });
      if (ok && !hold_.staged.empty() && !staged_in(dir_, hold_.staged)) {
        ::kill(pid_, SIGKILL);
        child_->wait();
        return ::testing::AssertionFailure() << "held at the wrong rename: no " << hold_.staged << "*.tmp";
      }
    }
    if (ok) return ::testing::AssertionSuccess();
    ::kill(pid_, SIGKILL);
    const auto r = child_->wait();
    return ::testing::AssertionFailure() << "the run never reached its hold; it ended with " << r.status << ": "
                                         << r.out << r.err;
  }

  // Kills the run. A traced run stays stopped in its held call until strace lets go, so strace
  // is killed too: the pending SIGKILL ends the run before it runs another instruction.
  ProcessResult kill() {
    ::kill(pid_, SIGKILL);
    if (traced()) ::kill(child_->pid(), SIGKILL);
    return child_->wait();
  }

  // Lets a traced run go on untraced: strace is killed, which detaches the run.
  void release() {
    ::kill(child_->pid(), SIGKILL);
    child_->wait();
  }

  // True once the run has ended (it is no longer our child, so only /proc tells).
  bool ended() const {
    const auto status = read_if_present("/proc/" + std::to_string(pid_) + "/status");
    return !status || status->find("\nState:\tZ") != std::string::npos;
  }

 private:
  bool traced() const { return !hold_.syscalls.empty(); }

  Hold hold_;
  std::string dir_;
  std::optional<test::Child> child_;
  int pid_ = -1;
};

// ---- print ----

const std::string kUncertainPrint =
    "Quillo: A previous print job has an uncertain result. Check the printer queue and pending-print.json before "
    "retrying.\n";
// The marker of a submission of A1 whose run was killed: the claim, with no outcome recorded.
bool is_marker_a1(const std::optional<std::string>& text) {
  if (!text) return false;
  const json marker = json::parse(*text, nullptr, false);
  return marker.is_object() && marker.size() == 7 && marker.value("issue", "") == "A1" &&
         marker.value("pageRange", "") == "1-2" && marker["digest"].is_string() &&
         marker.value("printer", "") == "Office_Laser" && marker.value("state", "") == "submitting" &&
         marker["startedAt"].is_number_unsigned();
}

class KillPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLO_REQUIRE_CUPSD();
    if (!strace_usable()) GTEST_SKIP() << "strace cannot trace here (missing, or ptrace not permitted)";
    cups.emplace();
  }

  void serve(const std::string& issue, double pdf_delay = 0) const {
    json pdf = test::sample_answer(issue, 2);
    if (pdf_delay > 0) pdf["delay"] = pdf_delay;
    service.program({{"manifest", {test::manifest_answer(issue, 2)}}, {"pdf", {pdf}}});
  }

  ProcessOptions options(const TempDir& home) const {
    ProcessOptions o = test::service_options(home.path(), service, kKey, *cups);
    o.env["CURL_CA_BUNDLE"] = service.ca_path();
    return o;
  }

  ProcessResult print(const TempDir& home) const {
    return test::run_process({test::quillo_print_bin, "print", "--printer", "Office_Laser"}, options(home));
  }

  StandIn service{kKey};
  std::optional<test::Cupsd> cups;
};

TEST_F(KillPrint, EveryStepFromFetchToReceiptNeverPrintsTwice) {
  struct Case {
    const char* name;
    Hold hold;
    bool marker_left;                  // the run had claimed the marker
    std::size_t jobs;                  // jobs the killed run got into the queue
    std::optional<std::string> receipt_issue;
    std::string next_a1;               // the next run for the same issue (stdout or error line)
  };
  const Case cases[] = {
      // Held by the stand-in: the PDF answer is still on its way.
      {"before the claim, PDF in flight", nothing_traced(), false, 0, std::nullopt, ""},
      // The second look at the shared receipt, for an issue printed before per-issue receipts,
      // before the claim.
      {"before the claim, upgraded receipt looked at", open_of("last-printed.json", 2), false, 0, std::nullopt, ""},
      // The third look at the receipt, under the claim, before lp starts.
      {"claimed, lp not started", open_of("last-printed.json", 3), true, 0, std::nullopt, kUncertainPrint},
      // lp accepted the job; the issue's receipt is written but not yet renamed into place. (The
      // renames before it keep the PDF, its stored-issues record and its validator in the feed
      // folder and put the PDF and its stored-issues record in the state folder.)
      {"job accepted, receipt not stored", rename_number(7, "printed/A1."), true, 1, std::nullopt, kUncertainPrint},
      // Under the claim, the copy kept for a reprint is about to be renamed into place; lp has
      // not started.
      {"claimed, reprint copy not kept", rename_number(6, "printed/A1."), true, 0, std::nullopt, kUncertainPrint},
      // The issue's receipt is stored, the shared one not yet.
      // A marker left behind holds every later run before it asks the service anything, even
      // when the issue it names has its receipt.
      {"issue receipt stored", rename_number(8, "last-printed."), true, 1, std::nullopt, kUncertainPrint},
      // The receipt is stored; the marker is about to be removed.
      {"receipt stored, marker not removed", unlink_of("pending-print.json"), true, 1, "A1", kUncertainPrint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string state = home / ".config/quillo";
    const std::string marker = state + "/pending-print.json";
    const std::string receipt = state + "/last-printed.json";
    fs::create_directories(state);
    const bool in_flight = c.hold.syscalls.empty();
    serve("A1", in_flight ? 3 : 0);
    const auto pdf_requests = service.requests("pdf").size();
    const auto jobs_before = cups->accepted_jobs();

    HeldRun run({"print", "--printer", "Office_Laser"}, options(home), c.hold, state);
    ASSERT_TRUE(run.wait_held([&] { return service.requests("pdf").size() > pdf_requests; }));
    EXPECT_NE(run.kill().status, 0);
    if (in_flight) serve("A1");

    // Exactly the state of the step where the run died.
    if (c.marker_left) {
      EXPECT_TRUE(is_marker_a1(read_if_present(marker))) << read_if_present(marker).value_or("(none)");
    } else {
      EXPECT_FALSE(fs::exists(marker));
    }
    const auto stored = read_if_present(receipt);
    if (c.receipt_issue) {
      ASSERT_TRUE(stored);
      EXPECT_EQ(json::parse(*stored)["issue"], *c.receipt_issue);
    } else {
      EXPECT_FALSE(stored);
    }
    EXPECT_EQ(cups->accepted_jobs() - jobs_before, c.jobs);

    // The next runs: the same issue, then a later one.
    auto r = print(home);
    if (!c.marker_left) {
      // Killed before the claim: nothing was submitted, so the next run prints, once.
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("\nrequest id is Office_Laser-"), std::string::npos) << r.out;
      EXPECT_EQ(print(home).out, "Already printed A1.\n");
      EXPECT_EQ(cups->accepted_jobs() - jobs_before, 1u);
      continue;
    }
    if (c.next_a1.starts_with("Quillo: ")) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.next_a1);
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, c.next_a1);
    }
    serve("A2");
    r = print(home);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUncertainPrint);
    // Nothing left the machine after the kill, and the marker is the person's to remove.
    EXPECT_EQ(cups->accepted_jobs() - jobs_before, c.jobs);
    EXPECT_TRUE(is_marker_a1(read_if_present(marker))) << read_if_present(marker).value_or("(none)");
  }
}

// ---- sync ----

const std::string kInProgress =
    "Quillo: A display sync is in progress or uncertain. Inspect its receipt before retrying; do not upload blindly\n";
const std::string kWaitAttempt = "Quillo: Wait five minutes between display upload attempts\n";
const std::string kWaitUpload = "Quillo: Wait five minutes between display uploads; TRMNL allows 12 per hour\n";
const std::string kAlreadyA1 = R"({"issue":"A1","state":"already_synced"})" "\n";

class KillSync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!strace_usable()) GTEST_SKIP() << "strace cannot trace here (missing, or ptrace not permitted)";
    test::write_file(frame_path, frame);
    test::write_file(other_frame_path, other_frame);
  }

  std::vector<std::string> args(const std::string& path, const std::string& issue) const {
    return {"sync", "--image", path, "--issue", issue, "--width", "800", "--height", "480"};
  }
  ProcessResult sync(const TempDir& home, const std::string& address, const std::string& path,
                     const std::string& issue) const {
    auto argv = args(path, issue);
    argv.insert(argv.begin(), test::quillo_print_bin);
    return test::run_process(argv, test::sync_options(home.path(), address));
  }
  std::size_t uploads_to(const std::string& address) const {
    const std::string path = address.substr(std::string("https://trmnl.com").size());
    std::size_t n = 0;
    for (const auto& r : service.requests("webhook")) n += r.value("path", "") == path;
    return n;
  }

  StandIn service;
  TempDir tmp;
  std::string frame = test::frame_png(800, 480);
  std::string other_frame = test::frame_png(800, 480, test::PngPattern::noise);
  std::string frame_path = tmp / "frame.png";
  std::string other_frame_path = tmp / "other.png";
};

TEST_F(KillSync, EveryStepFromClaimToReceiptNeverUploadsTwice) {
  enum class Marker { empty, started };
  struct Case {
    const char* name;
    Hold hold;
    Marker marker;
    bool attempt;                // the attempt record was written
    std::size_t uploads;         // uploads that reached the stand-in
    bool receipt;                // the success receipt was stored
  };
  const Case cases[] = {
      // The second look at the receipt, under the claim: the marker is still empty.
      {"claimed, marker empty", open_of("last-synced.json", 2), Marker::empty, false, 0, false},
      // Start record flushed into the marker; the attempt record is about to be renamed in.
      {"start record written", rename_number(1, "last-attempt."), Marker::started, false, 0, false},
      // Attempt recorded; the frame is about to be staged as upload.png.
      {"attempt recorded, frame not staged", rename_number(2, "upload."), Marker::started, true, 0, false},
      // curl is waiting for the stand-in's held answer.
      {"upload in flight", nothing_traced(), Marker::started, true, 1, false},
      // TRMNL answered 200; the receipt is about to be renamed in.
      {"accepted, receipt not stored", rename_number(3, "last-synced."), Marker::started, true, 1, false},
      // The receipt is stored; the marker is about to be removed.
      {"receipt stored, marker not removed", unlink_of("pending-sync.json"), Marker::started, true, 1, true},
  };
  const std::string start_record =
      "\\{\"digest\":\"" + sha256_hex(frame) + "\",\"displayModel\":\"og\",\"issue\":\"A1\",\"startedAt\":\\d+\\}";
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string address = test::trmnl_webhook("kill-" + std::to_string(row++));
    const std::string dir = test::display_dir(home.path(), address);
    fs::create_directories(dir);
    const bool in_flight = c.hold.syscalls.empty();
    service.write_curlrc(home.path());
    service.program({{"webhook", json::array({{{"status", 200}, {"delay", in_flight ? 5 : 0}}})}});

    HeldRun run(args(frame_path, "A1"), test::sync_options(home.path(), address), c.hold, dir);
    ASSERT_TRUE(run.wait_held([&] { return uploads_to(address) > 0; }));
    EXPECT_NE(run.kill().status, 0);

    const auto marker = read_if_present(dir + "/pending-sync.json");
    ASSERT_TRUE(marker);
    if (c.marker == Marker::empty) {
      EXPECT_EQ(*marker, "");
    } else {
      EXPECT_TRUE(std::regex_match(*marker, std::regex(start_record))) << *marker;
    }
    EXPECT_EQ(fs::exists(dir + "/last-attempt.json"), c.attempt);
    EXPECT_EQ(fs::exists(dir + "/last-synced.json"), c.receipt);
    EXPECT_EQ(uploads_to(address), c.uploads);

    // The next runs say why they stop; time passing does not release the marker.
    if (c.receipt) {
      // The same frame and issue were uploaded: answered at once.
      auto r = sync(home, address, frame_path, "A1");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, kAlreadyA1);
      EXPECT_EQ(sync(home, address, other_frame_path, "A2").err, kWaitUpload);
      json receipt = json::parse(test::read_file(dir + "/last-synced.json"));
      receipt["uploadedAt"] = 0;
      test::write_file(dir + "/last-synced.json", receipt.dump(2));
    } else if (c.attempt) {
      EXPECT_EQ(sync(home, address, frame_path, "A1").err, kWaitAttempt);
    }
    if (c.attempt) test::write_file(dir + "/last-attempt.json", R"({"attemptedAt":0})");
    for (const auto& [path, issue] : {std::pair{frame_path, "A1"}, std::pair{other_frame_path, "A2"}}) {
      if (c.receipt && issue == std::string("A1")) continue;
      auto r = sync(home, address, path, issue);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, kInProgress);
    }
    EXPECT_EQ(uploads_to(address), c.uploads);
    EXPECT_EQ(read_if_present(dir + "/pending-sync.json"), marker);
  }
}

TEST_F(KillSync, StartRecordGoesIntoTheMarkerThisRunCreated) {
  // Held at the second look, with the marker created and still empty, its name is given to
  // another file; the start record must not go there.
  TempDir home;
  const std::string address = test::trmnl_webhook("kill-swap");
  const std::string dir = test::display_dir(home.path(), address);
  fs::create_directories(dir);
  service.write_curlrc(home.path());
  service.program({{"webhook", json::array({{{"status", 200}}})}});

  HeldRun run(args(frame_path, "A1"), test::sync_options(home.path(), address), open_of("last-synced.json", 2), dir);
  ASSERT_TRUE(run.wait_held([] { return false; }));
  test::write_file(dir + "/other", "someone else's file");
  ASSERT_EQ(::link((dir + "/other").c_str(), (tmp / "other-kept").c_str()), 0);
  ASSERT_EQ(::rename((dir + "/other").c_str(), (dir + "/pending-sync.json").c_str()), 0);
  run.release();
  ASSERT_TRUE(wait_until([&] { return run.ended(); }));

  EXPECT_EQ(uploads_to(address), 1u);
  EXPECT_EQ(test::read_file(tmp / "other-kept"), "someone else's file");
}

}  // namespace
}  // namespace quillo
