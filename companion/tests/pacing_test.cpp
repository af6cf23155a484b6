// Pacing of display uploads against real files and the real clock.

#include "eink/pacing.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace quillo::eink {
namespace {

using test::TempDir;
using test::write_file;

// Every case asks about this issue and this frame digest; a receipt only reads as already synced
// when it names both.
const std::string issue = "A1";
const std::string digest(64, 'a');
const std::string other_digest(64, 'b');

// A record's text built from the clock second at which the case runs; nothing means no file.
using Text = std::function<std::optional<std::string>(std::uint64_t)>;

// No text means the case's file is removed and not written again.
Text none = [](std::uint64_t) { return std::nullopt; };
// Fixed text that ignores the clock, for values that must not follow the case's second.
Text literal(std::string text) {
  return [text](std::uint64_t) { return text; };
}
// Builds `json_before`, the key, the case's second plus `offset`, then `suffix` and a closing
// brace; `json_before` must end in "{" or ",". At second 1000, member("{", "uploadedAt", -10,
// ".5") gives {"uploadedAt":990.5}.
Text member(std::string json_before, std::string key, std::int64_t offset, std::string suffix = "") {
  return [=](std::uint64_t t) {
    return json_before + "\"" + key + "\":" + std::to_string(static_cast<std::int64_t>(t) + offset) + suffix + "}";
  };
}
// The issue defaults to "A0", not `issue`, so the receipt only paces the upload and never reads as
// already synced.
Text receipt_at(std::int64_t offset, const std::string& for_issue = "A0", const std::string& for_digest = digest) {
  return member("{\"digest\":\"" + for_digest + "\",\"httpStatus\":200,\"issue\":\"" + for_issue + "\",", "uploadedAt",
                offset);
}
Text attempt_at(std::int64_t offset) { return member("{", "attemptedAt", offset); }

// Each verdict names the form `prior` must give: go is success with no answer, already_synced is
// success with an answer, and the rest are errors with a known message.
enum class Verdict { go, already_synced, wait_upload, wait_attempt, receipt_unparsable, attempt_unparsable };

struct Case {
  const char* name;
  Text receipt;
  Text attempt;
  Verdict verdict;
};

template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

// Only for text that `parse_record` refuses, since it reads the error without checking for one.
std::string parse_error_of(const std::string& text) { return parse_record(text).error(); }

// Each test gets its own folder, with the receipt and the attempt record side by side; `prior` is
// given only the receipt's path.
class PacingFiles : public ::testing::Test {
 protected:
  TempDir dir;
  std::string receipt_path = dir / "last-synced.json";
  std::string attempt_path = dir / "last-attempt.json";
};

TEST_F(PacingFiles, JudgesReceiptAndAttemptRecordsAgainstTheClock) {
  // The cases show the window is 300 s: 299 s waits, 300 s goes, and a time ahead of the clock
  // waits. Times that are not whole integers from 0 up to the largest 64-bit value are passed
  // over. A matching receipt, then a broken receipt, decide before the attempt record is read.
  const Case cases[] = {
      {"no records", none, none, Verdict::go},
      {"upload 299 s ago", receipt_at(-299), none, Verdict::wait_upload},
      {"upload 300 s ago", receipt_at(-300), none, Verdict::go},
      {"upload in the future", receipt_at(3600), none, Verdict::wait_upload},
      {"upload at the largest second", literal("{\"uploadedAt\":18446744073709551615}"), none, Verdict::wait_upload},
      {"upload time beyond 64 bits", literal("{\"uploadedAt\":18446744073709551616}"), none, Verdict::go},
      {"upload time as a string", [](std::uint64_t t) { return "{\"uploadedAt\":\"" + std::to_string(t) + "\"}"; },
       none, Verdict::go},
      {"fractional upload time", member("{", "uploadedAt", -10, ".5"), none, Verdict::go},
      {"upload time with a zero fraction", member("{", "uploadedAt", -10, ".0"), none, Verdict::go},
      {"negative upload time", literal("{\"uploadedAt\":-1}"), none, Verdict::go},
      {"receipt without a time", literal("{\"issue\":\"A0\"}"), none, Verdict::go},
      {"receipt that is not an object", literal("[1,2]"), none, Verdict::go},
      {"same frame and issue just now", receipt_at(0, issue, digest), none, Verdict::already_synced},
      {"same frame and issue, in the future", receipt_at(3600, issue, digest), none, Verdict::already_synced},
      {"same issue, other frame", receipt_at(-299, issue, other_digest), none, Verdict::wait_upload},
      {"same frame, other issue", receipt_at(-299, "A2", digest), none, Verdict::wait_upload},
      {"receipt is not JSON", literal("{\"issue\":"), none, Verdict::receipt_unparsable},
      {"empty receipt", literal(""), none, Verdict::receipt_unparsable},
      {"attempt 299 s ago", none, attempt_at(-299), Verdict::wait_attempt},
      {"attempt 300 s ago", none, attempt_at(-300), Verdict::go},
      {"attempt in the future", none, attempt_at(3600), Verdict::wait_attempt},
      {"attempt time as a string", none, literal("{\"attemptedAt\":\"0\"}"), Verdict::go},
      {"fractional attempt time", none, member("{", "attemptedAt", -10, ".25"), Verdict::go},
      {"attempt record is not JSON", none, literal("not json"), Verdict::attempt_unparsable},
      {"old upload, recent attempt", receipt_at(-300), attempt_at(-299), Verdict::wait_attempt},
      {"recent upload and attempt", receipt_at(-10), attempt_at(-10), Verdict::wait_upload},
      {"finished sync beats a recent attempt", receipt_at(-1, issue, digest), attempt_at(-1), Verdict::already_synced},
      {"finished sync beats a broken attempt", receipt_at(-1, issue, digest), literal("{"), Verdict::already_synced},
      {"broken receipt beats a recent attempt", literal("{"), attempt_at(-1), Verdict::receipt_unparsable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is repeated if the clock moved to another second while it ran, so the offsets
    // above are exact.
    for (int tries = 0;; ++tries) {
      ASSERT_LT(tries, 10);
      // Clears what the previous case or try left; removing a missing file just fails.
      std::remove(receipt_path.c_str());
      std::remove(attempt_path.c_str());
      // Read once, before the texts are built, so every offset is counted from the same second.
      const std::uint64_t t = now();
      auto receipt = c.receipt(t);
      auto attempt = c.attempt(t);
      if (receipt) write_file(receipt_path, *receipt);
      if (attempt) write_file(attempt_path, *attempt);
      auto result = prior(receipt_path, issue, digest);
      // A tick between the two readings would shift every offset by one, turning 299 s into 300 s,
      // so the case is run again.
      if (now() != t) continue;
      switch (c.verdict) {
        case Verdict::go:
          ASSERT_TRUE(result) << result.error();
          EXPECT_FALSE(*result);
          break;
        case Verdict::already_synced:
          ASSERT_TRUE(result) << result.error();
          ASSERT_TRUE(*result);
          EXPECT_EQ((**result).dump(), R"({"issue":"A1","state":"already_synced"})");
          break;
        case Verdict::wait_upload:
          EXPECT_EQ(error_of(result), wait_upload_message);
          break;
        case Verdict::wait_attempt:
          EXPECT_EQ(error_of(result), wait_attempt_message);
          break;
        // The message must be exactly the one `parse_record` gives for the same text, and not
        // empty.
        case Verdict::receipt_unparsable:
          EXPECT_EQ(error_of(result), parse_error_of(*receipt));
          EXPECT_NE(error_of(result), "");
          break;
        case Verdict::attempt_unparsable:
          EXPECT_EQ(error_of(result), parse_error_of(*attempt));
          EXPECT_NE(error_of(result), "");
          break;
      }
      break;
    }
  }
}

TEST_F(PacingFiles, UnreadableReceiptIsPassedOverForTheAttemptRecord) {
  // A folder in the receipt's place cannot be read as a file; unlike a broken receipt, this does
  // not stop `prior`, which goes on to the attempt record.
  ASSERT_EQ(::mkdir(receipt_path.c_str(), 0700), 0);
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 10);
    const std::uint64_t t = now();
    // An attempt 299 s old, one second inside the window, so only the attempt record can give this
    // error.
    write_file(attempt_path, "{\"attemptedAt\":" + std::to_string(t - 299) + "}");
    auto result = prior(receipt_path, issue, digest);
    if (now() != t) continue;
    EXPECT_EQ(error_of(result), wait_attempt_message);
    break;
  }
}

TEST(PacingRules, ClockBefore1970ReadsAsZeroAndBlocksEveryRecordedTime) {
  // now() gives 0 for a clock before 1970; any recorded time then blocks.
  for (const char* text : {"{\"uploadedAt\":0}", "{\"uploadedAt\":1700000000}"}) {
    // With the clock at 0, a record at 0 is 0 s old and one at 1700000000 lies ahead of the clock;
    // both block.
    EXPECT_EQ(error_of(judge_receipt(std::string(text), issue, digest, 0)), wait_upload_message) << text;
  }
  EXPECT_EQ(error_of(judge_attempt(std::string("{\"attemptedAt\":0}"), 0)), wait_attempt_message);
  // At 300 the record at 0 is 300 s old, the first second that lets a run go.
  EXPECT_TRUE(judge_attempt(std::string("{\"attemptedAt\":0}"), 300));
}

TEST(PacingRules, ClockIsWholeSecondsSince1970) {
  // `now` must fall between two readings of the C clock, which counts whole seconds since 1970.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto t = now();
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

}  // namespace
}  // namespace quillo::eink
