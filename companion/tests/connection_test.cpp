#include "eink/connection.hpp"

#include "common/state_layout.hpp"
#include "feed_dir.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

using quillo::eink::normalize_webhook;

const std::string vendor = "Use a trmnl.com HTTPS image webhook, without credentials or a fragment";
const std::string paste = "Paste the HTTPS Webhook Image URL from your TRMNL plugin settings";

TEST(Webhook, AcceptedAddressesAreNormalised) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"https://trmnl.com/api/x", "https://trmnl.com/api/x"},
      {"https://trmnl.com/api/custom_plugins/abc-123?x=1", "https://trmnl.com/api/custom_plugins/abc-123?x=1"},
      {"HTTPS://TRMNL.COM/api/x", "https://trmnl.com/api/x"},
      {"https://trmnl.com:443/api/x", "https://trmnl.com/api/x"},
      {"  https://trmnl.com/api/x  ", "https://trmnl.com/api/x"},
      {"https://trmnl.com/api/./a/../x", "https://trmnl.com/api/x"},
      {"https://trmnl.com/api/x y?q=a b", "https://trmnl.com/api/x%20y?q=a%20b"},
      {"https://trmnl.com/api/x?", "https://trmnl.com/api/x?"},
      {"https://trmnl.com/api/\xC3\xA9", "https://trmnl.com/api/%C3%A9"},
      {"https://tr%6Dnl.com/api/x", "https://trmnl.com/api/x"},
      {"https://\xEF\xBD\x94rmnl.com/api/x", "https://trmnl.com/api/x"},  // full-width t maps to t
  };
  for (const auto& [input, expected] : table) {
    auto result = normalize_webhook(input);
    ASSERT_TRUE(result.has_value()) << input << ": " << result.error();
    EXPECT_EQ(*result, expected) << input;
  }
}

TEST(Webhook, RejectedAddressesCarryTheirMessage) {
  const std::vector<std::pair<std::string, std::string>> table = {
      // Characters, before any parsing.
      {std::string("https://trmnl.com/api/") + std::string(2048 - 22 + 1, 'x'), paste},
      {"https://trmnl.com/api/\tx", paste},
      {"https://trmnl.com/api/x\n", paste},
      {std::string("https://trmnl.com/api/x\0", 24), paste},
      {"https://trmnl.com/api/x\x7F", paste},
      {"https://trmnl.com/api/x\xC2\x85", paste},  // U+0085, a C1 control
      {"https://trmnl.com/api\\x", paste},
      {"https://trmnl.com/api/\"x\"", paste},
      // Parser failures.
      {"", "relative URL without a base"},
      {"trmnl.com/api/x", "relative URL without a base"},
      {"https://user@/api/x", "empty host"},
      {"https://trmnl.com:/api/x#", vendor},  // an empty port is no port; the bare # still counts
      {"https://trmnl.com:44x/api/x", "invalid port number"},
      {"https://[trmnl]/api/x", "invalid IPv6 address"},
      {"https://1.2.3.999/api/x", "invalid IPv4 address"},
      {"https://trm nl.com/api/x", "invalid domain character"},
      {"https://xn--a.\xC3\xA9/api/x", "invalid international domain name"},
      // Shape.
      {"http://trmnl.com/api/x", vendor},
      {"wss://trmnl.com/api/x", vendor},
      {"https://usetrmnl.com/api/x", vendor},
      {"https://www.trmnl.com/api/x", vendor},
      {"https://trmnl.com.evil.example/api/x", vendor},
      {"https://trmnl.com./api/x", vendor},
      {"https://trmnl.com:8443/api/x", vendor},
      {"https://trmnl.com:80/api/x", vendor},
      {"https://user@trmnl.com/api/x", vendor},
      {"https://:secret@trmnl.com/api/x", vendor},
      {"https://user:secret@trmnl.com/api/x", vendor},
      {"https://trmnl.com/api/x#", vendor},
      {"https://trmnl.com/api/x#frag", vendor},
      {"https://trmnl.com/api/", vendor},
      {"https://trmnl.com/api", vendor},
      {"https://trmnl.com/apix/y", vendor},
      {"https://trmnl.com/", vendor},
      {"https://trmnl.com/API/x", vendor},
      {"https://trmnl.com?/api/x", vendor},
  };
  for (const auto& [input, expected] : table) {
    auto result = normalize_webhook(input);
    ASSERT_FALSE(result.has_value()) << input << " accepted as " << *result;
    EXPECT_EQ(result.error(), expected) << input;
  }
  // 2048 bytes is still allowed.
  EXPECT_TRUE(normalize_webhook("https://trmnl.com/api/" + std::string(2048 - 22, 'x')).has_value());
}

TEST(ConnectionNames, StableDigestsWithoutTheSecret) {
  const std::string key = "k3y.ABC~+/=-_";
  // SHA-256 of "https://quillo.news\nk3y.ABC~+/=-_".
  const std::string expected = "66a33c4fe0acb3db1f63953c02ee158d7e7b1a1039e721b26d8b305d13662e45";
  EXPECT_EQ(quillo::state_layout::feed_dir_name("https://quillo.news", key), expected);
  EXPECT_EQ(quillo::state_layout::feed_dir_name("https://quillo.news/", key), expected);
  EXPECT_EQ(quillo::state_layout::feed_dir_name("https://quillo.news//", key), expected);
  EXPECT_NE(quillo::state_layout::feed_dir_name("https://quillo.news", "other"), expected);
  // Only "/" is trimmed; the origin is not otherwise normalised.
  EXPECT_NE(quillo::state_layout::feed_dir_name("https://quillo.news/ ", key), expected);
  EXPECT_NE(quillo::state_layout::feed_dir_name("HTTPS://quillo.news", key), expected);

  EXPECT_EQ(quillo::state_layout::display_dir_name("https://trmnl.com/api/custom_plugins/abc-123?x=1"),
            "bd2d6de0436cae7a8f41ba4339c34f83421d7080d9de507018ed50270abb0f77");
}

class ConnectionDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string state() const { return home_.path() + "/.config/quillo"; }

  quillo::test::TempDir home_;
  std::optional<std::string> saved_home_;
};

TEST_F(ConnectionDirs, FeedDirectoryIsCreatedPrivateAndShared) {
  const std::string key = "k3y.ABC~+/=-_";
  auto dir = quillo::feed_dir("https://quillo.news", key);
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, state() + "/feeds/66a33c4fe0acb3db1f63953c02ee158d7e7b1a1039e721b26d8b305d13662e45");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(dir->find(key), std::string::npos);

  // Trailing slashes name the same directory; an existing one is fine and gets 0700 again.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  auto again = quillo::feed_dir("https://quillo.news//", key);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *dir);
  EXPECT_EQ(mode_of(*dir), 0700u);

  auto other = quillo::feed_dir("https://quillo.news", "another-key");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *dir);
}

TEST_F(ConnectionDirs, DisplayDirectoryIsNamedFromTheNormalisedAddress) {
  auto lower = quillo::eink::display_connection("https://trmnl.com/api/custom_plugins/abc-123?x=1");
  ASSERT_TRUE(lower.has_value()) << lower.error();
  EXPECT_EQ(lower->webhook, "https://trmnl.com/api/custom_plugins/abc-123?x=1");
  EXPECT_EQ(lower->dir, state() + "/displays/bd2d6de0436cae7a8f41ba4339c34f83421d7080d9de507018ed50270abb0f77");
  EXPECT_EQ(mode_of(lower->dir), 0700u);

  auto upper = quillo::eink::display_connection("HTTPS://TRMNL.COM:443/api/custom_plugins/abc-123?x=1");
  ASSERT_TRUE(upper.has_value()) << upper.error();
  EXPECT_EQ(upper->dir, lower->dir);
  EXPECT_EQ(upper->webhook, lower->webhook);
}

TEST_F(ConnectionDirs, FailedCheckCreatesNothing) {
  auto bad = quillo::eink::display_connection("https://trmnl.com:8443/api/x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), vendor);
  EXPECT_FALSE(std::filesystem::exists(state()));
}

TEST_F(ConnectionDirs, OperatingSystemErrorsAreReported) {
  auto made = quillo::feed_dir("https://quillo.news", "k");  // creates the state directory
  ASSERT_TRUE(made.has_value());
  quillo::test::write_file(state() + "/displays", "not a directory");
  auto blocked = quillo::eink::display_connection("https://trmnl.com/api/x");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

TEST_F(ConnectionDirs, MissingHomeIsTheStateDirectoryError) {
  ::unsetenv("HOME");
  auto dir = quillo::feed_dir("https://quillo.news", "k");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), "environment variable not found");
}

}  // namespace
