#include "redact.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillo {
namespace {

TEST(Redact, RemovesTheKeyAndTheWebhookWithItsPath) {
  ::setenv("QUILLO_PRINT_TOKEN", "k3y.secret", 1);
  ::setenv("QUILLO_EINK_WEBHOOK", "https://trmnl.com/api/custom_plugins/abc-123?x=1", 1);
  const std::pair<std::string, std::string> cases[] = {
      {"> Authorization: Bearer k3y.secret\r\n", "> Authorization: Bearer [redacted]\r\n"},
      {"k3y.secretk3y.secret", "[redacted][redacted]"},
      {"> POST /api/custom_plugins/abc-123?x=1 HTTP/2\n", "> POST [redacted] HTTP/2\n"},
      {"could not reach https://trmnl.com/api/custom_plugins/abc-123?x=1", "could not reach [redacted]"},
      {"Host: trmnl.com", "Host: trmnl.com"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(without_secrets(text), expected) << text;

  ::unsetenv("QUILLO_PRINT_TOKEN");
  ::unsetenv("QUILLO_EINK_WEBHOOK");
  EXPECT_EQ(without_secrets("k3y.secret /api/custom_plugins/abc-123?x=1"), "k3y.secret /api/custom_plugins/abc-123?x=1");
  EXPECT_EQ(without("a key, a key", ""), "a key, a key");
}

// Diagnostic output cuts a secret up: curl's trace-ascii wraps its lines at 64 columns, its
// trace shows 16 bytes a row. No piece of six bytes or more stays, wherever it is cut.
TEST(Redact, NoPieceOfSixOrMoreBytesStays) {
  const std::string key = "Sekr3t.Key_~+/=-Q0123456789abcdefghijklmnopqrstuvwxyz";
  for (std::size_t cut = 1; cut < key.size(); ++cut) {
    const std::string text = "Bearer " + key.substr(0, cut) + "\n0040: " + key.substr(cut) + " done";
    const std::string shown = without(text, key);
    for (std::size_t at = 0; at + min_secret_piece <= key.size(); ++at) {
      EXPECT_EQ(shown.find(key.substr(at, min_secret_piece)), std::string::npos) << shown;
    }
    EXPECT_TRUE(shown.starts_with("Bearer ")) << shown;
    EXPECT_TRUE(shown.ends_with(" done")) << shown;
  }
  // Short pieces and unrelated text stay.
  EXPECT_EQ(without("Sekr3 t.Key curl: (22) error: 401", key), "Sekr3 t.Key curl: (22) error: 401");
  EXPECT_EQ(without("x k3y y", "k3y"), "x [redacted] y");
}

}  // namespace
}  // namespace quillo
