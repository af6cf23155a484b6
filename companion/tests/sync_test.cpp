// The pacing, locking and receipt logic of a display sync, with the upload step replaced, in a
// real connection directory.

#include "eink/sync.hpp"

#include "common/sha256.hpp"
#include "state.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

namespace quillo::eink {
namespace {

using test::frame_png;
using test::PngPattern;
using test::TempDir;

// Returns nullopt only when nothing exists at the path, so a test can tell an absent record from
// an empty one, as FinishedSyncIsAnsweredEvenWhileAMarkerExists does by comparing the marker to
// "".
std::optional<std::string> read_if_present(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return test::read_file(path);
}

// Gives the error text of a failed result and an empty string for a success, so one EXPECT_EQ
// checks both that the sync failed and with which message.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

// Each test gets a fresh temporary connection directory, a valid 800x480 frame with its SHA-256
// hex digest, and a count of how many times the upload step ran.
class SyncWith : public ::testing::Test {
 protected:
  TempDir dir;
  std::string frame = frame_png(800, 480);
  std::string digest = sha256_hex(frame);
  // Counts upload calls across every run in a test; table-driven tests reset it per case, the
  // others compare the running total.
  int calls = 0;

  // The three records the sync keeps in the connection directory: the in-flight marker, the time
  // of the last attempt and the success receipt.
  std::optional<std::string> marker() const { return read_if_present(dir / "pending-sync.json"); }
  std::optional<std::string> attempt() const { return read_if_present(dir / "last-attempt.json"); }
  std::optional<std::string> receipt() const { return read_if_present(dir / "last-synced.json"); }

  // An upload step that answers `answer` and checks what must be on disk before anything is sent.
  UploadStep step(std::expected<std::uint16_t, std::string> answer) {
    // Captures this, so the step compares against the fixture's frame as it is at call time and
    // tests that replace `frame` still match; the marker and attempt checks require sync_with to
    // have written both records before the bytes are handed over.
    return [this, answer](std::string_view bytes) {
      ++calls;
      EXPECT_EQ(bytes, frame);
      auto m = marker();
      EXPECT_TRUE(m && std::regex_match(
                           *m, std::regex(R"(\{"digest":"[0-9a-f]{64}","displayModel":"og","issue":"A1","startedAt":\d+\})")))
          << m.value_or("(no marker)");
      EXPECT_TRUE(attempt());
      return answer;
    };
  }

  // Runs the sync with the 800x480 model and the fixture directory, leaving only the status the
  // step answers and the issue to vary.
  std::expected<nlohmann::json, std::string> run(std::expected<std::uint16_t, std::string> answer,
                                                 const std::string& issue = "A1") {
    return sync_with(frame, issue, 800, 480, dir.path(), step(answer));
  }

  // Moves the recorded attempt back so the next run is not held by the attempt pacing.
  void age_attempt() const { test::write_file(dir / "last-attempt.json", R"({"attemptedAt":0})"); }
};

// Status classes as the table sets them: 200 to 299 upload; 1, 199, 3xx and 4xx are rejections; 0
// and 500 up to 65535 are uncertain; a step error is kept apart.
TEST_F(SyncWith, EachStatusClassLeavesItsFiles) {
  enum class Outcome { uploaded, rejected, uncertain, step_error };
  struct Case {
    std::expected<std::uint16_t, std::string> answer;
    Outcome outcome;
  };
  const Case cases[] = {
      {200, Outcome::uploaded},         {204, Outcome::uploaded},
      {299, Outcome::uploaded},         {1, Outcome::rejected},
      {199, Outcome::rejected},         {301, Outcome::rejected},
      {422, Outcome::rejected},         {429, Outcome::rejected},
      {499, Outcome::rejected},         {0, Outcome::uncertain},
      {500, Outcome::uncertain},        {503, Outcome::uncertain},
      {65535, Outcome::uncertain},      {std::unexpected(std::string("curl died")), Outcome::step_error},
  };
  // Clears the process umask for the whole loop so the 0600 checks see the mode the sync asks for;
  // the destructor restores the old mask even when an ASSERT leaves the test early.
  struct UmaskZero {
    mode_t old = ::umask(0);
    ~UmaskZero() { ::umask(old); }
  } umask_zero;
  for (const auto& c : cases) {
    const std::string label = c.answer ? std::to_string(*c.answer) : c.answer.error();
    SCOPED_TRACE(label);
    // Each case starts from an empty directory, so a marker or attempt left by the previous case
    // cannot pace or block it.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directory(dir.path());
    calls = 0;
    // Brackets the run so that attemptedAt, recorded for every outcome, must fall between these
    // two clock readings.
    const auto before = now();
    auto result = run(c.answer);
    const auto after = now();
    EXPECT_EQ(calls, 1);

    auto a = attempt();
    ASSERT_TRUE(a);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*a, m, std::regex(R"(\{"attemptedAt":(\d+)\})"))) << *a;
    EXPECT_GE(std::stoull(m[1]), before);
    EXPECT_LE(std::stoull(m[1]), after);

    switch (c.outcome) {
      case Outcome::uploaded: {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(to_json_text(*result),
                  R"({"issue":"A1","message":"Uploaded to TRMNL. The physical screen updates on its next Wi-Fi refresh; )"
                  R"(this is not a device-display acknowledgment.","state":"uploaded"})");
        EXPECT_FALSE(marker());
        auto r = receipt();
        ASSERT_TRUE(r);
        // The receipt is pretty-printed with two-space indentation, unlike the compact marker; its
        // httpStatus is the same text as the label, for example 204.
        ASSERT_TRUE(std::regex_match(*r, m,
                                     std::regex("\\{\n  \"digest\": \"" + digest + "\",\n  \"httpStatus\": " + label +
                                                ",\n  \"issue\": \"A1\",\n  \"uploadedAt\": (\\d+)\n\\}")))
            << *r;
        EXPECT_GE(std::stoull(m[1]), before);
        EXPECT_LE(std::stoull(m[1]), after);
        struct stat st{};
        ASSERT_EQ(::stat((dir / "last-synced.json").c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits and keeps the permission and special bits,
        // so exactly owner read and write must remain.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        break;
      }
      case Outcome::rejected:
        EXPECT_EQ(error_of(result), "TRMNL rejected the upload (HTTP " + label +
                                        "). Check the image webhook and device model; no success receipt was recorded");
        EXPECT_FALSE(marker());
        EXPECT_FALSE(receipt());
        break;
      case Outcome::uncertain:
      case Outcome::step_error: {
        // A step error passes the step's own text through unchanged, here "curl died"; an
        // uncertain status gets its own message built from the code.
        EXPECT_EQ(error_of(result), c.outcome == Outcome::uncertain ? uncertain_status_message(*c.answer) : label);
        auto mk = marker();
        ASSERT_TRUE(mk);
        // The start record; an uncertain status adds what TRMNL answered.
        const std::string answered =
            c.outcome == Outcome::uncertain ? R"(,"httpStatus":)" + label + R"(,"issue":"A1","outcome":"uncertain")"
                                            : R"(,"issue":"A1")";
        // The digest is captured and compared with the fixture's, so the marker must record the
        // digest of the frame that was sent.
        EXPECT_TRUE(std::regex_match(*mk, m, std::regex(R"re(\{"digest":"([0-9a-f]{64})","displayModel":"og")re" + answered +
                                                        R"re(,"startedAt":(\d+)\})re")))
            << *mk;
        EXPECT_EQ(m[1], digest);
        struct stat st{};
        ASSERT_EQ(::stat((dir / "pending-sync.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_FALSE(receipt());
        break;
      }
    }
  }
}

// Every refusal must come before the upload step and before any file is written, leaving the
// directory empty.
TEST_F(SyncWith, RefusesBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::string frame;
    std::string issue;
    std::uint32_t width, height;
    std::string message;
  };
  const std::string shape = "Display image must match your device dimensions and be a 1-bit monochrome PNG";
  // Cases with two faults fix the order of checks: a 1x1 model with an empty issue gets the model
  // message, and an empty frame with a bad issue gets the issue message.
  const Case cases[] = {
      {"not a display model", frame, "A1", 800, 481, std::string(choose_model_message)},
      {"swapped model", frame, "A1", 480, 800, std::string(choose_model_message)},
      {"model checked before issue", frame, "", 1, 1, std::string(choose_model_message)},
      {"empty issue", frame, "", 800, 480, std::string(invalid_issue_message)},
      {"161 letters", frame, std::string(161, 'a'), 800, 480, std::string(invalid_issue_message)},
      {"space", frame, "A 1", 800, 480, std::string(invalid_issue_message)},
      {"dot", frame, "A.1", 800, 480, std::string(invalid_issue_message)},
      {"slash", frame, "../A1", 800, 480, std::string(invalid_issue_message)},
      {"accented letter", frame, "\xc3\x89" "dition", 800, 480, std::string(invalid_issue_message)},
      {"issue checked before frame", "", "A.1", 800, 480, std::string(invalid_issue_message)},
      {"empty frame", "", "A1", 800, 480, "Display image must be no larger than 1 MB"},
      {"frame of the other model", frame, "A1", 1872, 1404, shape},
      {"8-bit frame", test::build_png({.width = 800, .height = 480, .colour_type = 0, .bit_depth = 8}), "A1", 800, 480,
       shape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    // The step would answer 200, so any call would have uploaded; calls staying at 0 shows the
    // refusal came first.
    auto result = sync_with(c.frame, c.issue, c.width, c.height, dir.path(), step(200));
    EXPECT_EQ(error_of(result), c.message);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST_F(SyncWith, IssueOf160CharactersAndTheLargerModelAreAccepted) {
  // 80 + 78 + 2 = 160 characters, the upper bound, mixing letters, digits, hyphen and underscore;
  // 161 letters were refused above.
  const std::string issue = std::string(80, 'Z') + std::string(78, '9') + "-_";
  frame = frame_png(1872, 1404, PngPattern::noise);
  // A bare step without the on-disk checks; the comma expression counts the call, then answers
  // 200.
  auto result = sync_with(frame, issue, 1872, 1404, dir.path(), [&](std::string_view) { return ++calls, 200; });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["issue"], issue);
}

// After a success the same frame and issue is answered as already synced with no upload, while a
// different frame is refused until the receipt is old enough.
TEST_F(SyncWith, RepeatIsAnsweredAtOnceAndAnotherFrameWaits) {
  ASSERT_TRUE(run(200));
  for (int i = 0; i < 2; ++i) {
    auto again = run(200);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(to_json_text(*again), R"({"issue":"A1","state":"already_synced"})");
  }
  EXPECT_EQ(calls, 1);
  const auto receipt_before = receipt();

  frame = frame_png(800, 480, PngPattern::noise);
  EXPECT_EQ(error_of(run(200)), wait_upload_message);
  // Aging the attempt record does not help, and neither does another issue: the hold comes from
  // the receipt's uploadedAt.
  age_attempt();
  EXPECT_EQ(error_of(run(200)), wait_upload_message);
  EXPECT_EQ(error_of(run(200, "A2")), wait_upload_message);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(marker());
  EXPECT_EQ(receipt(), receipt_before);

  // Once the recorded upload is 300 seconds old the new frame goes out.
  test::write_file(dir / "last-synced.json",
                   R"({"digest":")" + std::string(64, '0') + R"(","httpStatus":200,"issue":"A1","uploadedAt":)" +
                       std::to_string(now() - 300) + "}");
  // The receipt is now 300 seconds old, so this run uploads and the call count reaches 2.
  ASSERT_TRUE(run(200));
  EXPECT_EQ(calls, 2);
}

// A rejection removes the marker but keeps the attempt record, so an immediate retry is refused by
// attempt pacing with no second upload.
TEST_F(SyncWith, RejectionFreesTheConnectionButPacesTheNextAttempt) {
  EXPECT_EQ(error_of(run(422)), rejected_message(422));
  EXPECT_FALSE(marker());
  EXPECT_EQ(error_of(run(200)), wait_attempt_message);
  EXPECT_FALSE(marker());
  EXPECT_EQ(calls, 1);
}

// An uncertain status leaves the marker, and later runs are refused even with the attempt aged;
// removing the file by hand is what lets the next sync through.
TEST_F(SyncWith, AMarkerStopsEverySyncUntilAPersonRemovesIt) {
  EXPECT_EQ(error_of(run(503)), uncertain_status_message(503));
  EXPECT_EQ(uncertain_status_message(503),
            "Display upload result is uncertain (HTTP 503). Check TRMNL before resetting the pending sync; automatic "
            "retry is stopped");
  EXPECT_EQ(uncertain_status_message(0),
            "Display upload result is uncertain (no HTTP status). Check TRMNL before resetting the pending sync; "
            "automatic retry is stopped");
  const auto left = marker();
  ASSERT_TRUE(left);
  age_attempt();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(error_of(run(200)), in_progress_message);
    EXPECT_EQ(marker(), left);
    // The attempt record is still the aged one, so the refusal happens before a new attempt time
    // is written.
    EXPECT_EQ(attempt(), R"({"attemptedAt":0})");
    EXPECT_FALSE(receipt());
  }
  EXPECT_EQ(calls, 1);

  std::filesystem::remove(dir / "pending-sync.json");
  ASSERT_TRUE(run(200));
  EXPECT_EQ(calls, 2);
}

TEST_F(SyncWith, MarkerThatCannotBeCreatedStopsTheSyncToo) {
  // A connection directory that does not exist makes marker creation fail; this is reported as a
  // sync in progress, with no upload and nothing created in the parent.
  auto result = sync_with(frame, "A1", 800, 480, dir / "missing", step(200));
  EXPECT_EQ(error_of(result), in_progress_message);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The already-synced answer is checked before the marker, and the empty marker file is left
// exactly as it was.
TEST_F(SyncWith, FinishedSyncIsAnsweredEvenWhileAMarkerExists) {
  ASSERT_TRUE(run(200));
  test::write_file(dir / "pending-sync.json", "");
  auto again = run(200);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["state"], "already_synced");
  EXPECT_EQ(marker(), "");
}

// A truncated attempt record fails the sync with some message, is left untouched, and no marker or
// upload follows.
TEST_F(SyncWith, UnparsableRecordsStopTheSyncUntilRepaired) {
  test::write_file(dir / "last-attempt.json", "{\"attemptedAt\":");
  auto result = run(200);
  EXPECT_FALSE(result);
  EXPECT_NE(error_of(result), "");
  EXPECT_FALSE(marker());
  EXPECT_EQ(attempt(), "{\"attemptedAt\":");
  EXPECT_EQ(calls, 0);
}

TEST_F(SyncWith, SpecialFilesInPlaceOfRecordsReadAsNone) {
  // Neither waits for a writer nor reads without end.
  ASSERT_EQ(::mkfifo((dir / "last-synced.json").c_str(), 0600), 0);
  // Reading /dev/zero without a bound would never end; the sync still uploads, so both records
  // count as absent.
  ASSERT_EQ(::symlink("/dev/zero", (dir / "last-attempt.json").c_str()), 0);
  auto result = run(200);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["state"], "uploaded");
  EXPECT_EQ(calls, 1);
}

TEST_F(SyncWith, ReceiptThatCannotBeWrittenKeepsTheMarker) {
  // A directory in the receipt's place reads as no receipt, and the rename over it fails.
  std::filesystem::create_directory(dir / "last-synced.json");
  auto result = run(200);
  // The rename over the directory fails with EISDIR; marker and attempt stay, so later syncs are
  // held as after an uncertain status.
  EXPECT_EQ(error_of(result), os_error(EISDIR));
  EXPECT_TRUE(marker());
  EXPECT_TRUE(attempt());
  EXPECT_EQ(calls, 1);
}

TEST_F(SyncWith, AttemptRecordThatCannotBeWrittenKeepsTheMarkerAndSendsNothing) {
  // A directory in the attempt record's place fails its write after the marker exists but before
  // the upload step, so nothing is sent and the marker stays.
  std::filesystem::create_directory(dir / "last-attempt.json");
  auto result = run(200);
  EXPECT_EQ(error_of(result), os_error(EISDIR));
  EXPECT_TRUE(marker());
  EXPECT_FALSE(receipt());
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quillo::eink
