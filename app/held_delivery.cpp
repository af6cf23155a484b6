#include "held_delivery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "app_delegate.hpp"
#include "byte_view.hpp"
#include "common/state_layout.hpp"
#include "common/url.hpp"
#include "command.hpp"
#include "desktop.hpp"
#include "status_text.hpp"

namespace quillo {

namespace held_delivery {

std::optional<QString> displayDirectory(const QString& home, const QString& webhook) {
  const QByteArray address = webhook.toUtf8();
  const auto url = parse_url(byteView(address));
  if (!url) return std::nullopt;
  const std::string dir = std::string(state_layout::state_dir) + '/' + std::string(state_layout::displays_dir) + '/' +
                          state_layout::display_dir_name(url->href());
  return home + QLatin1Char('/') + QString::fromStdString(dir);
}

std::optional<QString> markerPath(Kind kind, const QString& home, const QString& webhook) {
  if (kind == Kind::print)
    return home + QLatin1Char('/') +
           QString::fromStdString(std::string(state_layout::state_dir) + '/' + std::string(state_layout::print_marker));
  const auto dir = displayDirectory(home, webhook);
  if (!dir) return std::nullopt;
  return *dir + QLatin1Char('/') + QString::fromStdString(std::string(state_layout::sync_marker));
}

Look look(const QString& marker) {
  const QByteArray path = QFile::encodeName(marker);
  struct stat before {};
  if (::lstat(path.constData(), &before) != 0) return {};
  // A link or anything else that is not a plain file: no run made it, so it holds deliveries.
  if (!S_ISREG(before.st_mode)) return {Hold{QString(), QDateTime::fromSecsSinceEpoch(before.st_mtim.tv_sec), {}}, false};
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Look{} : Look{Hold{}, false};
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const bool locked = errno == EWOULDBLOCK;
    ::close(fd);
    return locked ? Look{std::nullopt, true} : Look{Hold{}, false};
  }
  struct stat held {};
  Hold hold;
  if (::fstat(fd, &held) == 0) {
    hold.started = QDateTime::fromSecsSinceEpoch(held.st_mtim.tv_sec);
    // Markers are a few hundred bytes; anything larger is not read.
    if (held.st_size > 0 && held.st_size <= 64 * 1024) {
      QByteArray bytes(static_cast<qsizetype>(held.st_size), '\0');
      const ssize_t got = ::pread(fd, bytes.data(), static_cast<std::size_t>(bytes.size()), 0);
      if (got > 0) {
        bytes.truncate(got);
        const auto record = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
        if (record.is_object()) {
          if (auto issue = record.find("issue"); issue != record.end() && issue->is_string())
            hold.issue = QString::fromStdString(issue->get<std::string>());
          if (auto printer = record.find("printer"); printer != record.end() && printer->is_string())
            hold.printer = QString::fromStdString(printer->get<std::string>());
          if (auto started = record.find("startedAt"); started != record.end() && started->is_number_unsigned())
            hold.started = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(started->get<std::uint64_t>()));
        }
      }
    }
  }
  ::close(fd);
  return {hold, false};
}

QString settleFlag(Kind kind, bool arrived) {
  if (kind == Kind::print) return arrived ? QStringLiteral("--printed") : QStringLiteral("--not-printed");
  return arrived ? QStringLiteral("--shown") : QStringLiteral("--not-shown");
}

}  // namespace held_delivery

void AppDelegate::refreshHolds() {
  const QString home = QDir::homePath();
  const held_delivery::Look print = held_delivery::look(*held_delivery::markerPath(held_delivery::Kind::print, home, {}));
  std::optional<held_delivery::Look> display;
  if (unlockedWebhook)
    if (const auto marker = held_delivery::markerPath(held_delivery::Kind::display, home, *unlockedWebhook))
      display = held_delivery::look(*marker);
  printHold = print.hold;
  displayHold = display ? display->hold : std::nullopt;
  if (!printHold) printRefusal.clear();

  // The hold card: the print first, as it blocks every later issue; then the display.
  QString text, arrived, notArrived;
  if (printHold) {
    const QString issue = printHold->issue.isEmpty() ? QStringLiteral("An issue") : printHold->issue;
    const QString printer = printHold->printer.isEmpty() ? QStringLiteral("the printer") : printerDescription(printHold->printer);
    const QString when = status_text::clockTime(printHold->started);
    if (!printRefusal.isEmpty() && printRefusalIssue == printHold->issue)
      text = QStringLiteral("Printing is on hold. %1 was sent to %2 at %3, and lp refused it: %4. Check the printer; "
                            "if nothing came out, answer that it did not print and the next delivery prints it once.")
                 .arg(issue, printer, when, printRefusal);
    else
      text = QStringLiteral("Printing is on hold. %1 was sent to %2 at %3 and may or may not have printed. Look at the "
                            "print queue and the paper tray, then say what you found.")
                 .arg(issue, printer, when);
    arrived = QStringLiteral("It printed");
    notArrived = QStringLiteral("It did not print");
  } else if (displayHold) {
    const QString issue = displayHold->issue.isEmpty() ? QStringLiteral("an issue") : displayHold->issue;
    text = QStringLiteral("The display is on hold. The front page of %1 was being uploaded to TRMNL at %2 and may or "
                          "may not have arrived. Look at the TRMNL screen or its dashboard, then say what you found.")
               .arg(issue, status_text::clockTime(displayHold->started));
    arrived = QStringLiteral("The screen shows it");
    notArrived = QStringLiteral("It does not");
  }
  form.set(&SettingsModel::holdKind, printHold ? 1 : displayHold ? 2 : 0);
  form.set(&SettingsModel::holdText, text);
  form.set(&SettingsModel::holdArrived, arrived);
  form.set(&SettingsModel::holdNotArrived, notArrived);
  // The header, the tray icon and the notification follow the holds at once.
  refreshMenu();
}

void AppDelegate::settleHeld(held_delivery::Kind kind, bool arrived) {
  if (previewMode || busy) return;
  refreshHolds();
  const bool print = kind == held_delivery::Kind::print;
  const std::optional<held_delivery::Hold> hold = print ? printHold : displayHold;
  if (!hold) {
    refreshMenu();
    return;
  }
  const QString issue = hold->issue.isEmpty() ? QStringLiteral("the held issue") : hold->issue;
  bool confirmed = false;
  if (print && arrived)
    confirmed = confirm(QStringLiteral("Record %1 as printed?").arg(issue),
                        QStringLiteral("Quillo will not print %1 again. Printing goes on with the next issue.").arg(issue),
                        QStringLiteral("Record as Printed"), QStringLiteral("Cancel"));
  else if (print)
    confirmed = confirm(QStringLiteral("Resume printing?"),
                        QStringLiteral("Resume only if %1 is not in the print queue and did not come out of the "
                                       "printer. The next delivery prints it once.")
                            .arg(issue),
                        QStringLiteral("Resume Printing"), QStringLiteral("Cancel"));
  else if (arrived)
    confirmed = confirm(QStringLiteral("Record the front page of %1 as shown?").arg(issue),
                        QStringLiteral("Quillo will not upload it again. The display goes on with the next issue."),
                        QStringLiteral("Record as Shown"), QStringLiteral("Cancel"));
  else
    confirmed = confirm(QStringLiteral("Resume the display?"),
                        QStringLiteral("Resume only if the TRMNL screen does not show %1 and no other upload is "
                                       "running. The next delivery uploads the front page once.")
                            .arg(issue),
                        QStringLiteral("Resume Display"), QStringLiteral("Cancel"));
  if (!confirmed) return;
  // A run may have started while the question was open (it was asked for before).
  if (busy) {
    report(remark(QStringLiteral("Nothing changed: a check or delivery is running. Answer again when it has finished."),
                  health));
    return;
  }

  QHash<QString, QString> environment;
  if (!print) environment.insert(QStringLiteral("QUILLO_EINK_WEBHOOK"), unlockedWebhook.value_or(QString()));
  const QStringList arguments{QStringLiteral("settle"), held_delivery::settleFlag(kind, arrived)};
  const QString companion = companionPath();
  const std::chrono::milliseconds limit = runTimeLimit;
  busy = true;
  report(progress(print ? QStringLiteral("Recording your answer about the print…")
                        : QStringLiteral("Recording your answer about the display…")));
  auto* watcher = new QFutureWatcher<CommandResult>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, print, arrived, issue] {
    const CommandResult result = watcher->result();
    watcher->deleteLater();
    busy = false;
    refreshHolds();
    if (result.exitStatus != 0) {
      report(attention(QStringLiteral("Could not record your answer: ") + status_text::companionMessage(result.output)));
    } else if (print) {
      report(fine(arrived ? QStringLiteral("Recorded %1 as printed · printing goes on with the next issue").arg(issue)
                          : QStringLiteral("Printing resumed · the next delivery prints %1").arg(issue)));
    } else {
      report(fine(arrived ? QStringLiteral("Recorded %1 as shown on the display · uploads go on with the next issue").arg(issue)
                          : QStringLiteral("Display resumed · the next delivery uploads the front page of %1").arg(issue)));
    }
    emit settled();
    QTimer::singleShot(0, this, &AppDelegate::releaseHeldRuns);
  });
  watcher->setFuture(QtConcurrent::run([companion, arguments, environment, limit] {
    return command(companion, arguments, environment, limit);
  }));
}

}  // namespace quillo
