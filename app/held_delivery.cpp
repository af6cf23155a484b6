/*
 * Reads the markers the companion leaves when a print or display upload may or may not have
 * arrived, and lets the user settle them. look() inspects a marker without blocking a run that
 * holds it, and words() turns what it found into the settings card and the status line.
 * AppDelegate::refreshHolds() keeps printHold, displayHold, heardRefusal and holdsShown current
 * and feeds the form. settleHeld() asks the user, runs the companion's "settle" command off the
 * main thread, and then refreshes the holds before queueing the held runs.
 */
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
#include "common/records.hpp"
#include "common/state_layout.hpp"
#include "common/url.hpp"
#include "command.hpp"
#include "desktop.hpp"
#include "status_text.hpp"

namespace quillo {

namespace held_delivery {

// Gives none when the webhook does not parse. The folder name comes from the parsed address's
// href, not from the raw text.
std::optional<QString> displayDirectory(const QString& home, const QString& webhook) {
  const QByteArray address = webhook.toUtf8();
  const auto url = parse_url(byteView(address));
  if (!url) return std::nullopt;
  const std::string dir = std::string(state_layout::state_dir) + '/' + std::string(state_layout::displays_dir) + '/' +
                          state_layout::display_dir_name(url->href());
  return home + QLatin1Char('/') + QString::fromStdString(dir);
}

// The print marker is one per home and ignores the webhook. The display marker lives in the
// webhook's own folder, so an unparsable webhook gives none.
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
  // Any lstat failure, not only a missing file, counts as no marker and so no hold.
  if (::lstat(path.constData(), &before) != 0) return {};
  // A link or anything else that is not a plain file: no run made it, so it holds deliveries.
  if (!S_ISREG(before.st_mode)) {
    Hold odd;
    odd.started = QDateTime::fromSecsSinceEpoch(before.st_mtim.tv_sec);
    return {odd, false};
  }
  // O_NOFOLLOW refuses a link swapped in after the lstat, and O_NONBLOCK keeps open from waiting
  // on a FIFO.
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // A marker that vanished since the lstat means no hold. Any other failure gives a bare Hold, so
  // an unreadable marker still holds deliveries.
  if (fd < 0) return errno == ENOENT ? Look{} : Look{Hold{}, false};
  // A shared lock fails with EWOULDBLOCK only while someone holds an exclusive lock, which means a
  // run owns the marker. That case reports no hold with the second field true, and any other lock
  // error gives a bare Hold.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const bool locked = errno == EWOULDBLOCK;
    ::close(fd);
    return locked ? Look{std::nullopt, true} : Look{Hold{}, false};
  }
  struct stat held {};
  Hold hold;
  // If fstat fails, the hold has no start time and no details.
  if (::fstat(fd, &held) == 0) {
    hold.started = QDateTime::fromSecsSinceEpoch(held.st_mtim.tv_sec);
    // Markers are a few hundred bytes; anything larger is not read.
    if (held.st_size > 0 && held.st_size <= 64 * 1024) {
      QByteArray bytes(static_cast<qsizetype>(held.st_size), '\0');
      // A short read is cut to what arrived. A zero or failed read leaves the hold with only the
      // file's modification time.
      const ssize_t got = ::pread(fd, bytes.data(), static_cast<std::size_t>(bytes.size()), 0);
      if (got > 0) {
        bytes.truncate(got);
        // Parsing without exceptions turns malformed JSON into a value that is not an object, so
        // every detail stays empty.
        const auto record = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
        if (record.is_object()) {
          if (auto issue = record.find("issue"); issue != record.end() && issue->is_string())
            hold.issue = QString::fromStdString(issue->get<std::string>());
          if (auto printer = record.find("printer"); printer != record.end() && printer->is_string())
            hold.printer = QString::fromStdString(printer->get<std::string>());
          // startedAt replaces the file's modification time only when it is an unsigned integer.
          if (auto started = record.find("startedAt"); started != record.end() && started->is_number_unsigned())
            hold.started = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(started->get<std::uint64_t>()));
          const auto text = [&record](const char* key) {
            const auto found = record.find(key);
            return found != record.end() && found->is_string() ? QString::fromStdString(found->get<std::string>())
                                                               : QString();
          };
          // recorded means the companion wrote any outcome at all. A refusal takes its reason from
          // the diagnosis field, and every other outcome takes it from the reason field.
          hold.recorded = !text(records::outcome).isEmpty();
          hold.refused = text(records::outcome) == QString::fromUtf8(records::outcome_refused);
          hold.reason = hold.refused ? text(records::diagnosis) : text(records::reason);
          hold.cause = text(records::cause);
          // An HTTP status is kept only when it is unsigned and below 1000; otherwise httpStatus
          // keeps its default.
          if (auto status = record.find(records::http_status);
              status != record.end() && status->is_number_unsigned() && status->get<std::uint64_t>() < 1000)
            hold.httpStatus = static_cast<int>(status->get<std::uint64_t>());
        }
      }
    }
  }
  ::close(fd);
  return {hold, false};
}

// Turns the kind and the answer into the companion's settle flag; for example, print with arrived
// false gives --not-printed.
QString settleFlag(Kind kind, bool arrived) {
  if (kind == Kind::print) return arrived ? QStringLiteral("--printed") : QStringLiteral("--not-printed");
  return arrived ? QStringLiteral("--shown") : QStringLiteral("--not-shown");
}

// For a print hold, displayToo adds a note to the status line, but not to the card, that the
// display waits as well. A display hold's status never carries that note.
Words words(Kind kind, const Hold& hold, const QString& printer, bool displayToo) {
  Words said;
  const QString tail = displayToo ? QStringLiteral(" The display was not updated.") : QString();
  if (kind == Kind::print) {
    said.summary = QStringLiteral("Printing is on hold");
    said.arrived = QStringLiteral("It printed");
    said.notArrived = QStringLiteral("It did not print");
    // A refusal queued nothing, so this is the only case that offers Print it now. With no issue
    // and no reason, the card reads "The printer refused the held issue; nothing was queued. Check
    // the printer, then choose Print it now in Settings."
    if (hold.refused) {
      const QString issue = hold.issue.isEmpty() ? QStringLiteral("the held issue") : hold.issue;
      const QString why = hold.reason.isEmpty() ? QString() : status_text::refusalReason(hold.reason, printer);
      const QString instruction = QStringLiteral("Check the printer, then choose Print it now in Settings.");
      said.printNow = true;
      said.card = QStringLiteral("The printer refused %1; nothing was queued.").arg(issue) +
                  (why.isEmpty() ? QString() : QLatin1Char(' ') + why + QLatin1Char('.')) + QLatin1Char(' ') +
                  instruction;
      said.status = (why.isEmpty() ? QStringLiteral("Printing is on hold: the printer refused %1; nothing was queued. ")
                                         .arg(issue)
                                   : QStringLiteral("Printing is on hold: %1; %2 was not queued. ").arg(why, issue)) +
                    instruction + tail;
      return said;
    }
    const QString issue = hold.issue.isEmpty() ? QStringLiteral("An issue") : hold.issue;
    const QString instruction = QStringLiteral("Check the printer and its queue, then answer in Settings whether it printed.");
    // An unknown or empty cause adds nothing to the card.
    const QString cause = hold.cause == QString::fromUtf8(records::cause_timed_out)
                              ? QStringLiteral(" (the print system did not answer in time)")
                          : hold.cause == QString::fromUtf8(records::cause_killed)
                              ? QStringLiteral(" (the submission was stopped before the print system answered)")
                          : hold.cause == QString::fromUtf8(records::cause_no_answer)
                              ? QStringLiteral(" (the print system's answer was lost)")
                              : QString();
    // The card gives the clock time the submission started; the status line leaves it out.
    said.card = QStringLiteral("%1 was sent to %2 at %3 and may or may not have printed%4. ")
                    .arg(issue, printer, status_text::clockTime(hold.started), cause) +
                instruction;
    said.status = QStringLiteral("Printing is on hold: %1 may or may not have printed on %2. ").arg(issue, printer) +
                  instruction + tail;
    return said;
  }
  said.summary = QStringLiteral("The display is on hold");
  said.arrived = QStringLiteral("The screen shows it");
  said.notArrived = QStringLiteral("It does not");
  const QString issue = hold.issue.isEmpty() ? QStringLiteral("an issue") : hold.issue;
  // An HTTP status takes precedence over the cause; for example, status 500 gives " (TRMNL
  // answered HTTP 500)" whatever the cause says.
  const QString answered =
      hold.httpStatus != 0                                     ? QStringLiteral(" (TRMNL answered HTTP %1)").arg(hold.httpStatus)
      : hold.cause == QString::fromUtf8(records::cause_timed_out) ? QStringLiteral(" (TRMNL did not answer in time)")
      : hold.cause == QString::fromUtf8(records::cause_no_answer) ? QStringLiteral(" (no answer came from TRMNL)")
                                                                  : QString();
  const QString instruction = QStringLiteral("Look at the TRMNL screen, then answer in Settings whether it shows the page.");
  // TRMNL's own words are quoted only when an HTTP status came with them, with whitespace
  // collapsed and a single final full stop.
  const QString told = hold.httpStatus != 0 && !hold.reason.isEmpty()
                            ? QStringLiteral(" TRMNL said: ") + status_text::withoutFinalStop(hold.reason.simplified()) +
                                  QLatin1Char('.')
                            : QString();
  said.card = QStringLiteral("The front page of %1 was being uploaded to TRMNL at %2 and may or may not have arrived%3.")
                  .arg(issue, status_text::clockTime(hold.started), answered) +
              told + QLatin1Char(' ') + instruction;
  said.status =
      QStringLiteral("Display on hold: the front page of %1 may or may not have reached TRMNL%2. ").arg(issue, answered) +
      instruction;
  return said;
}

}  // namespace held_delivery

void AppDelegate::refreshHolds(bool rederive) {
  const QString home = QDir::homePath();
  // markerPath always gives a path for the print kind, so dereferencing it here cannot fail. The
  // second field of a Look is ignored, so a marker locked by a running companion shows no hold.
  const held_delivery::Look print = held_delivery::look(*held_delivery::markerPath(held_delivery::Kind::print, home, {}));
  std::optional<held_delivery::Look> display;
  // The display marker is looked at only while the webhook is unlocked, because its folder depends
  // on the webhook.
  if (unlockedWebhook)
    if (const auto marker = held_delivery::markerPath(held_delivery::Kind::display, home, *unlockedWebhook))
      display = held_delivery::look(*marker);
  printHold = print.hold;
  displayHold = display ? display->hold : std::nullopt;
  // A refusal heard during a run fills in a hold whose marker has no outcome recorded yet, but
  // only when it names the same issue. The heard refusal is dropped once no print hold remains.
  if (printHold && !printHold->recorded && heardRefusal &&
      heardRefusal->issue == printHold->issue) {
    printHold->refused = true;
    printHold->reason = heardRefusal->reason;
  }
  if (!printHold) heardRefusal.reset();

  // The hold card: the print first, as it blocks every later issue; then the display.
  const std::optional<held_delivery::Words> said = holdWords();
  // holdKind 1 means print, 2 means display and 0 means none; a print hold wins when both exist.
  form.set(&SettingsModel::holdKind, printHold ? 1 : displayHold ? 2 : 0);
  form.set(&SettingsModel::holdText, said ? said->card : QString());
  form.set(&SettingsModel::holdArrived, said ? said->arrived : QString());
  form.set(&SettingsModel::holdNotArrived, said ? said->notArrived : QString());
  form.set(&SettingsModel::holdPrintNowOffered, said && said->printNow);

  // The status line follows a hold that came, went or changed; the header, the tray icon and
  // the notification follow at once.
  const auto shown = [](const std::optional<held_delivery::Hold>& hold) {
    return hold ? hold->issue + QLatin1Char(':') + (hold->refused ? QStringLiteral("refused:") + hold->reason : QString())
                : QString();
  };
  // Empty while nothing is held.
  const QString holds = printHold || displayHold
                            ? QStringLiteral("print:") + shown(printHold) +
                                  (printHold ? QLatin1Char(':') + printerDescription(printHold->printer) : QString()) +
                                  QStringLiteral("|display:") + shown(displayHold)
                            : QString();
  // holds sums up what is shown: each hold's issue, its refusal reason and the printer's
  // description. Any change to these re-derives the status from lastOutcome, but only when the
  // caller asks for it and no run is busy; otherwise only the menu is refreshed.
  const bool changed = holds != holdsShown;
  holdsShown = holds;
  if (changed && rederive && !busy)
    report(lastOutcome);
  else
    refreshMenu();
}

// The printer is named by its description, or "the printer" when the marker named none.
// destination().displays() decides whether the print status warns that the display waits too.
std::optional<held_delivery::Words> AppDelegate::holdWords() const {
  if (printHold)
    return held_delivery::words(held_delivery::Kind::print, *printHold,
                                printHold->printer.isEmpty() ? QStringLiteral("the printer")
                                                             : printerDescription(printHold->printer),
                                destination().displays());
  if (displayHold) return held_delivery::words(held_delivery::Kind::display, *displayHold, QString(), false);
  return std::nullopt;
}

// Gives the hold's status line as an attention outcome, or none while nothing is held.
std::optional<Outcome> AppDelegate::holdOutcome() const {
  const std::optional<held_delivery::Words> said = holdWords();
  if (!said) return std::nullopt;
  return attention(said->status);
}

void AppDelegate::settleHeld(held_delivery::Kind kind, bool arrived, bool printNow) {
  // Markers are re-read before asking, so the answer applies to the hold as it is now. If the hold
  // has gone, only the menu is refreshed.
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
  // Print it now asks no question. It goes ahead only for a refused print hold answered as not
  // arrived.
  if (printNow)
    // The print system refused the job: nothing was queued, so printing it now prints it once.
    confirmed = print && !arrived && hold->refused;
  else if (print && arrived)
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
  // Only the display settle gets the webhook, through the environment, so the companion can find
  // that webhook's folder.
  if (!print) environment.insert(QStringLiteral("QUILLO_EINK_WEBHOOK"), unlockedWebhook.value_or(QString()));
  const QStringList arguments{QStringLiteral("settle"), held_delivery::settleFlag(kind, arrived)};
  const QString companion = companionPath();
  // Copies are taken here so that the worker thread never touches the delegate.
  const std::chrono::milliseconds limit = runTimeLimit;
  // busy is set before launching and cleared only in the finished handler, which turns away other
  // runs and second answers meanwhile.
  busy = true;
  report(progress(print ? QStringLiteral("Recording your answer about the print…")
                        : QStringLiteral("Recording your answer about the display…")));
  auto* watcher = new QFutureWatcher<CommandResult>(this);
  // The watcher is owned by the delegate, so this handler runs on the delegate's thread.
  // refreshHolds(false) updates the card without re-deriving the status, because a report follows
  // at once.
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, print, arrived, issue] {
    const CommandResult result = watcher->result();
    watcher->deleteLater();
    busy = false;
    refreshHolds(false);
    if (result.exitStatus != 0) {
      report(remark(QStringLiteral("Could not record your answer: ") + status_text::companionMessage(result.output),
                    Health::attention));
    } else if (arrived) {
      report(fine(print ? QStringLiteral("Recorded %1 as printed · printing goes on with the next issue").arg(issue)
                        : QStringLiteral("Recorded %1 as shown on the display · uploads go on with the next issue").arg(issue)));
    } else {
      // Not arrived: delivered now, not at the next tick.
      report(fine(print ? QStringLiteral("Printing resumed · printing %1 now").arg(issue)
                        : QStringLiteral("Display resumed · uploading the front page of %1 now").arg(issue)));
      // heldDelivery marks that the released runs should deliver at once rather than wait for the
      // next tick.
      heldDelivery = true;
    }
    emit settled();
    // The zero-delay timer runs releaseHeldRuns after this handler and the settled() receivers
    // have returned.
    QTimer::singleShot(0, this, &AppDelegate::releaseHeldRuns);
  });
  // The companion runs on Qt's thread pool with the copied arguments, environment and
  // runTimeLimit.
  watcher->setFuture(QtConcurrent::run([companion, arguments, environment, limit] {
    return command(companion, arguments, environment, limit);
  }));
}

}  // namespace quillo
