#include "delivery_run.hpp"

#include <QDir>
#include <QFutureWatcher>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QtConcurrent>
#include <nlohmann/json.hpp>

#include "app_delegate.hpp"
#include "bounded_read.hpp"
#include "byte_view.hpp"
#include "common/result_lines.hpp"
#include "common/sha256.hpp"
#include "desktop.hpp"
#include "held_delivery.hpp"
#include "notifications.hpp"
#include "printer_list.hpp"
#include "previews.hpp"
#include "status_text.hpp"

namespace quillo {

namespace {

const QString separator = QStringLiteral(" · ");

nlohmann::json parseJson(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

RunEffects standardRunEffects(std::chrono::milliseconds limit) {
  return {
      [limit](const QString& companion, const QStringList& arguments, const QHash<QString, QString>& variables) {
        return command(companion, arguments, variables, limit);
      },
      renderFrame,
      readBounded,
      [](const QString& queue) {
        const PrinterList list = listPrinters();
        return list.descriptions.value(queue, queue);
      },
      [] { return QDateTime::currentDateTime(); },
  };
}

PrintOutcome judgePrint(const QString& output) {
  const QStringList lines = output.split(QLatin1Char('\n'));
  bool already = false;
  for (const QString& text : lines) {
    const QByteArray bytes = text.toUtf8();
    std::string_view line = byteView(bytes);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == result_lines::printing_disabled || line == result_lines::no_issue) return PrintOutcome::permissionChanged;
    if (line.starts_with(result_lines::already_printed)) already = true;
  }
  return already ? PrintOutcome::alreadyPrinted : PrintOutcome::submitted;
}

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

// The status for a failed step that is not about the key; `text` is stepFailure's.
Outcome stepStopped(const QString& text) {
  if (text == QString::fromUtf16(status_text::refusedKey)) return attention(text, refusedKeyNotice());
  return failing(text);
}

// When the display may try again: five minutes after the last attempt or upload recorded in
// its connection directory, or after now when neither says.
QDateTime nextDisplayTry(const RunSettings& run, const RunEffects& effects) {
  qint64 latest = effects.now().toSecsSinceEpoch();
  if (const auto dir = held_delivery::displayDirectory(run.home, run.webhook.value_or(QString()))) {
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
  return QDateTime::fromSecsSinceEpoch(std::max(latest, effects.now().toSecsSinceEpoch() + 60));
}

}  // namespace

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

Outcome deliveryCycle(const RunSettings& run, const RunEffects& effects) {
  const QHash<QString, QString> service{{QStringLiteral("QUILLO_URL"), run.origin},
                                        {QStringLiteral("QUILLO_PRINT_TOKEN"), run.token}};
  const QString downloadLimit =
      run.destination == DeliveryDestination::display ? QStringLiteral("4") : QString::number(run.pageLimit);

  // Check.
  const CommandResult check =
      effects.companion(run.companion, {QStringLiteral("download"), QStringLiteral("--max-pages"), downloadLimit}, service);
  const auto record = check.exitStatus == 0 ? parseJson(check.output) : nlohmann::json(nlohmann::json::value_t::discarded);
  if (!record.is_object()) {
    if (check.exitStatus != 0)
      return stepStopped(status_text::stepFailure(QStringLiteral("Check failed: "), check,
                                                  status_text::hostOf(run.origin), run.companion));
    return failing(QStringLiteral("Check failed: ") + check.output.trimmed());
  }
  const auto state = stringMember(record, "state");
  if (state == result_lines::download_disabled)
    return attention(QStringLiteral("Enable local delivery in Quillo web preferences"));
  if (state == result_lines::download_waiting) return fine(QStringLiteral("Waiting for your first issue"));
  const auto issueMember = stringMember(record, "issue");
  const auto pdfMember = stringMember(record, "pdf");
  if (!issueMember || !pdfMember) return failing(QStringLiteral("No validated issue available"));
  const QString issue = QString::fromStdString(*issueMember);
  const QString pdf = QString::fromStdString(*pdfMember);

  if (!run.delivery) {
    Outcome ready = fine(QStringLiteral("Latest issue ready · automatic delivery ") +
                         (run.automatic ? QStringLiteral("on") : QStringLiteral("off")));
    ready.issue = issue;
    return ready;
  }

  Outcome out = fine(QString());
  out.issue = issue;
  QStringList items;
  if (run.destination.prints()) {
    const auto bytes = effects.readFile(pdf, issueCopyLimit);
    if (!bytes) return failing(QStringLiteral("Validated PDF is unavailable"));
    const std::string digest = sha256_hex(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())));
    const CommandResult printed = effects.companion(
        run.companion,
        {QStringLiteral("print"), QStringLiteral("--printer"), run.printer, QStringLiteral("--max-pages"),
         QString::number(run.pageLimit), QStringLiteral("--expected-issue"), issue, QStringLiteral("--expected-sha256"),
         QString::fromStdString(digest)},
        service);
    out.printer = effects.printerTitle(run.printer);
    if (printed.exitStatus != 0) {
      const QString prefix = QStringLiteral("Print stopped: ");
      const QString text = status_text::stepFailure(prefix, printed, status_text::hostOf(run.origin), run.companion);
      const QString tail = run.destination.displays() ? QStringLiteral(" The display was not updated.") : QString();
      if (text == QString::fromUtf16(status_text::refusedKey)) {
        Outcome refused = attention(text + tail, refusedKeyNotice());
        refused.issue = issue;
        return refused;
      }
      const QString message = status_text::companionMessage(printed.output);
      const held_delivery::Look marker =
          held_delivery::look(*held_delivery::markerPath(held_delivery::Kind::print, run.home, {}));
      const bool plain = text == prefix + message;
      const QString reason = plain ? status_text::printReason(message, out.printer) : text.mid(prefix.size());
      if (marker.hold) {
        // The marker stands: nobody knows whether the job printed, and nothing prints until a
        // person says. When lp itself refused, its reason comes first.
        const QString held = marker.hold->issue.isEmpty() ? issue : marker.hold->issue;
        out.print = {StepOutcome::State::held, plain && status_text::lpRefused(message) ? reason : QString()};
        out.status = plain && status_text::lpRefused(message)
                         ? prefix + reason + QStringLiteral(". Check the printer, then resume printing in Settings.")
                         : QStringLiteral("Printing is on hold: %1 may or may not have printed. Answer in Settings "
                                          "whether it did.")
                               .arg(held);
        out.status += tail;
        out.health = Health::attention;
        return out;
      }
      out.print = {StepOutcome::State::stopped, reason};
      out.status = prefix + reason + tail;
      out.health = Health::failing;
      out.failure = Notice{QStringLiteral("print-stopped:") + reason, QStringLiteral("Printing stopped"),
                           QStringLiteral("%1 was not printed: %2. Quillo tries again at the next check.")
                               .arg(issue, status_text::withoutFinalStop(reason)),
                           true};
      return out;
    }
    switch (judgePrint(printed.output)) {
      case PrintOutcome::permissionChanged:
        return failing(QStringLiteral("Print stopped: delivery permission changed"));
      case PrintOutcome::alreadyPrinted:
        items << QStringLiteral("Already printed");
        out.print.state = StepOutcome::State::alreadyDone;
        break;
      case PrintOutcome::submitted:
        items << QStringLiteral("Sent to print queue");
        out.print.state = StepOutcome::State::delivered;
        break;
    }
    if (!run.destination.displays()) {
      out.status = items.join(separator);
      return out;
    }
  }

  // Display.
  const QString prefix = items.isEmpty() ? QString() : items.join(separator) + separator;
  const QString frame = framePath(pdf, QStringLiteral("display.png"));
  if (const auto failure = effects.render(pdf, frame, run.model, run.photos, run.layout)) {
    const QString reason = QStringLiteral("Display render failed: ") + *failure;
    out.display = {StepOutcome::State::stopped, *failure};
    out.status = prefix + reason;
    out.health = Health::failing;
    out.failure = Notice{QStringLiteral("display-stopped:") + *failure, QStringLiteral("The display was not updated"),
                         QStringLiteral("The front page of %1 could not be drawn: %2").arg(issue, *failure), true};
    return out;
  }
  const QString webhook = run.webhook.value_or(QString());
  const CommandResult synced = effects.companion(
      run.companion,
      {QStringLiteral("sync"), QStringLiteral("--image"), frame, QStringLiteral("--issue"), issue,
       QStringLiteral("--width"), QString::number(run.model.width()), QStringLiteral("--height"),
       QString::number(run.model.height())},
      {{QStringLiteral("QUILLO_EINK_WEBHOOK"), webhook}});
  if (synced.exitStatus != 0) {
    const QString stopped = QStringLiteral("Display stopped: ");
    const QString text = status_text::stepFailure(stopped, synced, status_text::hostOf(webhook), run.companion);
    const QString message = status_text::companionMessage(synced.output);
    const auto markerPath = held_delivery::markerPath(held_delivery::Kind::display, run.home, webhook);
    const held_delivery::Look marker = markerPath ? held_delivery::look(*markerPath) : held_delivery::Look{};
    if (marker.hold) {
      const QString held = marker.hold->issue.isEmpty() ? issue : marker.hold->issue;
      out.display = {StepOutcome::State::held, QString()};
      out.status = prefix + QStringLiteral("Display on hold: the front page of %1 may or may not have reached TRMNL. "
                                           "Answer in Settings whether the screen shows it.")
                                .arg(held);
      out.health = Health::attention;
      return out;
    }
    const bool paced = message.startsWith(QLatin1String("Wait five minutes between display upload"));
    const bool limited = status_text::rejectedStatus(message) == 429;
    if (paced || limited) {
      out.retryAt = nextDisplayTry(run, effects);
      out.display = {StepOutcome::State::waiting, QString()};
      out.status = prefix + (limited ? QStringLiteral("Display waiting: TRMNL's rate limit was reached (HTTP 429); next "
                                                      "try at %1.")
                                     : QStringLiteral("Display waiting: TRMNL takes one upload every five minutes; "
                                                      "next try at %1."))
                                .arg(status_text::clockTime(*out.retryAt));
      out.health = items.isEmpty() ? Health::neutral : Health::fine;
      return out;
    }
    const bool plain = text == stopped + message;
    const QString reason = plain ? status_text::displayReason(message, webhook) : text.mid(stopped.size());
    out.display = {StepOutcome::State::stopped, reason};
    out.status = prefix + stopped + reason;
    if (text == QString::fromUtf16(status_text::refusedKey)) out.status = text;
    out.health = Health::failing;
    out.failure = Notice{QStringLiteral("display-stopped:") + reason, QStringLiteral("The display was not updated"),
                         QStringLiteral("The front page of %1 was not uploaded: %2").arg(issue, reason), true};
    return out;
  }
  const bool before = alreadySynced(synced.output);
  items << (before ? QStringLiteral("Display already synced") : QStringLiteral("Uploaded to TRMNL · awaiting screen refresh"));
  out.display.state = before ? StepOutcome::State::alreadyDone : StepOutcome::State::delivered;
  out.status = items.join(separator);
  return out;
}

void AppDelegate::runAgent(bool delivery) {
  if (previewMode) return;
  if (holding > 0) {
    (delivery ? heldDelivery : heldCheck) = true;
    return;
  }
  if (busy || !unlockedToken || unlockedToken->isEmpty()) return;

  // The settings as stored now, whoever wrote them last.
  reloadSettings();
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
  run.home = QDir::homePath();
  run.limit = runTimeLimit;

  // The key goes only to the service it was unlocked or saved for; another writer of the
  // settings may have changed the stored origin since.
  if (keyOrigin != run.origin) {
    // The window offers Unlock… for it.
    form.set(&SettingsModel::keySaved, true);
    form.set(&SettingsModel::needsUnlock, true);
    report(attention(QStringLiteral("Authorize your connection in Settings")));
    return;
  }
  if (delivery && ((run.destination.prints() && run.printer.isEmpty()) || (run.destination.displays() && !run.webhook))) {
    report(attention(QStringLiteral("Finish device setup in Settings")));
    return;
  }

  busy = true;
  retry.reset();
  refreshHolds();
  report(progress(delivery ? QStringLiteral("Delivering your newspaper…") : QStringLiteral("Checking for a new issue…")));

  auto* watcher = new QFutureWatcher<Outcome>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, delivery] {
    Outcome result = watcher->result();
    watcher->deleteLater();
    busy = false;
    result.status = firstCharacters(result.status, 400);
    if (!result.printer.isEmpty()) printerDescriptions.insert(printer(), result.printer);
    if (result.print.state == StepOutcome::State::held) {
      printRefusal = result.print.reason;
      printRefusalIssue = result.issue;
    }
    refreshHolds();
    report(result);
    if (notifyOnDelivery())
      if (const auto told = deliveredNotice(result)) notifier->notify(*told, 0, {});
    // A delivery asked for is tried again once TRMNL's wait is over.
    if (delivery && result.retryAt) {
      retry = std::make_unique<QTimer>();
      retry->setSingleShot(true);
      retry->setInterval(static_cast<int>(std::max<qint64>(
          1000, QDateTime::currentDateTime().msecsTo(*result.retryAt) + 1000)));
      connect(retry.get(), &QTimer::timeout, this, [this] {
        heldDelivery = true;
        releaseHeldRuns();
      });
      retry->start();
    }
    emit runFinished(status);
    QTimer::singleShot(0, this, &AppDelegate::releaseHeldRuns);
  });
  const std::chrono::milliseconds limit = runTimeLimit;
  watcher->setFuture(QtConcurrent::run([run, limit] { return deliveryCycle(run, standardRunEffects(limit)); }));
}

void AppDelegate::tick() {
  if (holding > 0) {
    heldTick = true;
    return;
  }
  reloadSettings();
  runAgent(automatic());
}

bool AppDelegate::confirm(const QString& message, const QString& informativeText, const QString& accept,
                          const QString& cancel, ConfirmDefault preset) {
  // The question runs a nested event loop: timer ticks and finished reads still arrive in it.
  ++holding;
  const bool accepted = preset == ConfirmDefault::cancel
                            ? desktop->confirmCancelDefault(message, informativeText, accept, cancel)
                            : desktop->confirm(message, informativeText, accept, cancel);
  --holding;
  // After the answer has been acted on.
  QTimer::singleShot(0, this, &AppDelegate::releaseHeldRuns);
  return accepted;
}

void AppDelegate::releaseHeldRuns() {
  if (holding > 0 || busy || !(heldTick || heldCheck || heldDelivery)) return;
  reloadSettings();
  const bool delivery = heldDelivery || (heldTick && automatic());
  heldTick = heldCheck = heldDelivery = false;
  runAgent(delivery);
}

}  // namespace quillo
