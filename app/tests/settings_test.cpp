// The settings window, saving and key authorization: the real keyring on a private bus, a real
// settings file under a temp HOME, offscreen Qt, and a desktop that answers the confirmation.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>

#include "app/tests/app_test_support.hpp"
#include "app/tests/empty_keyring.hpp"
#include "common/sha256.hpp"
#include "login_item.hpp"
#include "printer_list.hpp"
#include "settings_rules.hpp"
#include "settings_view.hpp"
#include "status_text.hpp"
#include "tests/support/cupsd.hpp"
#include "vault.hpp"

namespace quillo {
namespace {

using test::keyring;

// A webhook address that the pre-check accepts: https, the exact lowercase host, and a non-empty
// path under /api/. Tests use it wherever a stored, unlocked or typed webhook must pass.
const QString webhookUrl = QStringLiteral("https://trmnl.com/api/custom_plugins/abc-123");

// ---- The rules, apart from any effect ---------------------------------------------------------

TEST(SettingsRules, ServiceAddress) {
  const struct {
    const char* typed;
    const char* normalized;  // nullptr: refused
  } rows[] = {
      {"https://quillo.news", "https://quillo.news"},
      {"https://quillo.news/", "https://quillo.news"},
      {" \thttps://quillo.news/\t ", "https://quillo.news"},
      {"https://quillo.news:8443", "https://quillo.news:8443"},
      {"https://quillo.news\n", nullptr},
      {"\nhttps://quillo.news", nullptr},
      {"HTTPS://quillo.news", nullptr},
      {"http://quillo.news", nullptr},
      {"https://quillo.news/api", nullptr},
      {"https://quillo.news?x=1", nullptr},
      {"https://quillo.news/?", nullptr},
      {"https://quillo.news#top", nullptr},
      {"https://user@quillo.news", nullptr},
      {"https://:secret@quillo.news", nullptr},
      {"https:quillo.news", nullptr},
      {"https:///path", nullptr},
      {"quillo.news", nullptr},
      {"", nullptr},
  };
  // Each row is checked on its own, so one bad row does not hide the results of the others.
  for (const auto& row : rows) {
    // Failures are labelled with the typed text, which is how a failing row is found in the
    // output.
    SCOPED_TRACE(row.typed);
    const auto normalized = settings_rules::normalizedOrigin(QString::fromUtf8(row.typed));
    // For refused rows, only the absence of a value is checked.
    if (row.normalized == nullptr) {
      EXPECT_FALSE(normalized.has_value());
    } else {
      // ASSERT keeps *normalized from being read out of an empty optional. A failure here ends the
      // whole test, not just this row.
      ASSERT_TRUE(normalized.has_value());
      EXPECT_EQ(*normalized, QString::fromUtf8(row.normalized));
    }
  }
}

// Accepted only with https, the exact lowercase host, an explicit port of 443 or none, and a
// non-empty path after /api/. A query is fine. User info, a fragment, a double quote, a backslash
// or a line break are refused, as is a subdomain. The two long rows bracket the length limit: 22
// prefix characters plus 2022 gives 2044, which is accepted, while 22 plus 2028 gives 2050, which
// is refused.
TEST(SettingsRules, WebhookPreCheck) {
  const struct {
    QString address;
    bool accepted;
  } rows[] = {
      {QStringLiteral("https://trmnl.com/api/custom_plugins/abc"), true},
      {QStringLiteral("https://trmnl.com/api/x?token=1"), true},
      {QStringLiteral("https://trmnl.com:443/api/x"), true},
      {QStringLiteral("https://trmnl.com/api/"), false},
      {QStringLiteral("https://trmnl.com/api"), false},
      {QStringLiteral("https://trmnl.com:8443/api/x"), false},
      {QStringLiteral("https://usetrmnl.trmnl.com/api/x"), false},
      {QStringLiteral("https://TRMNL.com/api/x"), false},
      {QStringLiteral("HTTPS://trmnl.com/api/x"), false},
      {QStringLiteral("http://trmnl.com/api/x"), false},
      {QStringLiteral("https://user@trmnl.com/api/x"), false},
      {QStringLiteral("https://trmnl.com/api/x#frag"), false},
      {QStringLiteral("https://trmnl.com/api/x\"y"), false},
      {QStringLiteral("https://trmnl.com/api/x\\y"), false},
      {QStringLiteral("https://trmnl.com/api/x\ny"), false},
      {QStringLiteral("https://trmnl.com/api/") + QString(2043 - 21, u'a'), true},
      {QStringLiteral("https://trmnl.com/api/") + QString(2049 - 21, u'a'), false},
  };
  // Only the first 60 characters go into the trace, so the two-thousand-character rows do not
  // flood the failure output.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address.left(60).toStdString());
    EXPECT_EQ(settings_rules::webhookAcceptable(row.address), row.accepted);
  }
}

// Keys may use letters, digits and ._~+/=-, up to 1024 characters. A space, a quote, an
// apostrophe, a non-ASCII letter, a tab or an empty string is refused. trimmed strips spaces,
// tabs, CR and LF from both ends. clampedPages keeps the count within 1..4: 0 and -3 become 1, and
// 9 becomes 4.
TEST(SettingsRules, DeliveryKeyAndPages) {
  EXPECT_TRUE(settings_rules::keyAcceptable(QStringLiteral("aZ09._~+/=-")));
  EXPECT_TRUE(settings_rules::keyAcceptable(QString(1024, u'k')));
  EXPECT_FALSE(settings_rules::keyAcceptable(QString(1025, u'k')));
  // The streamed text names which bad key was accepted when this loop fails.
  for (const QString& bad : {QStringLiteral("two words"), QStringLiteral("quo\"te"), QStringLiteral("it's"),
                             QStringLiteral("cl\u00e9"), QStringLiteral("tab\there"), QString()})
    EXPECT_FALSE(settings_rules::keyAcceptable(bad)) << bad.toStdString();
  // The example mixes every whitespace kind on both sides, so the test shows that none of them
  // survive.
  EXPECT_EQ(settings_rules::trimmed(QStringLiteral(" \t\nkey\r\n ")), QStringLiteral("key"));
  // Zero and negative counts both raise to the minimum of one page.
  EXPECT_EQ(settings_rules::clampedPages(0), 1);
  EXPECT_EQ(settings_rules::clampedPages(-3), 1);
  EXPECT_EQ(settings_rules::clampedPages(2), 2);
  EXPECT_EQ(settings_rules::clampedPages(9), 4);
}

// parsePrinters takes the word after a lowercase "printer" at the start of a line, allowing extra
// spaces. A bare "printer", a capitalised "Printer", an indented line or an lpstat error yields
// nothing. Order and duplicates are kept, so Home appears twice.
TEST(SettingsRules, PrinterListAndPageTitles) {
  EXPECT_EQ(parsePrinters(QStringLiteral("printer Office_Laser is idle.  enabled since Mon\n"
                                         "printer   Home disabled since Tue -\n"
                                         "printer\n"
                                         "Printer Upper is idle.\n"
                                         "\tnow printing\n\n"
                                         "lpstat: No destinations added.\n"
                                         "printer Home is idle.\n")),
            (QStringList{QStringLiteral("Office_Laser"), QStringLiteral("Home"), QStringLiteral("Home")}));
  // A count of one gets its own wording; any other count reads "Up to N pages".
  EXPECT_EQ(settings_view::pagesTitle(1), QStringLiteral("Front page only"));
  EXPECT_EQ(settings_view::pagesTitle(3), QStringLiteral("Up to 3 pages"));
}

// ---- The delegate against the keyring and a settings file ---------------------------------------

class SettingsFlowTest : public ::testing::Test {
 protected:
  // Every test gets a fresh keyring, settings file, recording desktop and delegate, so item counts
  // and stored keys reflect only that test.
  void SetUp() override {
    // The keyring is emptied first, so item_count and Vault reads start at zero.
    test::empty_keyring();
    // The autostart entry is removed, so LoginItem::isEnabled starts false for each test.
    LoginItem::disable();
    test::qt_app();
    // The settings file sits in the per-test temporary folder, and stored() reads back exactly
    // what the delegate wrote.
    settings_file = dir / "QuilloBar.ini";
    // The recording desktop stores each confirmation question and each opened URL, and returns its
    // answer field to the delegate.
    desktop = std::make_shared<test::RecordingDesktop>();
    // No companion in this prefix: the check run that ends a save fails at once, offline.
    delegate = test::make_delegate(settings_file, desktop, QString::fromStdString(dir.path()));
    // The delegate's secrets go through the keyring, so Vault reads and keyring() counts see what
    // a save stored.
    delegate->secrets = keyringSecretStore();
    // Each status the form shows is recorded once, with consecutive repeats skipped. Tests can
    // then compare the sequence of messages even though changed fires for every field set.
    QObject::connect(&delegate->form, &SettingsModel::changed, [this] {
      if (statuses.isEmpty() || statuses.back() != delegate->form.status) statuses.append(delegate->form.status);
    });
  }

  // Waits for a check run that a test started but did not wait for, so no run is still going when
  // the delegate is destroyed.
  void TearDown() override {
    if (delegate) test::wait_for_run(*delegate);
  }

  // A form that saves: printing to Office_Laser with a new key.
  void fill(const QString& key = QStringLiteral("key-123")) {
    // fill sets origin, destination, printer and key but leaves webhook, pages, automatic and
    // other fields as they were. Callers reset those themselves where it matters.
    SettingsModel& f = delegate->form;
    f.set(&SettingsModel::origin, QStringLiteral("https://quillo.news"));
    f.set(&SettingsModel::destination, DeliveryDestination::printer);
    f.set(&SettingsModel::printer, QStringLiteral("Office_Laser"));
    f.set(&SettingsModel::key, key);
  }

  // A fresh QSettings opens on each call. Tests that write through it do so inside braces, because
  // QSettings writes its changes to the file when it is destroyed, before the delegate reads them.
  QSettings stored() const { return QSettings(QString::fromStdString(settings_file), QSettings::IniFormat); }

  // Saves and lets the check run that follows a save finish.
  void save() {
    // Calls saveSettings and then waits for any check run, so statuses already include that run's
    // messages when save() returns.
    delegate->saveSettings();
    test::wait_for_run(*delegate);
  }

  // A per-test folder that holds the settings file and serves as the install prefix and HOME for
  // the tests that need one.
  test::TempDir dir;
  std::string settings_file;
  std::shared_ptr<test::RecordingDesktop> desktop;
  // Owned here so that TearDown can wait on it, and so that a test may replace it with a delegate
  // built differently.
  std::unique_ptr<AppDelegate> delegate;
  // Filled by the changed-signal connection made in SetUp. Tests clear it before the step they
  // want to observe.
  QStringList statuses;
};

// Each row spoils a form that would otherwise save. The refusal must name the first problem in the
// order origin, printer, webhook, key presence, key shape. For example, "no printer, bad key"
// reports the printer, which shows that printers are checked before keys.
TEST_F(SettingsFlowTest, EachRefusalNamesTheFirstProblemAndStoresNothing) {
  const struct {
    const char* name;
    std::function<void(SettingsModel&)> change;
    QString message;
  } rows[] = {
      {"origin with a path, and no printer", [](SettingsModel& f) {
         f.set(&SettingsModel::origin, QStringLiteral("https://quillo.news/api"));
         f.set(&SettingsModel::printer, QString());
       }, QStringLiteral("Use an HTTPS service address without a path or key")},
      {"origin ending in a line break", [](SettingsModel& f) {
         f.set(&SettingsModel::origin, QStringLiteral("https://quillo.news\n"));
       }, QStringLiteral("Use an HTTPS service address without a path or key")},
      {"no printer, bad key", [](SettingsModel& f) {
         f.set(&SettingsModel::printer, QString());
         f.set(&SettingsModel::key, QStringLiteral("bad key"));
       }, QStringLiteral("Choose a printer, or deliver to e-ink")},
      {"display without a webhook", [](SettingsModel& f) {
         f.set(&SettingsModel::destination, DeliveryDestination::display);
       }, QStringLiteral("Paste a valid HTTPS TRMNL image webhook")},
      {"both with a webhook on a subdomain", [](SettingsModel& f) {
         f.set(&SettingsModel::destination, DeliveryDestination::both);
         f.set(&SettingsModel::webhook, QStringLiteral("https://eu.trmnl.com/api/x"));
       }, QStringLiteral("Paste a valid HTTPS TRMNL image webhook")},
      {"no key typed and none unlocked", [](SettingsModel& f) { f.set(&SettingsModel::key, QStringLiteral(" \n")); },
       QStringLiteral("Add or unlock your delivery key")},
      {"key with a quote", [](SettingsModel& f) { f.set(&SettingsModel::key, QStringLiteral("abc\"def")); },
       QStringLiteral("Use the delivery key without spaces or quotes")},
      {"key too long", [](SettingsModel& f) { f.set(&SettingsModel::key, QString(1025, u'a')); },
       QStringLiteral("Use the delivery key without spaces or quotes")},
  };
  // The same delegate serves every row, so each row rebuilds the form before applying its change.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // fill resets the destination to printer and the key. The webhook is cleared next, because an
    // earlier row may have set one.
    fill();
    delegate->form.set(&SettingsModel::webhook, QString());
    row.change(delegate->form);
    // The key is captured after the row's change, so a row that sets its own key checks that exact
    // text.
    const QString typedKey = delegate->form.key;
    // A refused save starts no run and writes nothing, so save() returns as soon as saveSettings
    // does.
    save();
    EXPECT_EQ(delegate->status, row.message);
    EXPECT_EQ(delegate->form.status, row.message);
    EXPECT_EQ(delegate->form.key, typedKey) << "the typing is kept";
    // No confirmation was asked, the settings file is empty, and the keyring holds no token. A
    // refusal happens before any of these steps.
    EXPECT_TRUE(desktop->questions.empty());
    EXPECT_TRUE(stored().allKeys().isEmpty());
    EXPECT_EQ(keyring().item_count("print-token"), 0);
  }
}

TEST_F(SettingsFlowTest, ASaveStoresSecretsInTheKeyringOnlyAndEndsWithOneCheck) {
  // The padded key is stored trimmed, as "key-123/=": the spaces and the line break are dropped,
  // while "/" and "=" are kept as valid key characters.
  fill(QStringLiteral("  key-123/=\n"));
  delegate->form.set(&SettingsModel::origin, QStringLiteral(" https://quillo.news/ "));
  // While only printing, the webhook is not validated, but its surrounding spaces are still
  // trimmed before it goes to the keyring.
  delegate->form.set(&SettingsModel::webhook, QStringLiteral(" not a webhook at all "));  // printer only: kept as typed
  // Nine pages are stored as 4, the clamp's maximum.
  delegate->form.set(&SettingsModel::maxPages, 9);
  // replacingKey lets the typed key overwrite whatever token the keyring held.
  delegate->form.set(&SettingsModel::replacingKey, true);
  // saveSettings is called without waiting, so the keyring and file checks below see the state
  // right after the save, before the check run ends.
  delegate->saveSettings();

  EXPECT_EQ(Vault::read("print-token", false), "key-123/=");
  EXPECT_EQ(Vault::read("eink-webhook", false), "not a webhook at all");
  // The saved key becomes the unlocked token at once. keyOrigin records the normalised origin the
  // key was stored for, without the trailing slash.
  EXPECT_EQ(delegate->unlockedToken, QStringLiteral("key-123/="));
  EXPECT_EQ(delegate->keyOrigin, QStringLiteral("https://quillo.news"));

  QSettings s = stored();
  EXPECT_EQ(s.value("origin").toString(), "https://quillo.news");
  EXPECT_EQ(s.value("destination").toString(), "printer");
  // A display model is written even though only printing is chosen.
  EXPECT_EQ(s.value("displayModel").toString(), "og");
  EXPECT_EQ(s.value("printer").toString(), "Office_Laser");
  EXPECT_EQ(s.value("maxPages").toInt(), 4);
  EXPECT_FALSE(s.value("automatic").toBool());
  // authorizedBuild is written because a key was stored. Compare the test below, where no key is
  // stored and the value is absent.
  EXPECT_EQ(s.value("authorizedBuild").toString(), "test-build");
  // The raw file is searched, so neither secret reaches the INI file under any key name.
  const std::string file = test::read_file(settings_file);
  EXPECT_EQ(file.find("key-123"), std::string::npos);
  EXPECT_EQ(file.find("webhook at all"), std::string::npos);

  // After a successful save, the form drops the typed secrets and shows both as saved in the
  // keyring. Replace and unlock modes end.
  const SettingsModel& f = delegate->form;
  EXPECT_TRUE(f.key.isEmpty());
  EXPECT_TRUE(f.webhook.isEmpty());
  EXPECT_TRUE(f.keySaved);
  EXPECT_TRUE(f.webhookSaved);
  EXPECT_FALSE(f.replacingKey);
  EXPECT_FALSE(f.needsUnlock);
  EXPECT_EQ(f.origin, QStringLiteral(" https://quillo.news/ ")) << "the field keeps the text as typed";

  // "Saved" is shown, then the check run starts at once (and fails here: no companion).
  EXPECT_TRUE(test::wait_for_run(*delegate));
  ASSERT_GE(statuses.size(), 3);
  EXPECT_EQ(statuses[statuses.size() - 3], QStringLiteral("Saved · automatic delivery off"));
  EXPECT_EQ(statuses[statuses.size() - 2], QStringLiteral("Checking for a new issue…"));
  // Automatic delivery stays off, so no confirmation is asked.
  EXPECT_TRUE(desktop->questions.empty());

  // Saving again with nothing changed asks the service nothing.
  statuses.clear();
  delegate->saveSettings();
  // busy stays false: saving unchanged settings starts no check run, and only the Saved status is
  // shown.
  EXPECT_FALSE(delegate->busy);
  EXPECT_EQ(statuses, QStringList{QStringLiteral("Saved · automatic delivery off")});
}

TEST_F(SettingsFlowTest, AnUnlockedKeyNeedsNoTypingAndAnEmptyPrinterKeepsTheStoredOne) {
  {
    // The braces destroy the QSettings, so "Old_Printer" is in the file before the delegate reads
    // it.
    QSettings s = stored();
    s.setValue("printer", "Old_Printer");
  }
  // A token unlocked for this same origin lets the form save with no key typed. The unlocked
  // webhook satisfies the display destination.
  delegate->unlockedToken = QStringLiteral("unlocked");
  delegate->keyOrigin = QStringLiteral("https://quillo.news");
  delegate->unlockedWebhook = webhookUrl;
  fill(QString());
  delegate->form.set(&SettingsModel::destination, DeliveryDestination::display);
  // An empty printer is allowed when delivering only to the display; the stored printer is kept
  // rather than cleared.
  delegate->form.set(&SettingsModel::printer, QString());
  // Zero pages are stored as 1.
  delegate->form.set(&SettingsModel::maxPages, 0);
  save();
  EXPECT_TRUE(statuses.contains(QStringLiteral("Saved · automatic delivery off")));
  QSettings s = stored();
  EXPECT_EQ(s.value("printer").toString(), "Old_Printer");
  EXPECT_EQ(s.value("destination").toString(), "display");
  EXPECT_EQ(s.value("maxPages").toInt(), 1);
  EXPECT_FALSE(s.contains("authorizedBuild")) << "no key was stored";
  // Nothing new went into the keyring, so no token item exists and no build was marked authorized.
  EXPECT_EQ(keyring().item_count("print-token"), 0);
}

TEST_F(SettingsFlowTest, ConfirmationBeforeAutomaticDeliveryChanges) {
  fill();
  // Turning automatic delivery on is the change that triggers the confirmation.
  delegate->form.set(&SettingsModel::automatic, true);
  save();
  ASSERT_EQ(desktop->questions.size(), 1u) << "turning automatic delivery on asks first";
  const auto& asked = desktop->questions[0];
  EXPECT_EQ(asked.message, QStringLiteral("Deliver new issues automatically?"));
  // The destination word in the text comes from the form: "printer" here, "both" below.
  EXPECT_EQ(asked.informativeText, QStringLiteral("Every new issue will go to printer while this computer is awake.\n\n"
                                                  "Nothing is delivered now; only future issues are."));
  EXPECT_EQ(asked.accept, QStringLiteral("Turn On"));
  EXPECT_EQ(asked.cancel, QStringLiteral("Cancel"));
  // The desktop's default answer accepts, so the save goes through and automatic is stored as
  // true.
  EXPECT_TRUE(stored().value("automatic").toBool());

  // Saving again with the same settings asks nothing; only changes to delivery ask again.
  save();  // nothing changed
  EXPECT_EQ(desktop->questions.size(), 1u);

  // The display model matters only when the display is a destination, so changing it while only
  // printing asks nothing.
  delegate->form.set(&SettingsModel::display, DisplayModel::x);  // not used when only printing
  save();
  EXPECT_EQ(desktop->questions.size(), 1u);

  delegate->form.set(&SettingsModel::maxPages, 2);
  save();
  EXPECT_EQ(desktop->questions.size(), 2u) << "a new page limit asks again";

  // Replacing the key while automatic delivery is on does not ask "Turn On" again.
  delegate->form.set(&SettingsModel::replacingKey, true);
  delegate->form.set(&SettingsModel::key, QStringLiteral("another-key"));
  save();
  EXPECT_EQ(desktop->questions.size(), 2u) << "a new key alone does not ask again";
  EXPECT_EQ(keyring().lookup("print-token").out, "another-key");
  EXPECT_TRUE(statuses.contains(QStringLiteral("Saved · automatic delivery on")));

  // Adding the display as a destination asks again. The text gains a sentence about uploading the
  // front-page image.
  delegate->form.set(&SettingsModel::destination, DeliveryDestination::both);
  delegate->form.set(&SettingsModel::webhook, webhookUrl);
  save();
  ASSERT_EQ(desktop->questions.size(), 3u);
  EXPECT_EQ(desktop->questions[2].informativeText,
            QStringLiteral("Every new issue will go to both while this computer is awake.\n\n"
                           "The front-page image, including anything private, is uploaded to TRMNL\u2019s cloud.\n\n"
                           "Nothing is delivered now; only future issues are."));
}

TEST_F(SettingsFlowTest, CancelStoresNothingAndLeavesTheStatus) {
  fill();
  // A webhook is typed but, with printer-only delivery, it is only stored if the user accepts.
  delegate->form.set(&SettingsModel::webhook, webhookUrl);
  delegate->form.set(&SettingsModel::automatic, true);
  // A known status is set first, to show that a cancelled save leaves the status untouched.
  delegate->status = QStringLiteral("Before");
  // The desktop answers Cancel.
  desktop->answer = false;
  save();
  EXPECT_EQ(desktop->questions.size(), 1u);
  EXPECT_EQ(delegate->status, QStringLiteral("Before"));
  // Nothing reaches the file or the keyring, so the question comes before any write.
  EXPECT_TRUE(stored().allKeys().isEmpty());
  EXPECT_EQ(keyring().item_count("print-token"), 0);
  EXPECT_EQ(keyring().item_count("eink-webhook"), 0);
  EXPECT_FALSE(delegate->unlockedToken.has_value());
  // The typed key stays in the form, so the user can save again without retyping.
  EXPECT_EQ(delegate->form.key, QStringLiteral("key-123"));
}

TEST_F(SettingsFlowTest, PreviewModeAndABusyRunStoreNothing) {
  fill();
  // While a run is busy, saveSettings returns at once and keeps the run's status.
  delegate->busy = true;
  delegate->status = QStringLiteral("Delivering your newspaper…");
  delegate->saveSettings();
  EXPECT_EQ(delegate->status, QStringLiteral("Delivering your newspaper…"));
  // busy is reset so the second call reaches the preview check.
  delegate->busy = false;

  // In preview mode, a save only reports that nothing was saved; no file or keyring write happens.
  delegate->previewMode = true;
  delegate->saveSettings();
  EXPECT_EQ(delegate->status, QStringLiteral("Preview only. No settings saved and no device contacted."));
  EXPECT_TRUE(stored().allKeys().isEmpty());
  EXPECT_EQ(keyring().item_count("print-token"), 0);
}

TEST_F(SettingsFlowTest, ALockedKeyringStopsTheSaveBeforeThePlainSettings) {
  fill();
  // Locking the keyring makes the secret write fail. The settings file must stay empty, which
  // shows that secrets are written before plain settings.
  keyring().lock();
  save();
  // Unlocked straight away, so the keyring is usable again for the checks and for TearDown.
  keyring().unlock();
  // The message is "Could not save: " followed by the keyring's own error.
  EXPECT_EQ(delegate->status, QStringLiteral("Could not save: Cannot create an item in a locked collection"));
  EXPECT_TRUE(stored().allKeys().isEmpty());
  EXPECT_FALSE(delegate->unlockedToken.has_value());
  EXPECT_EQ(delegate->form.key, QStringLiteral("key-123"));
}

TEST_F(SettingsFlowTest, OpenAtLoginWritesAndRemovesTheAutostartEntry) {
  fill();
  delegate->form.set(&SettingsModel::launchAtLogin, true);
  save();
  // entryPath is read after the save, so it names the entry the save just wrote.
  const std::string entry = LoginItem::entryPath().string();
  ASSERT_TRUE(LoginItem::isEnabled());
  // The Exec line points at bin/QuilloBar under the prefix that make_delegate was given, which
  // here is the temp folder.
  EXPECT_NE(test::read_file(entry).find("Exec=" + dir.path() + "/bin/QuilloBar\n"), std::string::npos);

  delegate->form.set(&SettingsModel::launchAtLogin, false);
  save();
  // Turning the option off deletes the entry file itself.
  EXPECT_FALSE(std::filesystem::exists(entry));

  // A folder that cannot be made: the message follows the prefix and the settings stay written.
  std::filesystem::remove_all(LoginItem::entryPath().parent_path());
  test::write_file(LoginItem::entryPath().parent_path().string(), "not a folder");
  delegate->form.set(&SettingsModel::launchAtLogin, true);
  // The page count is changed so that the save has plain settings to write as well.
  delegate->form.set(&SettingsModel::maxPages, 2);
  save();
  // The blocking file is removed before the checks, so it cannot outlast this test.
  std::filesystem::remove(LoginItem::entryPath().parent_path());
  EXPECT_TRUE(delegate->status.startsWith(QStringLiteral("Could not save: "))) << delegate->status.toStdString();
  // The page count was written even though the autostart step failed, so plain settings are saved
  // before the login item.
  EXPECT_EQ(stored().value("maxPages").toInt(), 2);
}

TEST(LoginItemEntry, QuotesTheExecutableAndHonoursHidden) {
  // A plain path goes onto the Exec line unquoted.
  EXPECT_NE(LoginItem::entryText("/opt/quillo/bin/QuilloBar").find("\nExec=/opt/quillo/bin/QuilloBar\n"),
            std::string::npos);
  // A path with a space, "%", "$" and a quote is quoted. "%" doubles to "%%", while "$" and the
  // quote are escaped with a doubled backslash in the file text, giving Exec="/home/a
  // b/100%%/\\$x\\\"y/QuilloBar".
  EXPECT_NE(LoginItem::entryText("/home/a b/100%/$x\"y/QuilloBar").find("\nExec=\"/home/a b/100%%/\\\\$x\\\\\"y/QuilloBar\"\n"),
            std::string::npos);
  EXPECT_TRUE(LoginItem::entryActive(LoginItem::entryText("/usr/bin/QuilloBar")));
  EXPECT_NE(LoginItem::entryText("/usr/bin/QuilloBar").find("\nIcon=quillo\n"), std::string::npos);
  EXPECT_FALSE(LoginItem::entryActive("[Desktop Entry]\nName=Quillo\nHidden=true\n"));
  EXPECT_TRUE(LoginItem::entryActive("[Desktop Entry]\nName=Quillo\n[Other]\nHidden=true\n"));
}

// ---- Authorization -----------------------------------------------------------------------------

class AuthorizeTest : public SettingsFlowTest {
 protected:
  // Runs the authorization and waits until its results have been applied.
  void authorize() {
    // The status reads "Waiting for your keyring…" while the keyring read is outstanding. The loop
    // polls every 10 ms, for at most 3000 tries or about 30 s, and processes events so the result
    // can be applied on this thread.
    delegate->authorizeKey();
    for (int i = 0; i < 3000 && delegate->status == QStringLiteral("Waiting for your keyring…"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      QCoreApplication::processEvents();
    }
    // Then waits for the check run that a successful authorization starts.
    test::wait_for_run(*delegate);
  }
};

TEST_F(AuthorizeTest, AnApprovedKeyAuthorizesThisBuildAndChecksOnce) {
  // Only a token is stored, no webhook.
  ASSERT_TRUE(Vault::save("vault-key", "print-token").has_value());
  // needsUnlock and webhookSaved start true, so the test can see authorization set them to match
  // the keyring.
  delegate->form.set(&SettingsModel::needsUnlock, true);
  delegate->form.set(&SettingsModel::webhookSaved, true);
  statuses.clear();
  authorize();
  // The first three statuses show the order: wait, authorized, then one check run.
  EXPECT_EQ(statuses.mid(0, 3), (QStringList{QStringLiteral("Waiting for your keyring…"),
                                             QStringLiteral("Connection authorized"),
                                             QStringLiteral("Checking for a new issue…")}));
  EXPECT_EQ(delegate->unlockedToken, QStringLiteral("vault-key"));
  // No webhook was in the keyring, so none is unlocked and webhookSaved turns false.
  EXPECT_FALSE(delegate->unlockedWebhook.has_value());
  EXPECT_EQ(delegate->keyOrigin, delegate->origin());
  // This build is marked authorized once the token is read.
  EXPECT_EQ(stored().value("authorizedBuild").toString(), "test-build");
  EXPECT_TRUE(delegate->form.keySaved);
  EXPECT_FALSE(delegate->form.needsUnlock);
  EXPECT_FALSE(delegate->form.webhookSaved);
}

TEST_F(AuthorizeTest, NoKeyAsksForOneAndStartsNothing) {
  {
    QSettings s = stored();
    // An older authorized build is stored, to check that a failed authorization leaves it as it
    // was.
    s.setValue("authorizedBuild", "older-build");
  }
  // Only the webhook is in the keyring, so authorization finds no token.
  ASSERT_TRUE(Vault::save(webhookUrl.toStdString(), "eink-webhook").has_value());
  delegate->form.set(&SettingsModel::keySaved, true);
  delegate->form.set(&SettingsModel::needsUnlock, true);
  statuses.clear();
  authorize();
  // The exact list shows that no check run follows when the key is missing.
  EXPECT_EQ(statuses, (QStringList{QStringLiteral("Waiting for your keyring…"),
                                   QStringLiteral("Add your delivery key")}));
  EXPECT_FALSE(delegate->unlockedToken.has_value());
  // The webhook is still unlocked, and the form's saved flags follow what the keyring held: no
  // key, one webhook.
  EXPECT_EQ(delegate->unlockedWebhook, webhookUrl);
  EXPECT_EQ(stored().value("authorizedBuild").toString(), "older-build");
  EXPECT_FALSE(delegate->form.keySaved);
  EXPECT_TRUE(delegate->form.webhookSaved);
}

TEST_F(AuthorizeTest, PreviewModeAndABusyRunChangeNothing) {
  ASSERT_TRUE(Vault::save("vault-key", "print-token").has_value());
  // Neither the busy call nor the preview call reads the keyring. The status stays at the
  // delegate's starting message, and no token is unlocked.
  delegate->busy = true;
  delegate->authorizeKey();
  delegate->busy = false;
  delegate->previewMode = true;
  delegate->authorizeKey();
  // Events are processed so that anything the calls queued would have run before the checks.
  test::process_events();
  EXPECT_EQ(delegate->status, QStringLiteral("Connect your newspaper in Settings"));
  EXPECT_FALSE(delegate->unlockedToken.has_value());
}

// ---- The window --------------------------------------------------------------------------------

class SettingsWindowTest : public SettingsFlowTest {
 protected:
  template <class T>
  T* find(const char* name) const {
    // Widgets are looked up by object name anywhere inside the settings window.
    return delegate->settings->findChild<T*>(QString::fromLatin1(name));
  }
  // isVisibleTo checks visibility relative to the window, so it works under offscreen Qt. A
  // missing widget counts as hidden.
  bool shown(QWidget* widget) const { return widget != nullptr && widget->isVisibleTo(delegate->settings.get()); }
};

TEST_F(SettingsWindowTest, OpensOnceAndKeepsUnsavedTyping) {
  // CUPS_SERVER points at a socket no daemon listens on, so the printer listing fails quickly.
  qputenv("CUPS_SERVER", (dir / "no-cupsd.sock").c_str());
  delegate->showSettings();
  QWidget* window = delegate->settings.get();
  ASSERT_NE(window, nullptr);
  // 480 × 640, or as tall as the test screen leaves room for below a title bar.
  const QRect area = window->screen()->availableGeometry();
  // The window is 480 wide and 640 tall, unless the screen's available height minus
  // titleBarAllowance is smaller, in which case that is used.
  EXPECT_EQ(window->size(), QSize(480, std::min(640, area.height() - SettingsView::titleBarAllowance)));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillo"));
  EXPECT_TRUE(window->isVisible());
  delegate->form.set(&SettingsModel::key, QStringLiteral("typed"));
  ASSERT_TRUE(test::wait_for_printers(*delegate));
  // A stale list is planted so the test can see that reopening the window reads the printers
  // again.
  delegate->form.set(&SettingsModel::printers, QStringList{QStringLiteral("Stale")});
  window->close();
  delegate->showSettings();
  // Reopening shows the same window object, so unsaved typing in the form survives.
  EXPECT_EQ(delegate->settings.get(), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(delegate->form.key, QStringLiteral("typed"));
  // The printers are read again whenever the window opens.
  ASSERT_TRUE(test::wait_for_printers(*delegate));
  // Unset only after the listing has finished, so the variable does not leak into later tests.
  qunsetenv("CUPS_SERVER");
  EXPECT_TRUE(delegate->form.printers.isEmpty());
  EXPECT_EQ(delegate->form.printersProblem, QStringLiteral("CUPS is not running"));
  // The key field shows the model's text after reopening.
  EXPECT_EQ(find<QLineEdit>("key")->text(), QStringLiteral("typed"));
}

TEST_F(SettingsWindowTest, ListsThePrintQueuesAndLoadsTheStoredSettings) {
  // Needs a real CUPS daemon; the test fixture starts one with a default Office_Laser queue and
  // adds Home to it.
  QUILLO_REQUIRE_CUPSD();
  test::Cupsd cupsd;
  cupsd.add_queue("Home");
  qputenv("CUPS_SERVER", cupsd.socket().c_str());
  {
    QSettings s = stored();
    s.setValue("printer", "Home");
    s.setValue("destination", "both");
    s.setValue("maxPages", 7);
    s.setValue("displayModel", "x");
    s.setValue("automatic", true);
    s.setValue("origin", "https://paper.example");
  }
  delegate->showSettings();
  ASSERT_TRUE(test::wait_for_printers(*delegate));
  qunsetenv("CUPS_SERVER");
  const SettingsModel& f = delegate->form;
  // The two queues are listed in name order.
  EXPECT_EQ(f.printers, (QStringList{QStringLiteral("Home"), QStringLiteral("Office_Laser")}));
  EXPECT_EQ(f.printer, QStringLiteral("Home"));
  EXPECT_EQ(f.destination, DeliveryDestination::both);
  EXPECT_EQ(f.maxPages, 3);
  EXPECT_EQ(f.display, DisplayModel::x);
  EXPECT_TRUE(f.automatic);
  EXPECT_EQ(f.origin, QStringLiteral("https://paper.example"));
  // No authorized build is stored, so the key does not count as saved.
  EXPECT_FALSE(f.keySaved);

  auto* printer = find<QComboBox>("printer");
  // One placeholder item plus the two queues.
  EXPECT_EQ(printer->count(), 3);
  EXPECT_EQ(printer->itemText(0), QStringLiteral("Choose a printer"));
  EXPECT_EQ(printer->currentText(), QStringLiteral("Home"));
  auto* pages = find<QComboBox>("pages");
  EXPECT_EQ(pages->itemText(0), QStringLiteral("Front page only"));
  // Four page choices, from one page up to four.
  EXPECT_EQ(pages->itemText(3), QStringLiteral("Up to 4 pages"));
  EXPECT_EQ(pages->currentText(), QStringLiteral("Up to 3 pages"));
  EXPECT_EQ(find<QComboBox>("display")->currentText(), QStringLiteral("TRMNL X \u00b7 1872 \u00d7 1404"));
}

TEST_F(SettingsWindowTest, PrintersShowTheirDescriptionsAndTheDefaultIsChosen) {
  QUILLO_REQUIRE_CUPSD();
  test::Cupsd cupsd;  // Office_Laser, the default
  cupsd.add_queue("Home");
  // lpadmin -D gives Home a description.
  ASSERT_EQ(test::run_process({"/usr/sbin/lpadmin", "-p", "Home", "-D", "Living room inkjet"},
                              test::with_env({{"CUPS_SERVER", cupsd.socket()}}))
                .status,
            0);
  qputenv("CUPS_SERVER", cupsd.socket().c_str());
  delegate->showSettings();  // no printer stored yet
  ASSERT_TRUE(test::wait_for_printers(*delegate));
  qunsetenv("CUPS_SERVER");
  EXPECT_EQ(delegate->form.printers, (QStringList{QStringLiteral("Home"), QStringLiteral("Office_Laser")}));
  // With no printer stored, the CUPS default is selected.
  EXPECT_EQ(delegate->form.printer, QStringLiteral("Office_Laser")) << "the CUPS default is preselected";
  auto* printer = find<QComboBox>("printer");
  ASSERT_EQ(printer->count(), 3);
  // The combo shows the description as text but keeps the queue name as item data. The default
  // queue is marked "(default)" instead.
  EXPECT_EQ(printer->itemText(1), QStringLiteral("Living room inkjet"));
  EXPECT_EQ(printer->itemData(1).toString(), QStringLiteral("Home"));
  EXPECT_EQ(printer->itemText(2), QStringLiteral("Office_Laser (default)"));
  EXPECT_EQ(printer->currentIndex(), 2);

  // A stored printer that is gone is not replaced by the default behind the user's back.
  {
    QSettings s = stored();
    s.setValue("printer", "Gone_Printer");
  }
  // A second delegate reads the stored "Gone_Printer", which no queue matches. It leaves the
  // choice empty instead of falling back to the default.
  auto second = test::make_delegate(settings_file, desktop, QString::fromStdString(dir.path()));
  qputenv("CUPS_SERVER", cupsd.socket().c_str());
  second->showSettings();
  ASSERT_TRUE(test::wait_for_printers(*second));
  qunsetenv("CUPS_SERVER");
  EXPECT_EQ(second->form.printer, QString());
}

TEST_F(SettingsWindowTest, ASpoolerThatCannotBeAskedIsNamed) {
  qputenv("CUPS_SERVER", (dir / "no-cupsd.sock").c_str());
  delegate->showSettings();
  ASSERT_TRUE(test::wait_for_printers(*delegate));
  qunsetenv("CUPS_SERVER");
  EXPECT_TRUE(delegate->form.printers.isEmpty());
  EXPECT_EQ(delegate->form.printersProblem, QStringLiteral("CUPS is not running"));
  auto* printer = find<QComboBox>("printer");
  // With no queues, the combo holds a single item that carries the problem text.
  ASSERT_EQ(printer->count(), 1);
  EXPECT_EQ(printer->itemText(0), QStringLiteral("CUPS is not running"));
}

TEST_F(SettingsWindowTest, ReplaceCanBeCancelledAndARefusedFieldIsMarkedUntilFixed) {
  {
    QSettings s = stored();
    // With this build authorized and a token unlocked, the key section shows Replace instead of
    // the entry field.
    s.setValue("authorizedBuild", "test-build");
  }
  delegate->unlockedToken = QStringLiteral("saved-key");
  delegate->showSettings();
  find<QPushButton>("replace")->click();
  EXPECT_TRUE(shown(find<QLineEdit>("key")));
  ASSERT_TRUE(shown(find<QPushButton>("cancelReplace")));
  // textEdited is emitted by hand because setText would not emit it. This stands in for the user
  // typing.
  emit find<QLineEdit>("key")->textEdited(QStringLiteral("half typed"));
  find<QPushButton>("cancelReplace")->click();
  EXPECT_FALSE(delegate->form.replacingKey);
  EXPECT_TRUE(delegate->form.key.isEmpty()) << "what was typed over the saved key is dropped";
  EXPECT_TRUE(shown(find<QPushButton>("replace")));
  EXPECT_FALSE(shown(find<QLineEdit>("key")));

  // A refused service address marks its field; fixing it clears the mark and the message.
  find<QToolButton>("advanced")->click();
  auto* origin = find<QLineEdit>("origin");
  auto* status = find<QLabel>("status");
  delegate->form.set(&SettingsModel::origin, QStringLiteral("https://quillo.news/api"));
  delegate->form.set(&SettingsModel::printer, QStringLiteral("Office_Laser"));
  delegate->saveSettings();
  EXPECT_EQ(delegate->status, QStringLiteral("Use an HTTPS service address without a path or key"));
  // The refused field is marked through its "invalid" dynamic property.
  EXPECT_TRUE(origin->property("invalid").toBool());
  EXPECT_EQ(status->text(), delegate->status);
  EXPECT_EQ(find<QLabel>("connection")->text(), QStringLiteral("Connected to your paper"));
  // A failed run changes the connection line. The status is then set back to the refusal message,
  // so the later edits can be seen to clear it.
  delegate->report(failing(QStringLiteral("Check failed: Quillo request failed: curl: (22) The requested URL returned error: 500")));
  EXPECT_EQ(find<QLabel>("connection")->text(), QStringLiteral("Last run failed"));
  delegate->status = QStringLiteral("Use an HTTPS service address without a path or key");
  // refreshMenu pushes the restored status back into the window.
  delegate->refreshMenu();
  emit origin->textEdited(QStringLiteral("https://quillo.news/ap"));
  EXPECT_TRUE(origin->property("invalid").toBool()) << "still wrong";
  // Only a valid origin clears both the mark and the status text.
  emit origin->textEdited(QStringLiteral("https://quillo.news"));
  EXPECT_FALSE(origin->property("invalid").toBool());
  EXPECT_TRUE(status->text().isEmpty()) << status->text().toStdString();
}

// Runs the answer the card's button gives (through the real companion) to its end.
bool answerHold(AppDelegate& delegate, QPushButton* button) {
  // settled quits the loop. The connection is made before the click, so a settle during the loop
  // is not missed.
  bool done = false;
  QEventLoop loop;
  QObject::connect(&delegate, &AppDelegate::settled, &loop, [&] {
    done = true;
    loop.quit();
  });
  // After 30 s the loop quits anyway, and done stays false.
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  button->click();
  // If the click started nothing, for example because the question was cancelled, the function
  // returns without entering the loop.
  if (!delegate.busy) return false;  // no question answered, or nothing held
  loop.exec();
  return done;
}

TEST_F(SettingsWindowTest, AHeldPrintNamesItsIssueAndTakesBothAnswers) {
  // The print marker sits under HOME, which this test points at the temp folder. The old value is
  // kept so it can be restored at the end.
  const QString marker = QString::fromStdString(dir / ".config/quillo/pending-print.json");
  const QByteArray home = qgetenv("HOME");
  ::setenv("HOME", dir.path().c_str(), 1);
  // bundlePath points at the staged build, so the buttons run the real companion.
  delegate->bundlePath = [] { return test::stage_dir(); };
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir / ".config/quillo")));
  // Writes a marker for the given issue in the "submitting" state on Office_Laser.
  const auto hold = [&](const char* issue) {
    test::write_file(marker.toStdString(),
                     std::string(R"({"issue":")") + issue + R"(","printer":"Office_Laser","state":"submitting"})");
  };
  hold("A1");
  // The card comes from the marker when the window opens, whatever the status says.
  delegate->report(fine(QStringLiteral("Latest issue ready · automatic delivery on")));
  delegate->showSettings();
  QWidget* held = find<QWidget>("held");
  ASSERT_TRUE(shown(held));
  EXPECT_EQ(find<QLabel>("connection")->text(), QStringLiteral("Needs your attention"));
  EXPECT_TRUE(delegate->trayAttention);
  const QString text = find<QLabel>("heldText")->text();
  EXPECT_TRUE(text.contains(QStringLiteral("A1 was sent to Office_Laser at "))) << text.toStdString();
  // The time in the text is the marker file's modification time, shown as a clock time.
  EXPECT_TRUE(text.contains(status_text::clockTime(QFileInfo(marker).lastModified()))) << text.toStdString();
  auto* printed = find<QPushButton>("holdArrived");
  auto* notPrinted = find<QPushButton>("resume");
  EXPECT_EQ(printed->text(), QStringLiteral("It printed"));
  EXPECT_EQ(notPrinted->text(), QStringLiteral("It did not print"));
  // The queue button opens the local CUPS web jobs page.
  find<QPushButton>("heldQueue")->click();
  EXPECT_EQ(desktop->opened.back(), QUrl(QStringLiteral("http://localhost:631/jobs/")));

  desktop->answer = false;  // Cancel keeps the marker
  // A cancelled answer starts nothing, so answerHold returns false and the marker stays.
  EXPECT_FALSE(answerHold(*delegate, printed));
  EXPECT_TRUE(QFileInfo::exists(marker));
  desktop->answer = true;
  ASSERT_TRUE(answerHold(*delegate, printed));
  EXPECT_EQ(desktop->questions.back().message, QStringLiteral("Record A1 as printed?"));
  EXPECT_FALSE(QFileInfo::exists(marker));
  // "It printed" replaces the marker with a printed record named after the issue and clears the
  // attention flag.
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(dir / ".config/quillo/printed/A1.json")));
  EXPECT_FALSE(shown(held));
  EXPECT_FALSE(delegate->trayAttention);
  EXPECT_EQ(delegate->status, QStringLiteral("Recorded A1 as printed · printing goes on with the next issue"));

  hold("A2");
  delegate->showSettings();
  ASSERT_TRUE(shown(held));
  ASSERT_TRUE(answerHold(*delegate, notPrinted));
  EXPECT_EQ(desktop->questions.back().message, QStringLiteral("Resume printing?"));
  EXPECT_TRUE(desktop->questions.back().informativeText.contains(QStringLiteral("A2")));
  EXPECT_FALSE(QFileInfo::exists(marker));
  // "It did not print" removes the marker without writing a printed record.
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir / ".config/quillo/printed/A2.json")));
  // The answer delivers at once, not at the next tick.
  EXPECT_EQ(delegate->status, QStringLiteral("Printing resumed · printing A2 now"));
  qputenv("HOME", home);
}

// Unlocks a webhook and names the companion's connection directory for it: the SHA-256 of
// the normalised address under the state directory of `home`.
QString unlockedDisplayFolder(AppDelegate& delegate, const std::filesystem::path& home) {
  // Setting the unlocked webhook makes the delegate look for upload markers under the hex SHA-256
  // of that address.
  delegate.unlockedWebhook = QStringLiteral("https://trmnl.com/api/custom_plugins/Quillo");
  return QString::fromStdString(home / ".config/quillo/displays/") +
         QString::fromStdString(sha256_hex("https://trmnl.com/api/custom_plugins/Quillo"));
}

TEST_F(SettingsWindowTest, AHeldUploadNamesItsIssueAndTakesBothAnswers) {
  const QByteArray home = qgetenv("HOME");
  ::setenv("HOME", dir.path().c_str(), 1);
  delegate->bundlePath = [] { return test::stage_dir(); };
  const QString folder = unlockedDisplayFolder(*delegate, dir.path());
  ASSERT_TRUE(QDir().mkpath(folder));
  // The digest is 64 hex characters, the length of a SHA-256 hex digest. startedAt is seconds
  // since the epoch, and the card shows it as a clock time.
  const std::string record = R"({"digest":")" + std::string(64, 'b') + R"(","issue":"B7","startedAt":1765800000})";
  test::write_file((folder + "/pending-sync.json").toStdString(), record);
  delegate->showSettings();
  QWidget* held = find<QWidget>("held");
  ASSERT_TRUE(shown(held));
  const QString text = find<QLabel>("heldText")->text();
  EXPECT_TRUE(text.contains(QStringLiteral("front page of B7"))) << text.toStdString();
  EXPECT_TRUE(text.contains(status_text::clockTime(QDateTime::fromSecsSinceEpoch(1765800000)))) << text.toStdString();
  EXPECT_EQ(find<QPushButton>("holdArrived")->text(), QStringLiteral("The screen shows it"));
  EXPECT_EQ(find<QPushButton>("resume")->text(), QStringLiteral("It does not"));
  // Uploads have no print queue, so the queue button is hidden.
  EXPECT_FALSE(shown(find<QPushButton>("heldQueue")));
  ASSERT_TRUE(answerHold(*delegate, find<QPushButton>("holdArrived")));
  EXPECT_FALSE(QFileInfo::exists(folder + "/pending-sync.json"));
  // "The screen shows it" turns the pending marker into last-synced.json in the same folder.
  EXPECT_TRUE(QFileInfo::exists(folder + "/last-synced.json"));
  EXPECT_FALSE(shown(held));

  test::write_file((folder + "/pending-sync.json").toStdString(), record);
  delegate->showSettings();
  ASSERT_TRUE(answerHold(*delegate, find<QPushButton>("resume")));
  EXPECT_EQ(desktop->questions.back().message, QStringLiteral("Resume the display?"));
  EXPECT_FALSE(QFileInfo::exists(folder + "/pending-sync.json"));
  // Resuming removes only the marker, not the connection folder.
  EXPECT_TRUE(QFileInfo::exists(folder));
  qputenv("HOME", home);
}

TEST_F(SettingsWindowTest, AMarkerThatARunStillHoldsIsInProgressNotAHold) {
  const QByteArray home = qgetenv("HOME");
  ::setenv("HOME", dir.path().c_str(), 1);
  const QString folder = unlockedDisplayFolder(*delegate, dir.path());
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString marker = folder + "/pending-sync.json";
  // The contents do not matter here; the lock alone decides between a run in progress and a hold.
  test::write_file(marker.toStdString(), "{}");
  // A sync that is still uploading holds its marker locked.
  const int locked = ::open(QFile::encodeName(marker).constData(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(locked, 0);
  // An exclusive, non-blocking flock held by the test stands for the run that is still uploading.
  ASSERT_EQ(::flock(locked, LOCK_EX | LOCK_NB), 0);
  delegate->showSettings();
  EXPECT_FALSE(shown(find<QWidget>("held")));
  // While the marker is locked, no card is shown and no display hold is recorded.
  EXPECT_FALSE(delegate->displayHold.has_value());
  ::close(locked);
  // Closing the descriptor releases the flock, so the same marker now shows as a hold.
  delegate->showSettings();
  EXPECT_TRUE(shown(find<QWidget>("held")));
  qputenv("HOME", home);
}

TEST_F(SettingsWindowTest, AStoredPrinterThatIsNotListedIsNotChosen) {
  {
    QSettings s = stored();
    s.setValue("printer", "Gone_Printer");
  }
  // Preview mode supplies two sample printers instead of asking CUPS.
  delegate->previewMode = true;  // the two sample printers
  delegate->showSettings();
  EXPECT_EQ(delegate->form.printers,
            (QStringList{QStringLiteral("Brother HL-L2350DW"), QStringLiteral("Office LaserJet")}));
  // The stored name matches neither sample, so no printer is chosen and the combo shows its
  // placeholder.
  EXPECT_EQ(delegate->form.printer, QString());
  EXPECT_EQ(find<QComboBox>("printer")->currentText(), QStringLiteral("Choose a printer"));
}

TEST_F(SettingsWindowTest, KeySectionFollowsTheSavedAndUnlockedKey) {
  // No authorized build, no key: the entry field.
  delegate->showSettings();
  EXPECT_TRUE(shown(find<QLineEdit>("key")));
  EXPECT_FALSE(shown(find<QPushButton>("replace")));
  EXPECT_EQ(find<QLineEdit>("key")->placeholderText(), QStringLiteral("Paste it from your newsroom"));
  // The key field hides what is typed.
  EXPECT_EQ(find<QLineEdit>("key")->echoMode(), QLineEdit::Password);

  // A key authorized by any build, not unlocked here: Unlock… and Replace.
  {
    QSettings s = stored();
    // Any authorized build, even another one, means a key exists somewhere in the keyring.
    s.setValue("authorizedBuild", "another-build");
  }
  // A new delegate is needed so that the window is built from the changed settings.
  auto second = test::make_delegate(settings_file, desktop, QString::fromStdString(dir.path()));
  second->showSettings();
  auto* unlock = second->settings->findChild<QPushButton*>(QStringLiteral("unlock"));
  auto* replace = second->settings->findChild<QPushButton*>(QStringLiteral("replace"));
  EXPECT_TRUE(unlock->isVisibleTo(second->settings.get()));
  EXPECT_EQ(unlock->text(), QStringLiteral("Unlock\u2026"));
  EXPECT_TRUE(replace->isVisibleTo(second->settings.get()));
  EXPECT_FALSE(second->settings->findChild<QLineEdit*>(QStringLiteral("key"))->isVisibleTo(second->settings.get()));
  bool unlocked = false;
  // The unlock hook is replaced, so the click can be observed without reading the keyring.
  second->form.unlock = [&] { unlocked = true; };
  unlock->click();
  EXPECT_TRUE(unlocked);

  // Replace brings the entry field back; the model says so.
  replace->click();
  EXPECT_TRUE(second->form.replacingKey);
  EXPECT_TRUE(second->settings->findChild<QLineEdit*>(QStringLiteral("key"))->isVisibleTo(second->settings.get()));

  // An unlocked key: Replace only.
  auto third = test::make_delegate(settings_file, desktop, QString::fromStdString(dir.path()));
  // With a token already unlocked, there is nothing to unlock. The status label mirrors the
  // delegate's status.
  third->unlockedToken = QStringLiteral("key");
  third->showSettings();
  EXPECT_FALSE(third->settings->findChild<QPushButton*>(QStringLiteral("unlock"))->isVisibleTo(third->settings.get()));
  EXPECT_TRUE(third->settings->findChild<QPushButton*>(QStringLiteral("replace"))->isVisibleTo(third->settings.get()));
  EXPECT_EQ(third->settings->findChild<QLabel*>(QStringLiteral("status"))->text(), third->status);
}

TEST_F(SettingsWindowTest, DestinationShowsItsSectionsAndControlsWriteTheModel) {
  delegate->showSettings();
  // The three destination buttons share the object name "segment" and are returned in order.
  auto segments = delegate->settings->findChildren<QAbstractButton*>(QStringLiteral("segment"));
  ASSERT_EQ(segments.size(), 3);
  EXPECT_EQ(segments[0]->text(), QStringLiteral("Printer"));
  EXPECT_EQ(segments[1]->text(), QStringLiteral("E-ink"));
  EXPECT_EQ(segments[2]->text(), QStringLiteral("Both"));
  EXPECT_TRUE(shown(find<QComboBox>("printer")));
  EXPECT_FALSE(shown(find<QLineEdit>("webhook")));

  segments[1]->click();
  // E-ink alone hides the printer choice; Both shows it again alongside the webhook.
  EXPECT_EQ(delegate->form.destination, DeliveryDestination::display);
  EXPECT_FALSE(shown(find<QComboBox>("printer")));
  EXPECT_TRUE(shown(find<QLineEdit>("webhook")));
  segments[2]->click();
  EXPECT_TRUE(shown(find<QComboBox>("printer")));
  EXPECT_TRUE(shown(find<QLineEdit>("webhook")));

  EXPECT_EQ(find<QLineEdit>("webhook")->placeholderText(), QStringLiteral("TRMNL image webhook URL"));
  delegate->form.set(&SettingsModel::webhookSaved, true);
  // The placeholder reports a saved webhook as soon as the model says one is saved.
  EXPECT_EQ(find<QLineEdit>("webhook")->placeholderText(), QStringLiteral("Saved in your keyring"));

  emit find<QLineEdit>("webhook")->textEdited(QStringLiteral("https://x"));
  EXPECT_EQ(delegate->form.webhook, QStringLiteral("https://x"));
  // setCurrentIndex does not emit activated, so the signal is emitted by hand, as a user's choice
  // would. Index 0 means one page.
  find<QComboBox>("pages")->setCurrentIndex(0);
  emit find<QComboBox>("pages")->activated(0);
  EXPECT_EQ(delegate->form.maxPages, 1);

  // Advanced is collapsed at first.
  EXPECT_FALSE(shown(find<QLineEdit>("origin")));
  find<QToolButton>("advanced")->click();
  EXPECT_TRUE(shown(find<QLineEdit>("origin")));
  EXPECT_EQ(find<QLineEdit>("origin")->text(), QStringLiteral("https://quillo.news"));
}

TEST_F(SettingsWindowTest, PhotosChoiceLoadsFromTheSettingsAndIsSaved) {
  // A missing value, and any value other than "threshold", loads as dithered. "Halftone" is a
  // label, not a stored value, so it also falls back.
  struct Case {
    QVariant stored;
    DisplayPhotos loaded;
  } cases[] = {{QVariant(), DisplayPhotos::dithered},
               {QStringLiteral("dithered"), DisplayPhotos::dithered},
               {QStringLiteral("threshold"), DisplayPhotos::threshold},
               {QStringLiteral("Halftone"), DisplayPhotos::dithered}};
  for (const Case& c : cases) {
    // Each case starts from a removed key, so the missing-value case really reads nothing.
    delegate->defaults->remove("displayPhotos");
    if (c.stored.isValid()) delegate->defaults->setValue("displayPhotos", c.stored);
    EXPECT_EQ(delegate->photos(), c.loaded) << c.stored.toString().toStdString();
  }

  delegate->defaults->setValue("displayPhotos", "dithered");
  delegate->showSettings();
  EXPECT_EQ(delegate->form.photos, DisplayPhotos::dithered);
  // The buttons come in order Sharp then Halftone, which map to threshold and dithered.
  auto photos = find<QWidget>("photos")->findChildren<QAbstractButton*>();
  ASSERT_EQ(photos.size(), 2);
  EXPECT_EQ(photos[0]->text(), QStringLiteral("Sharp"));
  EXPECT_EQ(photos[1]->text(), QStringLiteral("Halftone"));
  EXPECT_FALSE(photos[0]->isChecked());
  EXPECT_TRUE(photos[1]->isChecked());
  // The e-ink section holds these buttons, so they appear once the display is a destination.
  EXPECT_FALSE(shown(photos[0])) << "inside the e-ink section, hidden while printing only";
  delegate->form.set(&SettingsModel::destination, DeliveryDestination::display);
  EXPECT_TRUE(shown(photos[0]));

  photos[0]->click();
  EXPECT_EQ(delegate->form.photos, DisplayPhotos::threshold);
  EXPECT_TRUE(photos[0]->isChecked());
  // fill sets the destination back to printer, yet the photo choice is still saved.
  fill();
  save();
  EXPECT_EQ(stored().value("displayPhotos").toString(), "threshold");
  photos[1]->click();
  fill();
  save();
  EXPECT_EQ(stored().value("displayPhotos").toString(), "dithered");
}

TEST_F(SettingsWindowTest, PageChoiceLoadsFromTheSettingsAndIsSaved) {
  // A missing value, and any value other than "top", loads as the whole page. The label "Top, full
  // width" falls back to whole.
  struct Case {
    QVariant stored;
    DisplayLayout loaded;
  } cases[] = {{QVariant(), DisplayLayout::whole},
               {QStringLiteral("top"), DisplayLayout::top},
               {QStringLiteral("Top, full width"), DisplayLayout::whole}};
  for (const Case& c : cases) {
    delegate->defaults->remove("displayLayout");
    if (c.stored.isValid()) delegate->defaults->setValue("displayLayout", c.stored);
    EXPECT_EQ(delegate->layout(), c.loaded) << c.stored.toString().toStdString();
  }

  delegate->defaults->setValue("displayLayout", "top");
  delegate->showSettings();
  EXPECT_EQ(delegate->form.layout, DisplayLayout::top);
  auto pages = find<QWidget>("layout")->findChildren<QAbstractButton*>();
  ASSERT_EQ(pages.size(), 2);
  // The group is announced to assistive technology under the name "Page".
  EXPECT_EQ(find<QWidget>("layout")->accessibleName(), QStringLiteral("Page"));
  EXPECT_EQ(pages[0]->text(), QStringLiteral("Whole page"));
  EXPECT_EQ(pages[1]->text(), QStringLiteral("Top, full width"));
  EXPECT_FALSE(pages[0]->isChecked());
  EXPECT_TRUE(pages[1]->isChecked());
  EXPECT_FALSE(shown(pages[0])) << "inside the e-ink section, hidden while printing only";
  delegate->form.set(&SettingsModel::destination, DeliveryDestination::display);
  EXPECT_TRUE(shown(pages[0]));

  // Clicking writes the model at once, and the next save stores that choice.
  pages[0]->click();
  EXPECT_EQ(delegate->form.layout, DisplayLayout::whole);
  fill();
  save();
  EXPECT_EQ(stored().value("displayLayout").toString(), "whole");
  pages[1]->click();
  fill();
  save();
  EXPECT_EQ(stored().value("displayLayout").toString(), "top");
}

TEST_F(SettingsWindowTest, TheNewsroomLinkOpensTheSavedOriginNotTheTypedOne) {
  {
    QSettings s = stored();
    // The stored origin is what the link uses; text typed into the field is ignored until it is
    // saved.
    s.setValue("origin", "https://paper.example");
  }
  delegate->showSettings();
  delegate->form.set(&SettingsModel::origin, QStringLiteral("https://typed.example"));
  find<QPushButton>("newsroom")->click();
  ASSERT_EQ(desktop->opened.size(), 1u);
  // The link opens /onboarding on the saved origin.
  EXPECT_EQ(desktop->opened[0], QUrl(QStringLiteral("https://paper.example/onboarding")));
  // Clicking Save replaces the starting status, so the button is wired to the save.
  find<QPushButton>("save")->click();  // the Save button runs the save
  EXPECT_NE(delegate->status, QStringLiteral("Connect your newspaper in Settings"));
}

TEST_F(SettingsWindowTest, DarkPaletteShowsTheDarkWordmark) {
  // The delegate is rebuilt with the staged build as its prefix, and the fixture's first delegate
  // is destroyed.
  delegate = test::make_delegate(settings_file, desktop, test::stage_dir());
  delegate->showSettings();
  auto* view = static_cast<SettingsView*>(delegate->settings.get());
  EXPECT_FALSE(view->showsDarkWordmark());
  // A dark desktop: the application palette changes under the open window.
  const QPalette light = QApplication::palette();
  // A dark palette is applied to the whole application while the window is open. Processing events
  // lets the window react before the check.
  QPalette dark(QColor(0x3a, 0x3a, 0x3c), QColor(0x1e, 0x1e, 0x1e));
  dark.setColor(QPalette::Highlight, QColor(0x2f, 0x7d, 0xd1));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Base, QColor(0x26, 0x26, 0x28));
  QApplication::setPalette(dark);
  test::process_events();
  EXPECT_TRUE(view->showsDarkWordmark());
  // Kept for a person to look at when asked for.
  if (const QByteArray keep = qgetenv("QUILLO_KEEP_SNAPSHOTS"); !keep.isEmpty()) {
    delegate->form.set(&SettingsModel::destination, DeliveryDestination::both);
    delegate->form.set(&SettingsModel::status, QStringLiteral("Saved · automatic delivery on"));
    test::process_events();
    view->grab().save(QString::fromUtf8(keep) + QStringLiteral("/settings-dark.png"));
  }
  // The light palette is restored, so later tests start from it and the wordmark is seen to switch
  // back.
  QApplication::setPalette(light);
  test::process_events();
  EXPECT_FALSE(view->showsDarkWordmark());
}

}  // namespace
}  // namespace quillo
