// The application over days on a desktop: settings written by another process, questions that
// stay open across timer ticks, a settings file that cannot be written. The real keyring on a
// private bus, the real QuilloBar for the configure mode, a scripted companion that logs every
// command, offscreen Qt.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/tests/app_test_support.hpp"
#include "app/tests/empty_keyring.hpp"
#include "launch.hpp"
#include "tests/support/paths.hpp"
#include "vault.hpp"

namespace quillo {
namespace {

using test::keyring;

// The origin stored in the settings and the one the preset key is bound to (keyOrigin), so a tick
// can deliver without asking the keyring.
const QString newsOrigin = QStringLiteral("https://news.example");

// A desktop whose question lets something happen while it is open (as a nested event loop
// does), then answers.
struct QuestionDesktop final : Desktop {
  // Does nothing by default. Tests set it to call tick(), which stands in for a timer firing while
  // a question is open.
  std::function<void()> whileOpen = [] {};
  bool answer = true;
  QStringList asked;
  // Records the question and runs `whileOpen` before returning `answer`. Whatever `whileOpen` does
  // therefore happens while the delegate is still waiting on the question.
  bool confirm(const QString& message, const QString&, const QString&, const QString&) override {
    asked << message;
    whileOpen();
    return answer;
  }
  void open(const QUrl&) override {}
  void quit() override {}
};

// The private keyring, with a user who cancels its prompts when asked to, and a write that
// waits until the test lets it go on.
class PromptingKeyring final : public SecretStore {
 public:
  // Each interactive read counts as one prompt. With `cancel` set, it returns nothing without
  // touching the real keyring, as if the user dismissed the prompt. Non-interactive reads go
  // straight through.
  std::optional<QString> read(const QString& account, bool interactive) override {
    if (interactive) {
      ++prompts;
      if (cancel) return std::nullopt;
    }
    return inner->read(account, interactive);
  }
  // Polls `released` every 10 ms, up to 1000 times (about 10 s). If the test still has not
  // released it, `waitedOut` is set and the save goes ahead anyway. The test releases it from a
  // GUI-thread timer, so `waitedOut` being true means that timer could not run during the save.
  std::expected<void, QString> save(const QString& secret, const QString& account) override {
    for (int i = 0; i < 1000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!released) waitedOut = true;
    return inner->save(secret, account);
  }
  bool holds(const QString& account) override { return inner->holds(account); }

  // These are atomic because the save may be polling on another thread while the test changes
  // `released` and reads the counters.
  std::shared_ptr<SecretStore> inner = keyringSecretStore();
  bool cancel = false;
  std::atomic<int> prompts = 0;
  std::atomic<bool> released = true;
  std::atomic<bool> waitedOut = false;
};

class DailyLife : public ::testing::Test {
 protected:
  // Builds a fake companion in bundle/libexec/quillo. It appends its arguments to a log file
  // beside itself, answers `download` with a ready issue A1 pointing at a small PDF, and answers
  // `print` with a request id. The delegate starts with automatic delivery to Old_Printer and
  // key-1 already unlocked for newsOrigin. The settings path matches what the configure mode uses
  // once XDG_CONFIG_HOME is dir/config.
  void SetUp() override {
    test::empty_keyring();
    test::qt_app();
    overrideTrayAvailable(true);
    ASSERT_TRUE(QDir().mkpath(libexec()));
    const std::string pdf = dir / "A1.pdf";
    test::write_file(pdf, "%PDF-1.7\n");
    test::write_file((libexec() + "/quillo-print").toStdString(),
                     "#!/bin/sh\n"
                     "dir=$(dirname \"$0\")\n"
                     "printf '%s\\n' \"$*\" >> \"$dir/log\"\n"
                     "case \"$1\" in\n"
                     "  download) echo '{\"issue\":\"A1\",\"pdf\":\"" + pdf + "\",\"state\":\"ready\"}' ;;\n"
                     "  print) echo 'request id is Q-1 (1 file(s))' ;;\n"
                     "esac\n");
    // The owner gets read and execute only, enough for the shell to run the script.
    QFile::setPermissions(libexec() + "/quillo-print", QFileDevice::ReadOwner | QFileDevice::ExeOwner);

    settings_file = dir / "config/Quillo/QuilloBar.ini";
    desktop = std::make_shared<QuestionDesktop>();
    AppEnvironment environment;
    environment.defaults = std::make_unique<QSettings>(QString::fromStdString(settings_file), QSettings::IniFormat);
    environment.desktop = desktop;
    const QString prefix = QString::fromStdString(dir / "bundle");
    environment.bundlePath = [prefix] { return prefix; };
    environment.arguments = QStringList{QStringLiteral("QuilloBar")};
    environment.fingerprint = QStringLiteral("test-build");
    environment.secrets = keyringSecretStore();
    delegate = std::make_unique<AppDelegate>(std::move(environment));
    delegate->defaults->setValue("origin", newsOrigin);
    delegate->defaults->setValue("destination", "printer");
    delegate->defaults->setValue("printer", "Old_Printer");
    delegate->defaults->setValue("automatic", true);
    delegate->defaults->sync();
    delegate->unlockedToken = QStringLiteral("key-1");
    delegate->keyOrigin = newsOrigin;
    // Keeps every status the form showed, skipping a status that repeats the one before it.
    QObject::connect(&delegate->form, &SettingsModel::changed, [this] {
      if (seen.isEmpty() || seen.back() != delegate->form.status) seen.append(delegate->form.status);
    });
  }

  // Every status the window showed, in order.
  QStringList statuses() const { return seen; }

  // Settles first so no background run is still using the temp folder when it goes away, then
  // drops the tray override.
  void TearDown() override {
    settle();
    overrideTrayAvailable(std::nullopt);
  }

  QString libexec() const { return QString::fromStdString(dir / "bundle/libexec/quillo"); }

  // The companion commands run so far, one line each ("download --max-pages 3").
  QStringList log() const {
    // No log file means no command ran yet. chop removes the final newline so split() leaves no
    // empty last entry.
    QFile file(libexec() + "/log");
    if (!file.open(QIODevice::ReadOnly)) return {};
    QString text = QString::fromUtf8(file.readAll());
    text.chop(1);
    return text.split('\n');
  }
  QStringList prints() const { return log().filter(QRegularExpression(QStringLiteral("^print "))); }

  // Lets every run finish, held ones included.
  void settle() {
    // Runs five rounds because one finished run can start another, such as a held tick or a
    // delivery queued behind a check. While an answer to a hold is being recorded, the loop waits
    // up to 3000 × 10 ms = 30 s before checking for a run.
    for (int round = 0; round < 5; ++round) {
      test::process_events();
      // An answer to a hold runs the companion too.
      for (int i = 0; i < 3000 && delegate->busy && delegate->status.startsWith(QStringLiteral("Recording your answer")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        test::process_events();
      }
      ASSERT_TRUE(test::wait_for_run(*delegate));
    }
  }

  // The real QuilloBar's configure mode, writing the same settings file as another process.
  void configure(const std::string& document) const {
    // Pointing XDG_CONFIG_HOME at dir/config makes the child's user-scope file the same one as
    // `settings_file`.
    test::ProcessOptions options;
    options.env = {{"XDG_CONFIG_HOME", dir / "config"}, {"QT_QPA_PLATFORM", "offscreen"}};
    options.input = document;
    const auto result = test::run_process({test::quillobar_bin, "--configure-stdin"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.out, "Printer connection saved privately. Automatic printing remains off.\n");
  }

  // A fresh object reads the file as it is on disk, not the delegate's copy.
  QSettings stored() const { return QSettings(QString::fromStdString(settings_file), QSettings::IniFormat); }

  test::TempDir dir;
  std::string settings_file;
  std::shared_ptr<QuestionDesktop> desktop;
  std::unique_ptr<AppDelegate> delegate;
  QStringList seen;
};

// ---- Settings written by another process ----------------------------------------------------------

TEST_F(DailyLife, AnotherProcessesSettingsTakeEffectAtTheNextRun) {
  // The configure mode turns automatic delivery off and sets maxPages to 1. The next tick
  // therefore only checks, with `--max-pages 1`. syncNow then delivers to the new printer.
  configure(R"({"token":"key-2","origin":"https://news.example","printer":"New_Printer"})");

  delegate->tick();
  settle();
  EXPECT_EQ(log(), QStringList{QStringLiteral("download --max-pages 1")}) << "automatic is off now: a check only";

  delegate->syncNow();
  settle();
  ASSERT_EQ(prints().size(), 1) << log().join('|').toStdString();
  EXPECT_TRUE(prints()[0].startsWith(QStringLiteral("print --printer New_Printer --max-pages 1 "))) << prints()[0].toStdString();

  // A new origin: the key unlocked for the old one goes nowhere.
  configure(R"({"token":"key-2","origin":"https://elsewhere.example","printer":"New_Printer"})");
  const qsizetype before = log().size();
  delegate->tick();
  settle();
  EXPECT_EQ(log().size(), before);
  EXPECT_EQ(delegate->status, QStringLiteral("Authorize your connection in Settings"));
}

TEST_F(DailyLife, TheWindowAndSaveCompareWithTheStoredSettings) {
  delegate->showSettings();
  ASSERT_TRUE(delegate->form.automatic);
  configure(R"({"token":"key-2","origin":"https://news.example","printer":"Old_Printer"})");

  // The open window still says "on"; turning it on again asks, since it is off now.
  delegate->form.set(&SettingsModel::printer, QStringLiteral("Old_Printer"));
  desktop->answer = false;
  delegate->saveSettings();
  EXPECT_EQ(desktop->asked, QStringList{QStringLiteral("Deliver new issues automatically?")});
  EXPECT_FALSE(stored().value("automatic").toBool());

  // A window opened again shows what is stored now.
  delegate->settings->close();
  configure(R"({"token":"key-2","origin":"https://paper.example","printer":"Old_Printer"})");
  delegate->showSettings();
  EXPECT_FALSE(delegate->form.automatic);
  EXPECT_EQ(delegate->form.maxPages, 1);
  EXPECT_EQ(delegate->form.origin, QStringLiteral("https://paper.example"));
}

// ---- Questions hold the timer ------------------------------------------------------------------------

TEST_F(DailyLife, ATickDuringSyncNowWaitsAndTheDeliveryHappens) {
  // Automatic delivery is off, so syncNow asks before delivering. A tick fired inside that
  // question is held until the delivery (download, then print) ends, and only then does its check
  // run.
  delegate->defaults->setValue("automatic", false);
  desktop->whileOpen = [this] { delegate->tick(); };
  delegate->syncNow();
  EXPECT_TRUE(delegate->busy) << "the confirmed delivery started";
  settle();
  const QStringList commands = log();
  ASSERT_EQ(commands.size(), 3) << commands.join('|').toStdString();
  EXPECT_EQ(commands[0], QStringLiteral("download --max-pages 3"));
  EXPECT_TRUE(commands[1].startsWith(QStringLiteral("print --printer Old_Printer ")));
  EXPECT_EQ(commands[2], QStringLiteral("download --max-pages 3")) << "the held tick ran after the delivery";
}

TEST_F(DailyLife, ATickDuringTheSaveQuestionRunsWithTheSavedSettings) {
  delegate->showSettings();
  // The printer is offered in the list before it is chosen, and automatic is turned on so saving
  // asks the question.
  delegate->form.set(&SettingsModel::printers, QStringList{QStringLiteral("New_Printer")});
  delegate->form.set(&SettingsModel::printer, QStringLiteral("New_Printer"));
  delegate->form.set(&SettingsModel::automatic, true);
  desktop->whileOpen = [this] { delegate->tick(); };
  delegate->saveSettings();
  EXPECT_EQ(desktop->asked, QStringList{QStringLiteral("Deliver new issues automatically?")});
  settle();
  EXPECT_EQ(stored().value("printer").toString(), "New_Printer");
  ASSERT_EQ(prints().size(), 1) << log().join('|').toStdString();
  EXPECT_TRUE(prints()[0].startsWith(QStringLiteral("print --printer New_Printer ")));
}

TEST_F(DailyLife, SyncNowDuringACheckDeliversOnceTheCheckEnds) {
  // runAgent(false) starts a check first. syncNow during it asks once, then queues the delivery,
  // which gives check download, delivery download, then print.
  delegate->runAgent(false);  // a check is running when the person asks
  ASSERT_TRUE(delegate->busy);
  delegate->syncNow();
  EXPECT_EQ(desktop->asked.size(), 1);
  EXPECT_EQ(delegate->status, QStringLiteral("Delivery asked for · it starts when the current check ends"));
  settle();
  const QStringList commands = log();
  ASSERT_EQ(commands.size(), 3) << commands.join('|').toStdString();
  EXPECT_EQ(commands[0], QStringLiteral("download --max-pages 3"));
  EXPECT_EQ(commands[1], QStringLiteral("download --max-pages 3"));
  EXPECT_TRUE(commands[2].startsWith(QStringLiteral("print --printer Old_Printer ")));
  EXPECT_EQ(delegate->status, QStringLiteral("Sent to print queue"));
}

// ---- The service a key is for -----------------------------------------------------------------------

TEST_F(DailyLife, ANewServiceWithoutAKeyOffersUnlockAndUnlockAuthorizesIt) {
  // The key is stored and the build and origin are marked as authorized, so the Unlock button
  // stays hidden at first. After the origin changes to one the key was not authorized for, saving
  // shows the button. It also runs nothing and leaves authorizedOrigin as it was.
  ASSERT_TRUE(Vault::save("key-1", "print-token").has_value());
  delegate->defaults->setValue("authorizedBuild", "test-build");
  delegate->defaults->setValue("authorizedOrigin", newsOrigin);
  delegate->showSettings();
  auto* unlock = delegate->settings->findChild<QPushButton*>(QStringLiteral("unlock"));
  EXPECT_FALSE(unlock->isVisibleTo(delegate->settings.get()));
  delegate->form.set(&SettingsModel::origin, QStringLiteral("https://paper.example"));
  delegate->form.set(&SettingsModel::printers, QStringList{QStringLiteral("Old_Printer")});
  delegate->form.set(&SettingsModel::printer, QStringLiteral("Old_Printer"));
  delegate->saveSettings();
  settle();
  EXPECT_EQ(delegate->status, QStringLiteral("Authorize your connection in Settings"));
  EXPECT_TRUE(unlock->isVisibleTo(delegate->settings.get()));
  EXPECT_EQ(stored().value("authorizedOrigin").toString(), newsOrigin) << "saving without a key widens nothing";
  EXPECT_TRUE(log().isEmpty());

  unlock->click();
  // The unlock finishes in the background. The loop waits up to 30 s for authorizedOrigin to
  // change before settling.
  for (int i = 0; i < 3000 && !stored().value("authorizedOrigin").toString().contains("paper"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    test::process_events();
  }
  settle();
  EXPECT_EQ(stored().value("authorizedOrigin").toString(), "https://paper.example");
  EXPECT_EQ(delegate->keyOrigin, QStringLiteral("https://paper.example"));
  EXPECT_FALSE(unlock->isVisibleTo(delegate->settings.get()));
  EXPECT_EQ(log(), QStringList{QStringLiteral("download --max-pages 3")});
}

TEST_F(DailyLife, ATickDuringTheResumeQuestionWaitsUntilItIsAnswered) {
  const QByteArray home = qgetenv("HOME");
  ::setenv("HOME", dir.path().c_str(), 1);
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir / ".config/quillo")));
  test::write_file(dir / ".config/quillo/pending-print.json", R"({"issue":"A1","printer":"Old_Printer"})");
  delegate->refreshHolds();
  ASSERT_TRUE(delegate->printHold);
  desktop->whileOpen = [this] {
    delegate->tick();
    EXPECT_FALSE(delegate->busy) << "no run starts while the question is open";
  };
  // Answering the resume question with `false` runs `settle --not-printed` first. Only after that
  // does the tick held during the question run its check.
  delegate->settleHeld(held_delivery::Kind::print, false);
  EXPECT_EQ(desktop->asked, QStringList{QStringLiteral("Resume printing?")});
  settle();
  const QStringList commands = log();
  ASSERT_GE(commands.size(), 2) << commands.join('|').toStdString();
  EXPECT_EQ(commands[0], QStringLiteral("settle --not-printed"));
  EXPECT_EQ(commands[1], QStringLiteral("download --max-pages 3")) << "the held tick ran after the answer";
  qputenv("HOME", home);
}

// ---- The keyring and the window ---------------------------------------------------------------------

TEST_F(DailyLife, ASaveWaitingForTheKeyringLeavesTheWindowAndTimerRunning) {
  // The store's save blocks until released. The zero-delay timer can only fire if the event loop
  // keeps running during saveSettings. Inside it, the tick must not start a run, the window must
  // be disabled, and it then releases the save.
  auto store = std::make_shared<PromptingKeyring>();
  store->released = false;
  delegate->secrets = store;
  delegate->showSettings();
  delegate->form.set(&SettingsModel::printers, QStringList{QStringLiteral("Old_Printer")});
  delegate->form.set(&SettingsModel::printer, QStringLiteral("Old_Printer"));
  delegate->form.set(&SettingsModel::key, QStringLiteral("key-2"));
  desktop->answer = true;
  // While the keyring waits (for its prompt), the event loop runs: a tick comes and the user
  // answers the prompt.
  bool editable = true;
  QTimer::singleShot(0, delegate.get(), [&] {
    delegate->tick();
    EXPECT_FALSE(delegate->busy) << "no run starts while the keyring waits";
    // The window cannot be edited meanwhile: Save works on what it held when pressed.
    editable = delegate->settings->isEnabled();
    store->released = true;
  });
  delegate->saveSettings();
  EXPECT_FALSE(editable);
  EXPECT_TRUE(delegate->settings->isEnabled());
  EXPECT_FALSE(store->waitedOut) << "the GUI thread was blocked by the keyring write";
  EXPECT_EQ(Vault::read("print-token", false), "key-2");
  settle();
  EXPECT_TRUE(statuses().contains(QStringLiteral("Saved · automatic delivery on")));
  // The tick held during the write delivered after the save's own check, with the saved key.
  EXPECT_EQ(log().filter(QStringLiteral("download")).size(), 2) << log().join('|').toStdString();
  EXPECT_EQ(prints().size(), 1);
}

TEST_F(DailyLife, UnlockAsksOnceAndACancelLeavesTheKeyAsItWas) {
  // Both secrets are stored, nothing is unlocked, and authorizedBuild names another build, so the
  // Unlock button is shown.
  ASSERT_TRUE(Vault::save("key-1", "print-token").has_value());
  ASSERT_TRUE(Vault::save("https://trmnl.com/api/custom_plugins/x", "eink-webhook").has_value());
  delegate->unlockedToken.reset();
  delegate->keyOrigin.reset();
  delegate->defaults->setValue("authorizedBuild", "older-build");
  auto store = std::make_shared<PromptingKeyring>();
  delegate->secrets = store;
  delegate->status = QStringLiteral("Connect your newspaper in Settings");
  delegate->showSettings();
  auto* unlock = delegate->settings->findChild<QPushButton*>(QStringLiteral("unlock"));
  ASSERT_TRUE(unlock->isVisibleTo(delegate->settings.get()));

  // Clicks Unlock once and waits up to 30 s while the status starts with "Waiting for". Returns
  // how many interactive reads that single click caused.
  const auto press = [&] {
    const int before = store->prompts;
    unlock->click();
    for (int i = 0; i < 3000 && delegate->status.startsWith(QStringLiteral("Waiting for")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      test::process_events();
    }
    settle();
    return store->prompts - before;
  };

  // A cancelled prompt restores the earlier status, unlocks nothing, keeps the stored key and
  // leaves authorizedBuild alone.
  store->cancel = true;
  EXPECT_EQ(press(), 1) << "one prompt for one press";
  EXPECT_EQ(delegate->status, QStringLiteral("Connect your newspaper in Settings"));
  EXPECT_FALSE(delegate->unlockedToken.has_value());
  EXPECT_TRUE(delegate->form.keySaved);
  EXPECT_TRUE(unlock->isVisibleTo(delegate->settings.get())) << "Unlock… stays for another try";
  EXPECT_EQ(Vault::read("print-token", false), "key-1");
  EXPECT_EQ(stored().value("authorizedBuild").toString(), "older-build");

  // One accepted prompt unlocks both the print token and the webhook, and marks the current build
  // as authorized.
  store->cancel = false;
  EXPECT_EQ(press(), 1) << "one prompt for one press";
  EXPECT_EQ(delegate->unlockedToken, QStringLiteral("key-1"));
  EXPECT_EQ(delegate->unlockedWebhook, QStringLiteral("https://trmnl.com/api/custom_plugins/x"));
  EXPECT_FALSE(unlock->isVisibleTo(delegate->settings.get()));
  EXPECT_EQ(stored().value("authorizedBuild").toString(), "test-build");
}

// ---- A settings file that cannot be written ---------------------------------------------------------

TEST_F(DailyLife, SaveFailsWhenTheSettingsFileCannotBeWritten) {
  // A folder where the file should be: no user (not even root) can write it.
  QFile::remove(QString::fromStdString(settings_file));
  // A folder at the settings path makes the write fail. The key must not be stored either: the
  // keyring was emptied in SetUp and stays at zero items. The typed key stays in the form and no
  // command runs.
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(settings_file)));
  delegate->unlockedToken.reset();
  delegate->keyOrigin.reset();
  delegate->showSettings();
  delegate->form.set(&SettingsModel::origin, newsOrigin);
  delegate->form.set(&SettingsModel::printers, QStringList{QStringLiteral("New_Printer")});
  delegate->form.set(&SettingsModel::printer, QStringLiteral("New_Printer"));
  delegate->form.set(&SettingsModel::automatic, false);
  delegate->form.set(&SettingsModel::key, QStringLiteral("key-3"));
  delegate->saveSettings();
  settle();
  EXPECT_EQ(delegate->status, QStringLiteral("Could not save: cannot write ") + QString::fromStdString(settings_file));
  EXPECT_EQ(keyring().item_count("print-token"), 0) << "no secret is stored either";
  EXPECT_FALSE(delegate->unlockedToken.has_value());
  EXPECT_EQ(delegate->form.key, QStringLiteral("key-3")) << "the typing is kept";
  EXPECT_TRUE(log().isEmpty());
}

}  // namespace
}  // namespace quillo
