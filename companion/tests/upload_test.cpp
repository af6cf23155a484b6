// The curl upload step's argument list, configuration text and status reading.

#include "eink/upload.hpp"

#include "common/tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::eink {
namespace {

// The address reaches curl only through the configuration text that --config - reads from standard
// input; --write-out prints the status code that parse_http_status reads.
TEST(CurlUpload, FifteenArgumentsThatNeverCarryTheAddress) {
  const std::vector<std::string> expected = {"--silent",      "--max-time",    "45",           "--connect-timeout", "10",
                                             "--proto",       "=https",        "--max-redirs", "0",                 "--write-out",
                                             "%{http_code}",  "--no-location", "--no-verbose", "--config",          "-"};
  EXPECT_EQ(curl_arguments(), expected);
  EXPECT_EQ(tools::curl, "/usr/bin/curl");
}

// globoff keeps curl from treating [1-2] in the address as a range, data-binary with @ sends the
// file as the body, and output sends the reply to the answer file.
TEST(CurlUpload, ConfigurationTextNamesAddressAndEscapedFiles) {
  EXPECT_EQ(upload_config("https://trmnl.com/api/custom_plugins/abc?x=[1-2]", "/home/ann/.config/quillo/displays/d/upload.png",
                          "/home/ann/.config/quillo/displays/d/upload-answer.tmp"),
            "url = \"https://trmnl.com/api/custom_plugins/abc?x=[1-2]\"\n"
            "request = \"POST\"\n"
            "header = \"Content-Type: image/png\"\n"
            "data-binary = \"@/home/ann/.config/quillo/displays/d/upload.png\"\n"
            "globoff\n"
            "output = \"/home/ann/.config/quillo/displays/d/upload-answer.tmp\"\n");
}

// Whitespace and line ends are trimmed; a JSON object's message or error field is preferred, and
// JSON without either is kept whole.
TEST(CurlUpload, TheReasonOfAnAnswerIsItsMessageTrimmedAndCut) {
  EXPECT_EQ(answer_reason(""), "");
  EXPECT_EQ(answer_reason("  Service Unavailable\r\n"), "Service Unavailable");
  EXPECT_EQ(answer_reason(R"({"message":"Rate limit exceeded","code":503})"), "Rate limit exceeded");
  EXPECT_EQ(answer_reason(R"({"error":"busy"})"), "busy");
  EXPECT_EQ(answer_reason(R"({"status":"x"})"), R"({"status":"x"})");
  // Cut to 300 bytes, never inside a character.
  std::string accents;
  // "x" plus 200 two-byte pairs is 401 bytes; a cut at 300 would split a pair, so the result stops
  // at 299 bytes, "x" plus 298.
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(answer_reason("x" + accents), "x" + accents.substr(0, 298));
}

// Backslash, double quote and newline are escaped; carriage return and tab pass through unchanged.
TEST(CurlUpload, PathEscaping) {
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"/home/ann/upload.png", "/home/ann/upload.png"},
      {"/home/a\"b/upload.png", "/home/a\\\"b/upload.png"},
      {"/home/a\\b/upload.png", "/home/a\\\\b/upload.png"},
      {"/home/\\\"/upload.png", "/home/\\\\\\\"/upload.png"},  // backslashes doubled before quotes get theirs
      {"/home/a\nb/upload.png", "/home/a\\nb/upload.png"},
      {"/home/a\rb\tc/upload.png", "/home/a\rb\tc/upload.png"},
      {"/home/\xff/upload.png", "/home/\xef\xbf\xbd/upload.png"},
      {"/home/Zo\xc3\xab/upload.png", "/home/Zo\xc3\xab/upload.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_config_path(c.path), c.text) << c.path;
}

// Surrounding whitespace, a leading + and leading zeros are accepted; an empty value, other
// characters, a minus sign or anything above 65535 read as 0, the same as curl's "000".
TEST(CurlUpload, StatusFromWriteOut) {
  struct Case {
    std::string out;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"200", 200},   {"204", 204},   {" 422\n", 422}, {"000", 0},    {"", 0},      {"   ", 0},
      {"65535", 65535}, {"65536", 0}, {"99999999999999999999", 0},  {"+301", 301}, {"+", 0},
      {"-1", 0},      {"2 00", 0},    {"200x", 0},     {"0x1F4", 0},  {"\xff", 0},  {"00503", 503},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_status(c.out), c.status) << '"' << c.out << '"';
}

}  // namespace
}  // namespace quillo::eink
