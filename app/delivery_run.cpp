/*
 * Runs one check-and-deliver cycle against the service and reports how it ended. deliveryCycle
 * calls checkStep for the offered issue. When delivery is asked for, it then calls printStep and
 * then displayStep, each reaching the outside world only through a RunEffects bundle. conclude
 * joins the steps' words into one status line separated by " · ", and a print that does not reach
 * its queue stops the display step. AppDelegate::runAgent gathers the current settings, runs the
 * cycle on a worker thread and reports the Outcome back on the main thread. Runs asked for while a
 * confirmation is open are parked in held flags and started later by releaseHeldRuns.
 */
#include "delivery_run.hpp"

#include <QDir>
#include <expected>
#include <QFutureWatcher>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QtConcurrent>
#include <nlohmann/json.hpp>

#include "app_delegate.hpp"
#include "bounded_read.hpp"
#include "bundle_paths.hpp"
#include "byte_view.hpp"
#include "common/result_lines.hpp"
#include "common/records.hpp"
#include "common/sha256.hpp"
#include "common/state_layout.hpp"
#include "desktop.hpp"
#include "held_delivery.hpp"
#include "notifications.hpp"
#include "printer_list.hpp"
#include "previews.hpp"
#include "status_text.hpp"

namespace quillo {

namespace {

const QString separator = QStringLiteral(" · ");

// Parses without exceptions, so invalid text yields a discarded value that fails is_object() in
// the callers.
nlohmann::json parseJson(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

// Absent and non-string members both give nullopt, so comparing the result with a string constant
// is simply false for them.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

// Binds the real effects: the companion command under the given time limit, rendering with the
// given renderer, bounded file reads, a queue's description, and the clock.
RunEffects standardRunEffects(std::chrono::milliseconds limit, QString renderer) {
  return {
      [limit](const QString& companion, const QStringList& arguments, const QHash<QString, QString>& variables) {
        return command(companion, arguments, variables, limit);
      },
      [renderer](const QString& pdf, const QString& frame, DisplayModel model, DisplayPhotos photos,
                 DisplayLayout layout) { return renderFrame(renderer, pdf, frame, model, photos, layout); },
      readBounded,
      [](const QString& queue) {
        // The printers are listed on every call; value() falls back to the queue name itself when
        // the queue has no description.
        const PrinterList list = listPrinters();
        return list.descriptions.value(queue, queue);
      },
      [] { return QDateTime::currentDateTime(); },
  };
}

// Every line is scanned. A printing-disabled or no-issue line returns at once, even after an
// already-printed line, so permissionChanged outranks alreadyPrinted. Output with none of these
// lines counts as submitted.
PrintOutcome judgePrint(const QString& output) {
  const QStringList lines = output.split(QLatin1Char('\n'));
  bool already = false;
  for (const QString& text : lines) {
    const QByteArray bytes = text.toUtf8();
    std::string_view line = byteView(bytes);
    // A trailing carriage return is dropped so that lines from CRLF output compare equal to the
    // constants.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == result_lines::printing_disabled || line == result_lines::no_issue) return PrintOutcome::permissionChanged;
    if (line.starts_with(result_lines::already_printed)) already = true;
  }
  return already ? PrintOutcome::alreadyPrinted : PrintOutcome::submitted;
}

// True only when the output is a JSON object whose state string equals already_synced; anything
// unparsable counts as not already synced.
bool alreadySynced(const QString& output) {
  const auto result = parseJson(output);
  return result.is_object() && stringMember(result, "state") == result_lines::already_synced;
}

QString firstCharacters(const QString& text, int count) {
  QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
  qsizetype end = 0;
  for (int taken = 0; taken < count; ++taken) {
    const qsizetype next = boundaries.toNextBoundary();
    if (next < 0) return text;
    end = next;
  }
  return text.left(end);
}

namespace {

// What the person is told about a key the service refused.
Notice refusedKeyNotice() {
  return {QStringLiteral("refused-key"), QStringLiteral("Your delivery key was refused"),
          QString::fromUtf16(status_text::refusedKey), true};
}

// The issue a check found ready.
struct Ready {
  QString issue;
  QString pdf;
};

// How one destination's step ended: its outcome and the words the status line gets for it.
struct Step {
  StepOutcome outcome;
  QString words;  // an item ("Sent to print queue") or, for a step that stops the run, its status
  Health health = Health::fine;
  std::optional<Notice> failure;
  std::optional<QDateTime> retryAt;
  bool whole = false;  // `words` is the whole status (the refused key): no items before it
};

// Both delivered and alreadyDone count as reaching the destination; held, waiting and stopped do
// not.
bool reached(const StepOutcome& step) {
  return step.state == StepOutcome::State::delivered || step.state == StepOutcome::State::alreadyDone;
}

// When the display may try again: five minutes after the last attempt or upload recorded in
// its connection directory, or after now when neither says.
QDateTime nextDisplayTry(const RunSettings& run, const RunEffects& effects) {
  qint64 latest = effects.now().toSecsSinceEpoch();
  if (const auto dir = held_delivery::displayDirectory(run.home, run.webhook.value_or(QString()))) {
    // Both records are read, and the later of their times decides.
    for (const auto& [name, member] : {std::pair{"last-attempt.json", "attemptedAt"}, std::pair{"last-synced.json", "uploadedAt"}}) {
      const auto bytes = effects.readFile(*dir + QLatin1Char('/') + QLatin1String(name), stateRecordLimit);
      if (!bytes) continue;
      const auto record = nlohmann::json::parse(bytes->constData(), bytes->constData() + bytes->size(), nullptr, false);
      if (!record.is_object()) continue;
      const auto at = record.find(member);
      if (at != record.end() && at->is_number_unsigned())
        latest = std::max(latest - 300, static_cast<qint64>(at->get<std::uint64_t>())) + 300;
    }
  }
  // The result is never earlier than one minute from now, so an old record cannot schedule an
  // immediate retry; with no records it is now plus 60 seconds.
  return QDateTime::fromSecsSinceEpoch(std::max(latest, effects.now().toSecsSinceEpoch() + 60));
}

}  // namespace

// Only steps that actually delivered are mentioned; alreadyDone and the other states add nothing,
// and with neither step delivered there is no notice at all.
std::optional<Notice> deliveredNotice(const Outcome& outcome) {
  QStringList parts;
  if (outcome.print.state == StepOutcome::State::delivered)
    parts << QStringLiteral("%1 was sent to %2.").arg(outcome.issue, outcome.printer);
  if (outcome.display.state == StepOutcome::State::delivered)
    parts << QStringLiteral("The front page of %1 was uploaded to your TRMNL display; it shows after the display's next "
                            "refresh.")
                 .arg(outcome.issue);
  if (parts.isEmpty()) return std::nullopt;
  return Notice{QStringLiteral("delivered:") + outcome.issue, QStringLiteral("Your newspaper is here"),
                parts.join(QLatin1Char(' ')), false};
}

namespace {

using State = StepOutcome::State;

// These two variables carry the service address and key to the companion; the display step passes
// only its webhook variable instead.
QHash<QString, QString> serviceVariables(const RunSettings& run) {
  return {{QStringLiteral("QUILLO_URL"), run.origin}, {QStringLiteral("QUILLO_PRINT_TOKEN"), run.token}};
}

// Check: the issue the service offers now, or how the run ends without one.
std::expected<Ready, Outcome> checkStep(const RunSettings& run, const RunEffects& effects) {
  // A display-only run asks for at most four pages; every other destination uses the configured
  // page limit.
  const QString downloadLimit =
      run.destination == DeliveryDestination::display ? QStringLiteral("4") : QString::number(run.pageLimit);
  const CommandResult check = effects.companion(
      run.companion, {QStringLiteral("download"), QStringLiteral("--max-pages"), downloadLimit}, serviceVariables(run));
  // A non-zero exit is treated like unparsable output, so output from a failed run is never read
  // as a record.
  const auto record = check.exitStatus == 0 ? parseJson(check.output) : nlohmann::json(nlohmann::json::value_t::discarded);
  if (!record.is_object()) {
    QString reason = check.output.trimmed();
    // With a zero exit the reason is the trimmed raw output. With a non-zero exit stepFailure
    // interprets the result, and a refused key ends the check with its own notice.
    if (check.exitStatus != 0) {
      const status_text::StepFailure failure =
          status_text::stepFailure(check, status_text::hostOf(run.origin), run.companion);
      if (failure.kind == status_text::StepFailure::Kind::refusedKey)
        return std::unexpected(attention(failure.reason, refusedKeyNotice()));
      reason = failure.reason;
    }
    // A check that stops deliveries is told once, as any other failure that does.
    std::optional<Notice> told;
    // Only a delivery run, or any run with automatic delivery on, gets a notice; a manual check
    // with automatic delivery off only updates the status.
    if (run.delivery || run.automatic)
      told = Notice{QStringLiteral("check-failed:") + reason, QStringLiteral("Quillo could not fetch your newspaper"),
                    reason, true};
    return std::unexpected(failing(QStringLiteral("Check failed: ") + reason, told));
  }
  // The disabled and waiting states are answered before issue and pdf are required, so those
  // records need neither member.
  const auto state = stringMember(record, "state");
  if (state == result_lines::download_disabled)
    return std::unexpected(attention(QStringLiteral("Enable local delivery in Quillo web preferences")));
  if (state == result_lines::download_waiting) return std::unexpected(fine(QStringLiteral("Waiting for your first issue")));
  const auto issue = stringMember(record, "issue");
  const auto pdf = stringMember(record, "pdf");
  if (!issue || !pdf) return std::unexpected(failing(QStringLiteral("No validated issue available")));
  return Ready{QString::fromStdString(*issue), QString::fromStdString(*pdf)};
}

// Print: the issue once on the chosen printer. `printer` gets the queue's description.
Step printStep(const RunSettings& run, const RunEffects& effects, const Ready& ready, QString& printer) {
  Step step;
  // The PDF is read up to issueCopyLimit, and a failed read stops the print before the companion
  // is called.
  const auto bytes = effects.readFile(ready.pdf, issueCopyLimit);
  if (!bytes) {
    step.outcome = {State::stopped, QStringLiteral("Validated PDF is unavailable"), {}};
    step.words = step.outcome.reason;
    step.health = Health::failing;
    return step;
  }
  // The digest of the bytes just read is passed as --expected-sha256 alongside the expected issue,
  // tying the print request to the file this run read.
  const std::string digest = sha256_hex(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())));
  const CommandResult printed = effects.companion(
      run.companion,
      {QStringLiteral("print"), QStringLiteral("--printer"), run.printer, QStringLiteral("--max-pages"),
       QString::number(run.pageLimit), QStringLiteral("--expected-issue"), ready.issue,
       QStringLiteral("--expected-sha256"), QString::fromStdString(digest)},
      serviceVariables(run));
  // The description is looked up whatever the outcome, so the status and notices can name the
  // printer.
  printer = effects.printerTitle(run.printer);
  if (printed.exitStatus == 0) {
    // Only a zero exit is judged by its output; every non-zero exit falls through to the failure
    // handling below.
    switch (judgePrint(printed.output)) {
      case PrintOutcome::permissionChanged:
        step.outcome = {State::stopped, QStringLiteral("delivery permission changed"), {}};
        step.words = QStringLiteral("Print stopped: delivery permission changed");
        step.health = Health::failing;
        return step;
      case PrintOutcome::alreadyPrinted:
        step.outcome.state = State::alreadyDone;
        step.words = QStringLiteral("Already printed");
        return step;
      case PrintOutcome::submitted:
        step.outcome.state = State::delivered;
        step.words = QStringLiteral("Sent to print queue");
        return step;
    }
  }
  const status_text::StepFailure failure =
      status_text::stepFailure(printed, status_text::hostOf(run.origin), run.companion);
  // A print that failed stops the display too, and the status says so.
  const QString tail = run.destination.displays() ? QStringLiteral(" The display was not updated.") : QString();
  // A refused key sets whole, so conclude drops any earlier items and the key's reason becomes the
  // entire status.
  if (failure.kind == status_text::StepFailure::Kind::refusedKey) {
    step.outcome = {State::stopped, failure.reason, {}};
    step.words = failure.reason + tail;
    step.health = Health::attention;
    step.failure = refusedKeyNotice();
    step.whole = true;
    return step;
  }
  // The marker stands: nothing prints until a person answers. What it records is what is said.
  const held_delivery::Look marker = held_delivery::look(*held_delivery::markerPath(held_delivery::Kind::print, run.home, {}));
  // When a marker exists, the held state wins over the failure's own reason: the outcome carries
  // the hold and the words come from held_delivery::words.
  if (marker.hold) {
    held_delivery::Hold hold = *marker.hold;
    // A marker without an issue is attributed to the issue this run tried.
    if (hold.issue.isEmpty()) hold.issue = ready.issue;
    // A marker written before outcomes were recorded: lp's refusal, as this run heard it.
    if (!hold.recorded && failure.kind == status_text::StepFailure::Kind::companion) {
      if (status_text::lpRefused(failure.message)) {
        hold.refused = true;
        hold.reason = status_text::lpDiagnosis(failure.message);
      }
    }
    step.outcome = {State::held, QString(), hold};
    step.words = held_delivery::words(held_delivery::Kind::print, hold, printer, run.destination.displays()).status;
    step.health = Health::attention;
    step.whole = true;
    return step;
  }
  // Failures the companion reported are reworded for the printer; other kinds keep stepFailure's
  // reason.
  const QString reason = failure.kind == status_text::StepFailure::Kind::companion
                             ? status_text::printReason(failure.message, printer)
                             : failure.reason;
  step.outcome = {State::stopped, reason, {}};
  step.words = QStringLiteral("Print stopped: ") + reason + tail;
  step.health = Health::failing;
  // The notice identifier is built from the reason, so two runs failing the same way produce equal
  // identifiers.
  step.failure = Notice{QStringLiteral("print-stopped:") + reason, QStringLiteral("Printing stopped"),
                        QStringLiteral("%1 was not printed: %2. Quillo tries again at the next check.")
                            .arg(ready.issue, status_text::withoutFinalStop(reason)),
                        true};
  return step;
}

// Display: the front page drawn and uploaded once.
Step displayStep(const RunSettings& run, const RunEffects& effects, const Ready& ready) {
  Step step;
  const QString frame = framePath(ready.pdf, QStringLiteral("display.png"));
  // render returns a failure text, or nothing on success.
  if (const auto failure = effects.render(ready.pdf, frame, run.model, run.photos, run.layout)) {
    step.outcome = {State::stopped, *failure, {}};
    step.words = QStringLiteral("Display render failed: ") + *failure;
    step.health = Health::failing;
    step.failure = Notice{QStringLiteral("display-stopped:") + *failure, QStringLiteral("The display was not updated"),
                          QStringLiteral("The front page of %1 could not be drawn: %2").arg(ready.issue, *failure), true};
    return step;
  }
  const QString webhook = run.webhook.value_or(QString());
  // Width and height come from the display model, so the upload states the frame's size.
  const CommandResult synced = effects.companion(
      run.companion,
      {QStringLiteral("sync"), QStringLiteral("--image"), frame, QStringLiteral("--issue"), ready.issue,
       QStringLiteral("--width"), QString::number(run.model.width()), QStringLiteral("--height"),
       QString::number(run.model.height())},
      {{QStringLiteral("QUILLO_EINK_WEBHOOK"), webhook}});
  if (synced.exitStatus == 0) {
    const bool before = alreadySynced(synced.output);
    step.outcome.state = before ? State::alreadyDone : State::delivered;
    step.words = before ? QStringLiteral("Display already synced") : QStringLiteral("Uploaded to TRMNL · awaiting screen refresh");
    return step;
  }
  const status_text::StepFailure failure = status_text::stepFailure(synced, status_text::hostOf(webhook), run.companion);
  const auto markerPath = held_delivery::markerPath(held_delivery::Kind::display, run.home, webhook);
  // Without a connection directory there is no marker path, and an empty Look means no hold.
  const held_delivery::Look marker = markerPath ? held_delivery::look(*markerPath) : held_delivery::Look{};
  // Unlike a print hold, this does not set whole, so an earlier "Sent to print queue" stays in the
  // status.
  if (marker.hold) {
    held_delivery::Hold hold = *marker.hold;
    if (hold.issue.isEmpty()) hold.issue = ready.issue;
    step.outcome = {State::held, QString(), hold};
    step.words = held_delivery::words(held_delivery::Kind::display, hold, QString(), false).status;
    step.health = Health::attention;
    return step;
  }
  const bool companionSaid = failure.kind == status_text::StepFailure::Kind::companion;
  const bool paced = companionSaid && failure.message.startsWith(QString::fromUtf8(result_lines::display_wait));
  const bool limited = companionSaid && status_text::rejectedStatus(failure.message) == 429;
  // Either the companion's pacing message or an HTTP 429 rejection becomes a wait rather than a
  // failure, with neutral health and a retry time.
  if (paced || limited) {
    step.retryAt = nextDisplayTry(run, effects);
    step.outcome.state = State::waiting;
    step.words = (limited ? QStringLiteral("Display waiting: TRMNL's rate limit was reached (HTTP 429); next try at %1.")
                          : QStringLiteral("Display waiting: TRMNL takes one upload every five minutes; next try at %1."))
                     .arg(status_text::clockTime(*step.retryAt));
    step.health = Health::neutral;
    return step;
  }
  const QString reason = companionSaid ? status_text::displayReason(failure.message, webhook) : failure.reason;
  step.outcome = {State::stopped, reason, {}};
  step.words = QStringLiteral("Display stopped: ") + reason;
  // For a refused key the words are only its reason; because whole is set, conclude drops earlier
  // items.
  step.whole = failure.kind == status_text::StepFailure::Kind::refusedKey;
  if (step.whole) step.words = failure.reason;
  step.health = Health::failing;
  step.failure = Notice{QStringLiteral("display-stopped:") + reason, QStringLiteral("The display was not updated"),
                        QStringLiteral("The front page of %1 was not uploaded: %2").arg(ready.issue, reason), true};
  return step;
}

// Whether `issue` has reached every destination of the run, by the receipts.
bool delivered(const RunSettings& run, const RunEffects& effects, const QString& issue) {
  // Only the presence of receipts is checked. For printing, a readable per-issue print receipt is
  // enough. For the display, a per-issue upload record is enough, and otherwise last-synced.json
  // must name this issue. A run with both destinations needs both.
  if (run.destination.prints()) {
    const QString receipt = run.home + QLatin1Char('/') +
                            QString::fromUtf8(state_layout::state_dir.data(), state_layout::state_dir.size()) +
                            QLatin1Char('/') + QString::fromUtf8(records::printed_dir.data(), records::printed_dir.size()) +
                            QLatin1Char('/') + issue +
                            QString::fromUtf8(records::receipt_extension.data(), records::receipt_extension.size());
    if (!effects.readFile(receipt, stateRecordLimit)) return false;
  }
  if (run.destination.displays()) {
    const auto dir = held_delivery::displayDirectory(run.home, run.webhook.value_or(QString()));
    if (!dir) return false;
    const QString upload = *dir + QLatin1Char('/') +
                           QString::fromUtf8(records::uploaded_dir.data(), records::uploaded_dir.size()) + QLatin1Char('/') +
                           issue + QString::fromUtf8(records::receipt_extension.data(), records::receipt_extension.size());
    if (effects.readFile(upload, stateRecordLimit)) return true;
    const auto bytes = effects.readFile(*dir + QStringLiteral("/last-synced.json"), stateRecordLimit);
    if (!bytes) return false;
    const auto record = nlohmann::json::parse(bytes->constData(), bytes->constData() + bytes->size(), nullptr, false);
    // The older single record counts only when its issue member equals this issue exactly.
    if (!record.is_object() || stringMember(record, "issue") != issue.toStdString()) return false;
  }
  return true;
}

// The status of a run whose steps so far said `items`, ended (or not) by `last`.
void conclude(Outcome& out, QStringList& items, const Step& last) {
  // Words marked whole replace everything said before them.
  if (last.whole) items.clear();
  items << last.words;
  out.status = items.join(separator);
  // failure, retryAt and health change only for a step that did not reach its destination.
  // Example: a delivered print followed by a waiting display gives two items, so health stays
  // fine; a display-only wait has one item and keeps its neutral health.
  if (!reached(last.outcome)) {
    out.failure = last.failure;
    out.retryAt = last.retryAt;
    // A wait after a delivery that went through is fine; a wait alone has its own end.
    out.health = last.outcome.state == State::waiting && items.size() > 1 ? Health::fine : last.health;
  }
}

}  // namespace

// A failed check returns its outcome directly. Without delivery, the cycle only reports whether
// the receipts show the issue delivered and whether automatic delivery is on.
Outcome deliveryCycle(const RunSettings& run, const RunEffects& effects) {
  const std::expected<Ready, Outcome> ready = checkStep(run, effects);
  if (!ready) return ready.error();

  Outcome out = fine(QString());
  out.issue = ready->issue;
  if (!run.delivery) {
    out.status = (delivered(run, effects, ready->issue) ? QStringLiteral("Latest issue already delivered · automatic delivery ")
                                                         : QStringLiteral("Latest issue ready · automatic delivery ")) +
                 (run.automatic ? QStringLiteral("on") : QStringLiteral("off"));
    return out;
  }
  QStringList items;
  if (run.destination.prints()) {
    const Step printed = printStep(run, effects, *ready, out.printer);
    out.print = printed.outcome;
    conclude(out, items, printed);
    // A print that did not reach its queue ends the run before the display step, so the display is
    // not updated with an issue that failed to print.
    if (!reached(printed.outcome) || !run.destination.displays()) return out;
  }
  if (run.destination.displays()) {
    const Step shown = displayStep(run, effects, *ready);
    out.display = shown.outcome;
    conclude(out, items, shown);
  }
  return out;
}

void AppDelegate::runAgent(bool delivery) {
  if (previewMode) return;
  // While a confirmation is open, the request is remembered instead of run. Delivery and check
  // requests are flagged separately, so a held check never turns a held delivery into a check.
  if (holding > 0) {
    (delivery ? heldDelivery : heldCheck) = true;
    return;
  }
  // These requests are dropped, not held: only one run at a time, and only with an unlocked
  // non-empty token.
  if (busy || !unlockedToken || unlockedToken->isEmpty()) return;

  // The settings as stored now, whoever wrote them last.
  reloadSettings();
  // RunSettings is filled as a value and captured by copy in the worker lambda, so the worker
  // reads no delegate state.
  RunSettings run;
  run.delivery = delivery;
  run.token = *unlockedToken;
  run.webhook = unlockedWebhook;
  run.origin = origin();
  run.destination = destination();
  run.model = model();
  run.photos = photos();
  run.layout = layout();
  run.printer = printer();
  run.pageLimit = pageLimit();
  run.automatic = automatic();
  run.companion = companionPath();
  run.renderer = bundle::renderer(bundlePath());
  run.home = QDir::homePath();
  run.limit = runTimeLimit;

  // The key goes only to the service it was unlocked or saved for; another writer of the
  // settings may have changed the stored origin since.
  if (keyOrigin != run.origin) {
    // The window offers Unlock… for it.
    form.set(&SettingsModel::keySaved, true);
    // The key is not sent when the origin it was unlocked for differs from the stored one; the
    // window is set to ask for it again.
    form.set(&SettingsModel::needsUnlock, true);
    report(attention(QStringLiteral("Authorize your connection in Settings")));
    return;
  }
  // A delivery without a printer or webhook for its destinations stops here, while a check goes
  // ahead.
  if (delivery && ((run.destination.prints() && run.printer.isEmpty()) || (run.destination.displays() && !run.webhook))) {
    report(attention(QStringLiteral("Finish device setup in Settings")));
    return;
  }

  busy = true;
  // Any pending wait-retry is cancelled, because this run replaces it.
  retry.reset();
  refreshHolds();
  report(progress(delivery ? QStringLiteral("Delivering your newspaper…") : QStringLiteral("Checking for a new issue…")));

  auto* watcher = new QFutureWatcher<Outcome>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, delivery] {
    Outcome result = watcher->result();
    watcher->deleteLater();
    busy = false;
    // The status is cut to 400 grapheme clusters before it is reported.
    result.status = firstCharacters(result.status, 400);
    // The description is stored under the printer setting as read when the run finishes.
    if (!result.printer.isEmpty()) printerDescriptions.insert(printer(), result.printer);
    // What this run heard of a refusal, for a marker that does not record it.
    if (result.print.hold && result.print.hold->refused) heardRefusal = result.print.hold;
    refreshHolds(false);
    report(result);
    if (notifyOnDelivery())
      if (const auto told = deliveredNotice(result)) {
        QPointer<AppDelegate> self(this);
        // The callback holds a QPointer, so an identifier arriving after the delegate is gone is
        // ignored.
        notifier->notify(*told, 0, [self](uint id) {
          if (self) self->deliveredIds.append(id);
        });
      }
    // A delivery asked for is tried again once TRMNL's wait is over.
    if (delivery && result.retryAt) {
      retry = std::make_unique<QTimer>();
      retry->setSingleShot(true);
      // The interval is the time until retryAt plus one second, and never less than one second.
      // Example: retryAt 90 s away gives 91000 ms. The timeout goes through releaseHeldRuns, so
      // the retry still waits for an open question or a busy run.
      retry->setInterval(static_cast<int>(std::max<qint64>(
          1000, QDateTime::currentDateTime().msecsTo(*result.retryAt) + 1000)));
      connect(retry.get(), &QTimer::timeout, this, [this] {
        heldDelivery = true;
        releaseHeldRuns();
      });
      retry->start();
    }
    emit runFinished(status);
    // Deferred so that any request held during the run starts after this handler has returned.
    QTimer::singleShot(0, this, &AppDelegate::releaseHeldRuns);
  });
  const std::chrono::milliseconds limit = runTimeLimit;
  // Only copies of run and limit enter the worker; the effects are built inside the worker thread.
  watcher->setFuture(QtConcurrent::run([run, limit] { return deliveryCycle(run, standardRunEffects(limit, run.renderer)); }));
}

void AppDelegate::tick() {
  if (holding > 0) {
    heldTick = true;
    return;
  }
  // The automatic setting is read after a reload, so a tick follows the stored value at this
  // moment.
  reloadSettings();
  runAgent(automatic());
}

bool AppDelegate::confirm(const QString& message, const QString& informativeText, const QString& accept,
                          const QString& cancel, ConfirmDefault preset) {
  // The question runs a nested event loop: timer ticks and finished reads still arrive in it.
  ++holding;
  // holding was raised just before this call, so ticks and run requests arriving in the nested
  // loop only set held flags.
  const bool accepted = preset == ConfirmDefault::cancel
                            ? desktop->confirmCancelDefault(message, informativeText, accept, cancel)
                            : desktop->confirm(message, informativeText, accept, cancel);
  --holding;
  // After the answer has been acted on.
  QTimer::singleShot(0, this, &AppDelegate::releaseHeldRuns);
  return accepted;
}

void AppDelegate::releaseHeldRuns() {
  // Nothing is started while a question is open or a run is busy; the flags stay set until a later
  // call.
  if (holding > 0 || busy || !(heldTick || heldCheck || heldDelivery)) return;
  reloadSettings();
  // A held tick becomes a delivery only if automatic delivery is on now. Example: a tick held
  // while automatic was on, then switched off during the question, becomes a check.
  const bool delivery = heldDelivery || (heldTick && automatic());
  // All three flags are cleared before runAgent, so one release starts at most one run.
  heldTick = heldCheck = heldDelivery = false;
  runAgent(delivery);
}

}  // namespace quillo
