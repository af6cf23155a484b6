#include "delivery_run.hpp"

#include <QFile>
#include <QFutureWatcher>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QtConcurrent>
#include <nlohmann/json.hpp>

#include "app_delegate.hpp"
#include "byte_view.hpp"
#include "common/result_lines.hpp"
#include "common/sha256.hpp"
#include "desktop.hpp"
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

RunEffects standardRunEffects() {
  return {
      [](const QString& companion, const QStringList& arguments, const QHash<QString, QString>& variables) {
        return command(companion, arguments, variables);
      },
      renderFrame,
      [](const QString& path) -> std::optional<QByteArray> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) return std::nullopt;
        return bytes;
      },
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

QString deliveryCycle(const RunSettings& run, const RunEffects& effects) {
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
      return status_text::stepFailure(QStringLiteral("Check failed: "), check, status_text::hostOf(run.origin),
                                      run.companion);
    return QStringLiteral("Check failed: ") + check.output.trimmed();
  }
  const auto state = stringMember(record, "state");
  if (state == result_lines::download_disabled) return QStringLiteral("Enable local delivery in Quillo web preferences");
  if (state == result_lines::download_waiting) return QStringLiteral("Waiting for your first issue");
  const auto issueMember = stringMember(record, "issue");
  const auto pdfMember = stringMember(record, "pdf");
  if (!issueMember || !pdfMember) return QStringLiteral("No validated issue available");
  const QString issue = QString::fromStdString(*issueMember);
  const QString pdf = QString::fromStdString(*pdfMember);

  if (!run.delivery)
    return QStringLiteral("Latest issue ready · automatic delivery ") +
           (run.automatic ? QStringLiteral("on") : QStringLiteral("off"));

  QStringList items;
  if (run.destination.prints()) {
    const auto bytes = effects.readFile(pdf);
    if (!bytes) return QStringLiteral("Validated PDF is unavailable");
    const std::string digest = sha256_hex(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())));
    const CommandResult printed = effects.companion(
        run.companion,
        {QStringLiteral("print"), QStringLiteral("--printer"), run.printer, QStringLiteral("--max-pages"),
         QString::number(run.pageLimit), QStringLiteral("--expected-issue"), issue, QStringLiteral("--expected-sha256"),
         QString::fromStdString(digest)},
        service);
    if (printed.exitStatus != 0)
      return status_text::stepFailure(QStringLiteral("Print stopped: "), printed, status_text::hostOf(run.origin),
                                      run.companion);
    switch (judgePrint(printed.output)) {
      case PrintOutcome::permissionChanged:
        return QStringLiteral("Print stopped: delivery permission changed");
      case PrintOutcome::alreadyPrinted:
        items << QStringLiteral("Already printed");
        break;
      case PrintOutcome::submitted:
        items << QStringLiteral("Sent to print queue");
        break;
    }
    if (!run.destination.displays()) return items.join(separator);
  }

  // Display.
  const QString prefix = items.isEmpty() ? QString() : items.join(separator) + separator;
  const QString frame = framePath(pdf, QStringLiteral("display.png"));
  if (const auto failure = effects.render(pdf, frame, run.model, run.photos, run.layout))
    return prefix + QStringLiteral("Display render failed: ") + *failure;
  const CommandResult synced = effects.companion(
      run.companion,
      {QStringLiteral("sync"), QStringLiteral("--image"), frame, QStringLiteral("--issue"), issue,
       QStringLiteral("--width"), QString::number(run.model.width()), QStringLiteral("--height"),
       QString::number(run.model.height())},
      {{QStringLiteral("QUILLO_EINK_WEBHOOK"), run.webhook.value_or(QString())}});
  if (synced.exitStatus != 0)
    return prefix + status_text::stepFailure(QStringLiteral("Display stopped: "), synced,
                                             status_text::hostOf(run.webhook.value_or(QString())), run.companion);
  items << (alreadySynced(synced.output) ? QStringLiteral("Display already synced")
                                         : QStringLiteral("Uploaded to TRMNL · awaiting screen refresh"));
  return items.join(separator);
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

  // The key goes only to the service it was unlocked or saved for; another writer of the
  // settings may have changed the stored origin since.
  if (keyOrigin != run.origin) {
    status = QStringLiteral("Authorize your connection in Settings");
    // The window offers Unlock… for it.
    form.set(&SettingsModel::keySaved, true);
    form.set(&SettingsModel::needsUnlock, true);
    refreshMenu();
    return;
  }
  if (delivery && ((run.destination.prints() && run.printer.isEmpty()) || (run.destination.displays() && !run.webhook))) {
    status = QStringLiteral("Finish device setup in Settings");
    refreshMenu();
    return;
  }

  busy = true;
  status = delivery ? QStringLiteral("Delivering your newspaper…") : QStringLiteral("Checking for a new issue…");
  refreshMenu();

  auto* watcher = new QFutureWatcher<QString>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    const QString result = watcher->result();
    watcher->deleteLater();
    busy = false;
    status = firstCharacters(result, 400);
    refreshMenu();
    emit runFinished(status);
    QTimer::singleShot(0, this, &AppDelegate::releaseHeldRuns);
  });
  watcher->setFuture(QtConcurrent::run([run] { return deliveryCycle(run, standardRunEffects()); }));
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
                          const QString& cancel) {
  // The question runs a nested event loop: timer ticks and finished reads still arrive in it.
  ++holding;
  const bool accepted = desktop->confirm(message, informativeText, accept, cancel);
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
