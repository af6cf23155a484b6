// The configure mode against the private keyring and a real settings file under a temp HOME.

#include "configure_mode.hpp"

#include <gtest/gtest.h>

#include <QSettings>
#include <sstream>

#include "tests/support/keyring.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "vault.hpp"

namespace quillo {
namespace {

using test::keyring;

// Opens the user-scope INI file for "Quillo"/"QuilloBar", the same file the configure mode writes.
// Each call builds a new object, so it reads what is on disk at that moment.
QSettings stored() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quillo"), QStringLiteral("QuilloBar"));
}

class ConfigureModeTest : public ::testing::Test {
 protected:
  // Seeds a known key and four settings so every test can tell whether anything changed. The
  // keyring is unlocked first in case an earlier test left it locked. clear() drops keys left by
  // other tests, and sync() puts the file on disk before the configure mode touches it.
  void SetUp() override {
    if (keyring().locked()) keyring().unlock();
    ASSERT_TRUE(Vault::save("old-token", "print-token").has_value());
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quillo"), QStringLiteral("QuilloBar"));
    settings.clear();
    settings.setValue("origin", "https://old.example");
    settings.setValue("printer", "Old_Printer");
    settings.setValue("automatic", true);
    settings.setValue("maxPages", 3);
    settings.sync();
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  // Feeds `input` as standard input and captures both output streams as strings.
  static Outcome run(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int status = runConfigureMode(in, out, err);
    return {status, out.str(), err.str()};
  }

  // Checks exactly the values SetUp stored. The key is read with `false`, so no prompt is raised.
  static void expect_untouched() {
    EXPECT_EQ(Vault::read("print-token", false), "old-token");
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quillo"), QStringLiteral("QuilloBar"));
    EXPECT_EQ(settings.value("origin").toString(), "https://old.example");
    EXPECT_EQ(settings.value("printer").toString(), "Old_Printer");
    EXPECT_TRUE(settings.value("automatic").toBool());
    EXPECT_EQ(settings.value("maxPages").toInt(), 3);
  }
};

TEST_F(ConfigureModeTest, RefusedDocumentsChangeNothing) {
  // The refused inputs are: nothing, non-JSON, an array, an object without a token, an empty
  // token, a number, null, a non-string origin and a non-string printer. Every one must give
  // status 1, the same single line on standard error, and no change at all.
  for (const std::string input : {"", "not json", "[\"token\"]", "{}", R"({"token": ""})", R"({"token": 42})",
                                  R"({"token": null})", R"({"token": "abc", "origin": 5})",
                                  R"({"token": "abc", "printer": ["Office"]})"}) {
    SCOPED_TRACE(input);
    const Outcome outcome = run(input);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Could not configure Quillo.\n");
    expect_untouched();
  }
}

TEST_F(ConfigureModeTest, StoresTheKeyPrivatelyAndTurnsAutomaticDeliveryOff) {
  // The token keeps its spaces and the origin keeps its trailing slash. Automatic delivery is
  // switched off and maxPages becomes 1, even though SetUp stored true and 3.
  const Outcome outcome =
      run(R"({"token": " new token ", "origin": "https://paper.example/", "printer": "Office_Laser"})");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "Printer connection saved privately. Automatic printing remains off.\n");
  EXPECT_EQ(outcome.err, "");

  EXPECT_EQ(Vault::read("print-token", false), " new token ");  // stored unchanged
  QSettings settings = stored();
  EXPECT_EQ(settings.value("origin").toString(), "https://paper.example/");
  EXPECT_EQ(settings.value("printer").toString(), "Office_Laser");
  EXPECT_FALSE(settings.value("automatic").toBool());
  EXPECT_EQ(settings.value("maxPages").toInt(), 1);
  // The key never reaches the settings file.
  EXPECT_EQ(test::read_file(settings.fileName().toStdString()).find("new token"), std::string::npos);
}

// Leaving origin and printer out removes the stored values rather than keeping the old ones.
TEST_F(ConfigureModeTest, AbsentOriginAndPrinterRemoveTheStoredOnes) {
  EXPECT_EQ(run(R"({"token": "abc"})").status, 0);
  QSettings settings = stored();
  EXPECT_FALSE(settings.contains("origin"));
  EXPECT_FALSE(settings.contains("printer"));
  EXPECT_FALSE(settings.value("automatic").toBool());
  EXPECT_EQ(settings.value("maxPages").toInt(), 1);
}

TEST_F(ConfigureModeTest, ARefusedKeyLeavesTheSettingsAlone) {
  // A locked keyring makes storing the key fail. The settings must then stay as SetUp left them as
  // well.
  keyring().lock();
  const Outcome outcome = run(R"({"token": "abc", "origin": "https://paper.example"})");
  keyring().unlock();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "Could not configure Quillo.\n");
  expect_untouched();
}

TEST_F(ConfigureModeTest, TheProgramTakesTheKeyOnStandardInputOnly) {
  test::ProcessOptions options;
  // DISPLAY mapped to nullopt removes the variable, so the program must run on the offscreen
  // platform alone.
  options.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", std::nullopt}};
  options.input = R"({"token": "piped-key", "printer": "Office_Laser"})";
  const auto result = test::run_process({test::quillobar_bin, "--configure-stdin"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Printer connection saved privately. Automatic printing remains off.\n");
  EXPECT_EQ(Vault::read("print-token", false), "piped-key");
  QSettings settings = stored();
  settings.sync();
  EXPECT_FALSE(settings.contains("origin"));
  EXPECT_EQ(settings.value("printer").toString(), "Office_Laser");
  EXPECT_EQ(settings.value("maxPages").toInt(), 1);

  // The render mode wins when both are asked for: nothing is configured.
  options.input = R"({"token": "other-key"})";
  // With both flags, the render mode handles the input and fails on a configuration document. The
  // key stored by the first run stays.
  const auto both = test::run_process({test::quillobar_bin, "--configure-stdin", "--render-display-stdin"}, options);
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err.rfind("Could not render display frame: ", 0), 0u) << both.err;
  EXPECT_EQ(Vault::read("print-token", false), "piped-key");
}

}  // namespace
}  // namespace quillo
