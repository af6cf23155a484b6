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

}  // namespace
}  // namespace quillo
