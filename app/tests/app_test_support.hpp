#pragma once
// What the application's tests share: the one QApplication of a test program (offscreen, no
// screen and no tray), a desktop that answers questions and records what would be opened, and
// a delegate wired to a private settings file.

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QSettings>
#include <QEventLoop>
#include <QTimer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app_delegate.hpp"
#include "desktop.hpp"
#include "history.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"

// Fontconfig, loaded by Qt's font database, keeps a few allocations for the life of the
// process; the leak checker of the sanitizer build is told to ignore them. Each test program is
// one source file, so this header is included once per program.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

// Readable values in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QUrl& url, std::ostream* out) { *out << '<' << url.toString().toStdString() << '>'; }

namespace quillo::test {

inline QApplication& qt_app() {
  static QApplication* app = [] {
    // Offscreen, with the options a test chose (a screen of its own: offscreen:configfile=...).
    if (!qEnvironmentVariable("QT_QPA_PLATFORM").startsWith(QLatin1String("offscreen")))
      qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "quillo-app-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);  // lives until the process ends
  }();
  return *app;
}

struct RecordingDesktop final : Desktop {
  struct Question {
    QString message, informativeText, accept, cancel;
    bool cancelDefault = false;
  };
  std::vector<Question> questions;
  bool answer = true;  // true: the first button is chosen
  std::vector<QUrl> opened;
  int quits = 0;

  bool confirm(const QString& message, const QString& informativeText, const QString& accept,
               const QString& cancel) override {
    questions.push_back({message, informativeText, accept, cancel});
    return answer;
  }
  bool confirmCancelDefault(const QString& message, const QString& informativeText, const QString& accept,
                            const QString& cancel) override {
    questions.push_back({message, informativeText, accept, cancel, true});
    return answer;
  }
  void open(const QUrl& url) override { opened.push_back(url); }
  void quit() override { ++quits; }
};

// The build tree's stage folder: P of the installed layout, holding the real quillo-print.
inline QString stage_dir() {
  return QDir::cleanPath(QString::fromStdString(quillo_print_bin) + QStringLiteral("/../../.."));
}

// A delegate whose stored settings live in `settings_file`, whose desktop is `desktop` and whose
// installed layout is `prefix`.
inline std::unique_ptr<AppDelegate> make_delegate(const std::string& settings_file,
                                                  std::shared_ptr<RecordingDesktop> desktop,
                                                  const QString& prefix = stage_dir(),
                                                  const QStringList& arguments = {QStringLiteral("QuilloBar")}) {
  qt_app();
  AppEnvironment environment;
  environment.defaults =
      std::make_unique<QSettings>(QString::fromStdString(settings_file), QSettings::IniFormat);
  environment.desktop = std::move(desktop);
  environment.bundlePath = [prefix] { return prefix; };
  environment.arguments = arguments;
  environment.fingerprint = QStringLiteral("test-build");
  return std::make_unique<AppDelegate>(std::move(environment));
}

// Waits for the delegate's delivery run to apply its result; false if none arrived in `seconds`.
inline bool wait_for_run(AppDelegate& delegate, int seconds = 120) {
  if (!delegate.busy) return true;
  QEventLoop loop;
  QObject::connect(&delegate, &AppDelegate::runFinished, &loop, &QEventLoop::quit);
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  return !delegate.busy;
}

// Reads the receipts again and waits until the delegate's history holds what they say; false
// if that took longer than `seconds`.
inline bool wait_for_history(AppDelegate& delegate, int seconds = 30) {
  history::of(delegate).refresh();
  QEventLoop loop;
  QObject::connect(&history::of(delegate), &history::History::read, &loop, [&] {
    if (!history::of(delegate).reading()) loop.quit();
  });
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  if (history::of(delegate).reading()) loop.exec();
  return !history::of(delegate).reading();
}

// Waits for a display preview to finish; false if it did not in `seconds`.
inline bool wait_for_preview(AppDelegate& delegate, int seconds = 120) {
  bool finished = false;
  QEventLoop loop;
  QObject::connect(&delegate, &AppDelegate::previewFinished, &loop, [&] {
    finished = true;
    loop.quit();
  });
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  return finished;
}

// The menu's items as (title, enabled); separators read as ("-", false).
inline std::vector<std::pair<QString, bool>> menu_items(const AppDelegate& delegate) {
  std::vector<std::pair<QString, bool>> items;
  for (const QAction* action : delegate.menu->actions()) {
    if (action->isSeparator())
      items.emplace_back(QStringLiteral("-"), false);
    else
      items.emplace_back(action->text(), action->isEnabled());
  }
  return items;
}

// Waits until the delegate shows a printer list for which `done` holds (at once when it already
// does), or, when `done` is empty, until it has shown the next list; false if none came in
// `seconds`. The reads happen in the background: keep CUPS_SERVER set until this returns.
inline bool wait_for_printers(AppDelegate& delegate, std::function<bool()> done = {}, int seconds = 30) {
  if (done && done()) return true;
  bool seen = false;
  QEventLoop loop;
  QObject::connect(&delegate, &AppDelegate::printersListed, &loop, [&] {
    if (done && !done()) return;
    seen = true;
    loop.quit();
  });
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  return seen;
}

// Lets queued calls (menu actions, finished background work) run.
inline void process_events() { QCoreApplication::processEvents(); }

}  // namespace quillo::test
