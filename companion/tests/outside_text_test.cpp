// Redaction applies to text that comes from outside (curl's lines, answers, lp's diagnosis),
// never to the companion's own fixed messages: a delivery key or a webhook address that shares
// words with those messages leaves them whole, and no piece of the secret shows in what came
// from outside.
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stand_in.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo {
namespace {

struct Case {
  std::string name;
  std::vector<std::string> args;
  test::EnvChanges env;
  std::string want;     // the whole error line, or its start when `prefix`
  bool prefix = false;
  std::string secret;   // no six-byte piece of it after the fixed start
};

TEST(OutsideText, SecretsThatShareWordsWithOurMessagesLeaveThemWhole) {
  test::StandIn service("the-right-key");
  test::TempDir home;
  service.write_curlrc(home.path());
  const std::string frame = home / "frame.png";
  test::write_file(frame, "not read before the webhook is checked");
  const std::string webhook_key = "Quillo.request.failed.curl";
  const std::vector<Case> cases = {
      {"webhook holding the vendor domain",
       {"sync", "--image", frame, "--issue", "A1", "--width", "800", "--height", "480"},
       {{"QUILLO_EINK_WEBHOOK", "https://evil.com/api/x?trmnl.com"}},
       "Quillo: Use a trmnl.com HTTPS image webhook, without credentials or a fragment\n", false, ""},
      {"key holding the words of the settings message",
       {"download"},
       {{"QUILLO_URL", "http://quillo.news"}, {"QUILLO_PRINT_TOKEN", "HTTPS.Quillo.URL.and.print.token"}},
       "Quillo: Set a valid HTTPS Quillo URL and print token\n", false, ""},
      {"key holding the words of the request failure, refused by the service",
       {"download"},
       {{"QUILLO_URL", service.origin()}, {"QUILLO_PRINT_TOKEN", webhook_key}},
       "Quillo: Quillo request failed: curl: (22) ",
       true,
       webhook_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProcessOptions o;
    o.env = c.env;
    o.env["HOME"] = home.path();
    o.env["CURL_CA_BUNDLE"] = std::nullopt;
    std::vector<std::string> argv{test::quillo_print_bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = test::run_process(argv, o);
    EXPECT_EQ(r.status, 1);
    if (c.prefix) {
      EXPECT_TRUE(r.err.starts_with(c.want)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.want);
    }
    const std::string outside = r.err.substr(std::min(r.err.size(), c.want.size()));
    for (std::size_t at = 0; at + 6 <= c.secret.size(); ++at) {
      EXPECT_EQ(outside.find(c.secret.substr(at, 6)), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace quillo
