// `quillo-print sync` end to end: the real program, the real curl and the webhook stand-in,
// reached through the test HOME's .curlrc.

#include "common/sha256.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/process.hpp"
#include "tests/support/quillo_print_env.hpp"
#include "tests/support/stand_in.hpp"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quillo {
namespace {

using nlohmann::json;
using test::Child;
using test::ProcessOptions;
using test::ProcessResult;
using test::StandIn;
using test::TempDir;

// The exact stdout of a fresh successful upload: compact JSON with sorted keys and a trailing
// newline.
const std::string uploaded_line =
    R"({"issue":"A1","message":"Uploaded to TRMNL. The physical screen updates on its next Wi-Fi refresh; this is not a )"
    R"(device-display acknowledgment.","state":"uploaded"})"
    "\n";
// The stdout of a run that finds this issue already recorded as synced.
const std::string already_line = R"({"issue":"A1","state":"already_synced"})" "\n";
// These, like uncertain() and wait_attempt, are stderr messages; the tests expect each with a
// "Quillo: " prefix and a trailing newline.
const std::string in_progress =
    "A display sync is in progress or uncertain. Inspect its receipt before retrying; do not upload blindly";
const std::string curl_failed =
    "Display upload result is uncertain. It may have been accepted; automatic retry is stopped. Check TRMNL before "
    "resetting the pending sync";
std::string uncertain(int status) {
  return "Display upload result is uncertain (HTTP " + std::to_string(status) +
         "). Check TRMNL before resetting the pending sync; automatic retry is stopped";
}
const std::string wait_attempt = "Wait five minutes between display upload attempts";

// Tells a missing file (nullopt) from an empty one, so EXPECT_FALSE on the result means the file
// does not exist.
std::optional<std::string> read_if_present(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return test::read_file(path);
}

// One StandIn server is shared by every case of the suite: it is created before the first case and
// deleted after the last.
class SyncCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stand_in_ = new StandIn(); }
  static void TearDownTestSuite() {
    delete stand_in_;
    stand_in_ = nullptr;
  }
  static StandIn* stand_in_;

  StandIn& stand_in() { return *stand_in_; }

  TempDir tmp;
  // Default member initialisers run in declaration order, so tmp exists before home and frame_path
  // are derived from it; a case may reassign home and call SetUp again.
  std::string home = tmp / "home";
  std::string frame = test::frame_png(800, 480);
  std::string frame_path = tmp / "frame.png";

  // Creates home before the curlrc is written into it; the frame file is the 800×480 PNG built
  // above.
  void SetUp() override {
    std::filesystem::create_directory(home);
    stand_in().write_curlrc(home);
    test::write_file(frame_path, frame);
  }

  // A webhook address of its own for every use, so connection directories and logged uploads
  // never mix between cases.
  std::string webhook(const std::string& name) const { return test::trmnl_webhook(name); }
  std::string display_dir(const std::string& address) const { return test::display_dir(home, address); }
  std::vector<std::string> argv() const {
    // The width and height match the frame built by the fixture.
    return {test::quillo_print_bin, "sync", "--image", frame_path, "--issue", "A1", "--width", "800", "--height", "480"};
  }
  ProcessOptions options(const std::string& address) const { return test::sync_options(home, address); }
  ProcessResult sync(const std::string& address) const { return test::run_process(argv(), options(address)); }

  // Keeps the logged requests whose path equals the address's path without its query string. The
  // fixed scheme-and-host prefix is cut off first, so "<prefix>/x?a=1" is matched against "/x".
  std::vector<json> uploads_to(const std::string& address) const {
    std::vector<json> out;
    const std::string path = address.substr(std::string("https://trmnl.com").size());
    for (auto& r : stand_in_->requests("webhook")) {
      if (r.value("path", "") == path.substr(0, path.find('?'))) out.push_back(r);
    }
    return out;
  }
};
StandIn* SyncCommand::stand_in_ = nullptr;

// Each case programs one answer and checks the exit status, the output and what is left in the
// display directory. 200 and 204 count as uploaded; 301, 422 and 429 are rejected with no receipt;
// 500, 503, a cut connection and garbage are uncertain and keep pending-sync.json.
TEST_F(SyncCommand, EachStatusClassEndToEnd) {
  enum class Left { uploaded, rejected, uncertain };
  struct Case {
    const char* name;
    json answer;
    std::string message;  // empty for success
    Left left;
  };
  const auto rejected = [](int status) {
    return "TRMNL rejected the upload (HTTP " + std::to_string(status) +
           "). Check the image webhook and device model; no success receipt was recorded";
  };
  const Case cases[] = {
      {"ok", {{"status", 200}}, "", Left::uploaded},
      {"no-content", {{"status", 204}}, "", Left::uploaded},
      {"redirect", {{"status", 301}, {"location", "https://trmnl.com/api/elsewhere"}}, rejected(301), Left::rejected},
      {"unprocessable", {{"status", 422}}, rejected(422), Left::rejected},
      {"too-many", {{"status", 429}}, rejected(429), Left::rejected},
      {"server-error", {{"status", 500}}, uncertain(500), Left::uncertain},
      {"unavailable", {{"status", 503}, {"body", "  Down for maintenance\n"}}, uncertain(503), Left::uncertain},
      {"cut", {{"action", "cut"}}, curl_failed, Left::uncertain},
      {"garbage", {{"action", "garbage"}}, curl_failed, Left::uncertain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = webhook(c.name);
    const std::string dir = display_dir(address);
    stand_in().program({{"webhook", json::array({c.answer})}});
    auto r = sync(address);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, uploaded_line);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Quillo: " + c.message + "\n");
    }

    // One POST of the frame as image/png; a redirect is not followed.
    auto uploads = uploads_to(address);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["method"], "POST");
    EXPECT_EQ(uploads[0]["headers"].value("Content-Type", ""), "image/png");
    EXPECT_EQ(stand_in().upload(uploads[0]), frame);
    // The frame's bytes are kept in the display directory as upload.png, whatever the outcome.
    EXPECT_EQ(read_if_present(dir + "/upload.png"), frame);

    // Every attempt, whatever its outcome, records attemptedAt as a bare integer.
    EXPECT_TRUE(std::regex_match(read_if_present(dir + "/last-attempt.json").value_or(""),
                                 std::regex(R"(\{"attemptedAt":\d+\})")));
    const auto marker = read_if_present(dir + "/pending-sync.json");
    const auto receipt = read_if_present(dir + "/last-synced.json");
    switch (c.left) {
      case Left::uploaded:
        EXPECT_FALSE(marker);
        ASSERT_TRUE(receipt);
        // The receipt is pretty JSON with keys in byte order; the pattern fixes the digest and
        // httpStatus and accepts any integer uploadedAt.
        EXPECT_TRUE(std::regex_match(*receipt, std::regex("\\{\n  \"digest\": \"" + sha256_hex(frame) +
                                                          "\",\n  \"httpStatus\": " + c.answer["status"].dump() +
                                                          ",\n  \"issue\": \"A1\",\n  \"uploadedAt\": \\d+\n\\}")))
            << *receipt;
        {
          // The issue's own upload record, in the display's folder, for the history.
          const json record = json::parse(read_if_present(dir + "/uploaded/A1.json").value_or("null"));
          const json last = json::parse(*receipt);
          ASSERT_TRUE(record.is_object());
          EXPECT_EQ(record["uploadedAt"], last["uploadedAt"]);
          EXPECT_EQ(record["digest"], last["digest"]);
          EXPECT_EQ(record["httpStatus"], last["httpStatus"]);
          EXPECT_EQ(record["displayModel"], "og");
        }
        break;
      case Left::rejected:
        EXPECT_FALSE(marker);
        EXPECT_FALSE(receipt);
        EXPECT_FALSE(read_if_present(dir + "/uploaded/A1.json"));
        break;
      case Left::uncertain: {
        ASSERT_TRUE(marker);
        // The start record, and what is known of the answer: TRMNL's status and words, or none.
        const json held = json::parse(*marker);
        EXPECT_EQ(held["digest"], sha256_hex(frame));
        EXPECT_EQ(held["issue"], "A1");
        EXPECT_EQ(held["displayModel"], "og");
        EXPECT_TRUE(held["startedAt"].is_number_unsigned());
        EXPECT_EQ(held["outcome"], "uncertain");
        // A case with an HTTP status stores that status and no cause; cut and garbage have none,
        // so they store the cause "noAnswer" instead.
        if (c.answer.contains("status")) {
          EXPECT_EQ(held["httpStatus"], c.answer["status"]);
          EXPECT_FALSE(held.contains("cause"));
        } else {
          EXPECT_EQ(held["cause"], "noAnswer");
          EXPECT_FALSE(held.contains("httpStatus"));
        }
        // The reason is the body without its surrounding whitespace, so "  Down for maintenance\n"
        // becomes "Down for maintenance"; without a body the reason is absent.
        EXPECT_EQ(held.value("reason", ""), c.answer.contains("body") ? "Down for maintenance" : "") << *marker;
        EXPECT_FALSE(receipt);
        break;
      }
    }
  }
}

// After the first success, two more runs report already_synced and exit 0, and the upload count
// stays at one, so those runs never reach the webhook.
TEST_F(SyncCommand, RepeatIsAnsweredWithoutCurl) {
  const std::string address = webhook("repeat");
  stand_in().program({{"webhook", json::array({{{"status", 200}}})}});
  ASSERT_EQ(sync(address).out, uploaded_line);
  for (int i = 0; i < 2; ++i) {
    auto r = sync(address);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, already_line);
  }
  EXPECT_EQ(uploads_to(address).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(display_dir(address) + "/pending-sync.json"));
}

// A 503 leaves the marker, and an immediate retry is refused by the attempt spacing. Setting
// attemptedAt to 0 lifts that rule and exposes the marker check, which refuses again and leaves
// the marker unchanged; only removing the marker lets the programmed 200 be used.
TEST_F(SyncCommand, UncertainOutcomeBlocksUntilTheMarkerIsRemoved) {
  const std::string address = webhook("blocked");
  const std::string dir = display_dir(address);
  stand_in().program({{"webhook", json::array({{{"status", 503}}, {{"status", 200}}})}});
  ASSERT_EQ(sync(address).err, "Quillo: " + uncertain(503) + "\n");
  EXPECT_EQ(sync(address).err, "Quillo: " + wait_attempt + "\n");
  test::write_file(dir + "/last-attempt.json", R"({"attemptedAt":0})");
  const auto marker = read_if_present(dir + "/pending-sync.json");
  EXPECT_EQ(sync(address).err, "Quillo: " + in_progress + "\n");
  EXPECT_EQ(read_if_present(dir + "/pending-sync.json"), marker);
  EXPECT_EQ(uploads_to(address).size(), 1u);

  std::filesystem::remove(dir + "/pending-sync.json");
  EXPECT_EQ(sync(address).out, uploaded_line);
  EXPECT_EQ(uploads_to(address).size(), 2u);
}

// curl would read [1-2] and {x,y} as URL globs and make several requests; a single upload with
// literal query values shows that globbing is off.
TEST_F(SyncCommand, BracketsAndBracesInTheAddressMakeOneUpload) {
  const std::string address = webhook("glob") + "?a=[1-2]&b={x,y}";
  stand_in().program({{"webhook", json::array({{{"status", 200}}})}});
  auto r = sync(address);
  EXPECT_EQ(r.out, uploaded_line) << r.err;
  auto uploads = uploads_to(address);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["query"], json({{"a", "[1-2]"}, {"b", "{x,y}"}}));
}

// home is reassigned before SetUp runs again, so the curlrc and the state directories sit under a
// path that holds a quote, a backslash and a line feed.
TEST_F(SyncCommand, HomeWithQuoteBackslashAndLineFeedUploadsTheFrame) {
  home = tmp / "a\"b\\c\nd";
  SetUp();
  const std::string address = webhook("odd-home");
  stand_in().program({{"webhook", json::array({{{"status", 200}}})}});
  auto r = sync(address);
  EXPECT_EQ(r.out, uploaded_line) << r.err;
  auto uploads = uploads_to(address);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(stand_in().upload(uploads[0]), frame);
}

// Exactly one of eight concurrent runs prints uploaded_line. Each of the others exits 0 with
// already_synced or fails with one of the two refusals, depending on when it looks.
TEST_F(SyncCommand, EightRunsAtOnceUploadOnce) {
  const std::string address = webhook("race");
  // A slow answer keeps the first upload in flight while the others arrive.
  stand_in().program({{"webhook", json::array({{{"status", 200}, {"delay", 1}}})}});
  std::vector<Child> runs;
  for (int i = 0; i < 8; ++i) runs.emplace_back(argv(), options(address));
  int uploaded = 0;
  for (auto& child : runs) {
    auto r = child.wait();
    if (r.out == uploaded_line) {
      ++uploaded;
      EXPECT_EQ(r.status, 0);
    } else if (r.status == 0) {
      EXPECT_EQ(r.out, already_line);
    } else {
      EXPECT_TRUE(r.err == "Quillo: " + in_progress + "\n" || r.err == "Quillo: " + wait_attempt + "\n") << r.err;
    }
  }
  EXPECT_EQ(uploaded, 1);
  EXPECT_EQ(uploads_to(address).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(display_dir(address) + "/pending-sync.json"));
}

// A sync in flight holds its marker locked; once it is over, nobody does.
TEST_F(SyncCommand, TheMarkerIsLockedWhileTheUploadIsInFlight) {
  const std::string address = webhook("locked");
  const std::string marker = display_dir(address) + "/pending-sync.json";
  stand_in().program({{"webhook", json::array({{{"status", 200}, {"delay", 2}}})}});
  // Requests are counted before the run starts so the loop can tell when this run's upload reaches
  // the server; while the two-second delay holds the answer, a non-blocking shared flock on the
  // marker must fail with EWOULDBLOCK.
  const auto before = stand_in().requests("webhook").size();
  Child run(argv(), options(address));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stand_in().requests("webhook").size() == before) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the upload never arrived";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
  EXPECT_EQ(run.wait().out, uploaded_line);
}

// Reads the cmdline of each numeric /proc entry, whose arguments are separated by NUL bytes. A
// process that has exited meanwhile, or has an empty cmdline, yields no arguments and is skipped.
std::vector<std::vector<std::string>> all_command_lines() {
  std::vector<std::vector<std::string>> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t nul = text.find('\0'); nul != std::string::npos; nul = text.find('\0', start)) {
      args.push_back(text.substr(start, nul - start));
      start = nul + 1;
    }
    if (!args.empty()) out.push_back(std::move(args));
  }
  ::closedir(proc);
  return out;
}

// While curl waits on the delayed answer, no argument of any process may contain the address's
// distinctive part. The expected curl argument list holds no URL, and "--config -" makes curl read
// further options from standard input.
TEST_F(SyncCommand, WebhookAddressNeverAppearsInAnyProcessArguments) {
  const std::string address = webhook("secret-7f3a9c");
  stand_in().program({{"webhook", json::array({{{"status", 200}, {"delay", 3}}})}});
  const std::size_t logged = stand_in().requests().size();
  Child run(argv(), options(address));
  // Returns once the request is logged; with the three-second delay, curl is still running while
  // /proc is scanned.
  stand_in().wait_for_requests(logged + 1);
  // The stand-in holds its answer: curl is running now.
  const std::vector<std::string> curl = {"/usr/bin/curl", "-q", "--silent", "--max-time", "45", "--connect-timeout", "10",
                                         "--proto", "=https", "--max-redirs", "0", "--write-out", "%{http_code}",
                                         "--no-location", "--no-verbose", "--config", "-"};
  int curls = 0;
  for (const auto& args : all_command_lines()) {
    if (args == curl) ++curls;
    for (const auto& arg : args) {
      EXPECT_EQ(arg.find("secret-7f3a9c"), std::string::npos) << arg;
    }
  }
  // At least one process must have exactly the expected curl arguments, which shows the scan ran
  // while curl was alive.
  EXPECT_GE(curls, 1);
  EXPECT_EQ(run.wait().out, uploaded_line);
}

}  // namespace
}  // namespace quillo
