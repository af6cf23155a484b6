// The vault against a real gnome-keyring on a private bus.

#include "vault.hpp"

#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "fingerprint.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"

namespace quillo {
namespace {

using test::keyring;

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp unlocks a keyring that an earlier test or session left locked, so each test starts
    // from an unlocked collection whatever the order of the tests.
    if (keyring().locked()) keyring().unlock();
  }
};

TEST_F(VaultTest, SecondSaveReplacesTheOneItemAndValuesComeBackUntrimmed) {
  // The second save below uses the same account, so the item count must stay at one: saving
  // replaces the value rather than adding an item.
  ASSERT_TRUE(Vault::save("first-key", "print-token").has_value());
  // The leading spaces, tab and trailing newline check that neither save nor either read mode
  // trims the value.
  const std::string spaced = "  second key\twith spaces \n";
  ASSERT_TRUE(Vault::save(spaced, "print-token").has_value());

  EXPECT_EQ(keyring().item_count("print-token"), 1);
  EXPECT_EQ(keyring().lookup("print-token").out, spaced);  // secret-tool sees the same item
  EXPECT_EQ(Vault::read("print-token", false), spaced);
  EXPECT_EQ(Vault::read("print-token", true), spaced);
}

TEST_F(VaultTest, AccountsAreSeparateAndAMissingOneIsAbsent) {
  ASSERT_TRUE(Vault::save("https://trmnl.com/api/custom_plugins/abc", "eink-webhook").has_value());
  ASSERT_TRUE(Vault::save("token-1", "print-token").has_value());
  EXPECT_EQ(Vault::read("eink-webhook", false), "https://trmnl.com/api/custom_plugins/abc");
  EXPECT_EQ(Vault::read("print-token", false), "token-1");
  // A missing account reads as absent in both modes; the interactive read has no item to unlock.
  EXPECT_EQ(Vault::read("no-such-account", false), std::nullopt);
  EXPECT_EQ(Vault::read("no-such-account", true), std::nullopt);
}

TEST_F(VaultTest, AValueThatIsNotUtf8ReadsAsAbsent) {
  // The length is given explicitly so all five bytes are stored; the trailing bytes are not valid
  // UTF-8, so read rejects the whole value.
  ASSERT_TRUE(Vault::save(std::string("bad\xff\xfe", 5), "utf8-check").has_value());
  EXPECT_EQ(Vault::read("utf8-check", false), std::nullopt);
}

TEST_F(VaultTest, LockedCollectionReadsAbsentWithoutUnlockingAndRefusesToStore) {
  ASSERT_TRUE(Vault::save("locked-away", "print-token").has_value());
  keyring().lock();

  EXPECT_EQ(Vault::read("print-token", false), std::nullopt);
  EXPECT_TRUE(keyring().locked()) << "a silent read must never unlock";

  // Saving into a locked collection fails, and the error is the Secret Service's own text.
  const auto saved = Vault::save("other", "print-token");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Cannot create an item in a locked collection");

  keyring().unlock();
  // The item saved before locking survives the lock and reads back once unlocked.
  EXPECT_EQ(Vault::read("print-token", false), "locked-away");
}

TEST(Fingerprint, HashesTheExecutableThenTheManifestAndTreatsMissingFilesAsEmpty) {
  test::TempDir prefix;
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(prefix / "share/quillo");

  // SHA-256 of no bytes.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // Neither file exists yet, so both add no bytes and the fingerprint is the hash of nothing.
  EXPECT_EQ(buildFingerprint(prefix.path()), empty);

  test::write_file(prefix / "bin/QuilloBar", "exe");
  const std::string exe_only = buildFingerprint(prefix.path());
  EXPECT_NE(exe_only, empty);
  test::write_file(prefix / "share/quillo/bundle-manifest", "list");
  const std::string both = buildFingerprint(prefix.path());
  EXPECT_NE(both, exe_only);
  // Executable then manifest, with no separator: the same bytes split differently hash alike.
  test::write_file(prefix / "bin/QuilloBar", "exel");
  test::write_file(prefix / "share/quillo/bundle-manifest", "ist");
  EXPECT_EQ(buildFingerprint(prefix.path()), both);
  // "exe" + "list" and "exel" + "ist" both give "exelist", so the fingerprint is plain SHA-256 of
  // the concatenation.
  EXPECT_EQ(both, sha256_hex("exelist"));
  // 64 lowercase hex digits encode the 32-byte digest.
  EXPECT_EQ(both.size(), 64u);
  EXPECT_EQ(both.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace quillo
