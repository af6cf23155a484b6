#include "status_menu.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QStyle>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "app_delegate.hpp"
#include "bounded_read.hpp"
#include "bundle_paths.hpp"
#include "common/constants.hpp"
#include "delivery_run.hpp"
#include "desktop.hpp"
#include "history.hpp"
#include "notifications.hpp"
#include "status_text.hpp"
#include "tray_watch.hpp"

namespace quillo {

namespace {

// Menu titles treat "&" as a mnemonic marker; a status line shows it as written.
QString menuTitle(const QString& title) {
  QString escaped = title;
  return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

namespace status_menu {

QUrl printQueue() { return QUrl(QStringLiteral("http://localhost:631/jobs/")); }

QUrl displayGuide() {
  QUrl guide;
  guide.setScheme(QStringLiteral("https"));
  guide.setHost(QString::fromUtf8(constants::vendor_help_host));
  guide.setPath(QString::fromUtf8(constants::vendor_help_article));
  return guide;
}

std::optional<QUrl> servicePage(const QString& origin, const QString& path) {
  QString address = origin;
  if (!path.isEmpty()) {
    while (address.endsWith(QLatin1Char('/'))) address.chop(1);
    address += path;
  }
  const QUrl url(address, QUrl::StrictMode);
  // Only the service's https pages are opened: a stored origin written by another program
  // could otherwise name any scheme the desktop knows how to open.
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return std::nullopt;
  return url;
}

}  // namespace status_menu

QColor status_menu::glyphColor(const QPalette& palette) {
  return palette.color(QPalette::Window).lightnessF() < 0.5 ? QColor(0xf6, 0xf5, 0xf4) : QColor(0x24, 0x1f, 0x31);
}

QColor status_menu::haloColor(const QPalette& palette) {
  return palette.color(QPalette::Window).lightnessF() < 0.5 ? QColor(0x24, 0x1f, 0x31) : QColor(0xff, 0xff, 0xff);
}

QIcon status_menu::trayIcon(const QString& resources, bool attention) {
  const QPalette palette = QApplication::palette();
  const bool dark = palette.color(QPalette::Window).lightnessF() < 0.5;
  // With a light palette, a theme that ships Quillo's symbolic glyphs lets the panel tint them
  // (the glyphs carry a light halo for panels that do not).
  const QString themed = attention ? QStringLiteral("quillo-attention-symbolic") : QStringLiteral("quillo-symbolic");
  if (!dark && QIcon::hasThemeIcon(themed)) {
    QIcon icon = QIcon::fromTheme(themed);
    icon.setIsMask(true);
    return icon;
  }
  // Otherwise the bundled glyph: dark on a light palette and light on a dark one (the panel
  // usually follows the desktop's palette), ringed by a halo of the other kind so that it still
  // stands out on a panel that does not, with an accent dot while something needs the user.
  QSvgRenderer renderer(resources + QStringLiteral("/MenuIcon.svg"));
  if (!renderer.isValid())
    return QIcon::fromTheme(QStringLiteral("newspaper"),
                            QApplication::style()->standardIcon(QStyle::SP_FileDialogDetailedView));
  const auto tinted = [&renderer](int size, const QColor& colour) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, size, size));
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), colour);
    return image;
  };
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    const QImage glyph = tinted(size, glyphColor(palette));
    const QImage halo = tinted(size, haloColor(palette));
    const int width = std::max(1, size / 16);
    // The halo: the glyph widened by `width` pixels all round, solid so that its thin ring reads.
    QImage ring(size, size, QImage::Format_ARGB32_Premultiplied);
    ring.fill(Qt::transparent);
    {
      QPainter r(&ring);
      for (int dy = -width; dy <= width; ++dy)
        for (int dx = -width; dx <= width; ++dx)
          if (dx != 0 || dy != 0) r.drawImage(QPoint(dx, dy), halo);
    }
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        ring.setPixelColor(x, y, qAlpha(ring.pixel(x, y)) >= 64 ? haloColor(palette) : QColor(Qt::transparent));
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawImage(QPoint(0, 0), ring);
    p.drawImage(QPoint(0, 0), glyph);
    if (attention) {
      const qreal r = size * 0.22;
      p.setPen(QPen(haloColor(palette), std::max(1.0, size / 16.0)));
      p.setBrush(QColor(0xd9, 0x53, 0x0f));
      p.drawEllipse(QPointF(size - r - 0.5, size - r - 0.5), r, r);
    }
    p.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

void AppDelegate::createStatusItem() {
  // Qt settles with the first icon whether it speaks to a StatusNotifierItem host.
  const bool overBus = trayWatch && trayWatch->statusNotifierHost();
  trayHostMissed = !overBus;
  item = std::make_unique<QSystemTrayIcon>(status_menu::trayIcon(bundle::resources(bundlePath()), trayAttention));
  item->setToolTip(QStringLiteral("Quillo · Your newspaper, delivered."));
  item->setContextMenu(menu.get());
  connect(item.get(), &QSystemTrayIcon::activated, this, [this, overBus](QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger) return;
    // A StatusNotifierItem host shows the menu itself beside the icon: a plain click opens the
    // window. An X11 tray leaves both to the application: a plain click opens the menu there.
    if (overBus)
      showSettings();
    else
      menu->popup(QCursor::pos());
  });
  item->show();
  refreshMenu();
}

void AppDelegate::refreshMenu() {
  // The old items may be the sender of the signal being handled: let them go after it.
  for (QAction* action : menu->actions()) {
    menu->removeAction(action);
    action->deleteLater();
  }
  const auto add = [this](const QString& title, bool enabled, void (AppDelegate::*handler)()) {
    QAction* action = menu->addAction(menuTitle(title));
    action->setEnabled(enabled);
    // Queued, so that a dialog or a window opens after the menu has closed.
    if (handler) connect(action, &QAction::triggered, this, handler, Qt::QueuedConnection);
  };

  add(status_text::cutAtWord(status, status_menu::statusCharacters), false, nullptr);
  menu->addSeparator();
  add(QStringLiteral("Read latest issue"), cachedPDF().has_value(), &AppDelegate::preview);
  add(QStringLiteral("Sync now…"), !busy && unlockedToken.has_value(), &AppDelegate::syncNow);
  // From the history as last read: the menu touches no file.
  const std::optional<QString> again = printAgainIssue();
  history::of(*this).offered = again;
  add(QStringLiteral("Print again…"), again.has_value(), &AppDelegate::printAgain);
  add(QStringLiteral("Deliveries…"), true, &AppDelegate::showDeliveries);
  menu->addSeparator();
  add(QStringLiteral("Settings…"), true, &AppDelegate::showSettings);
  add(QStringLiteral("Open Quillo"), true, &AppDelegate::openSite);
  menu->addSeparator();
  add(QStringLiteral("Quit Quillo"), true, &AppDelegate::quit);

  form.set(&SettingsModel::status, status);
  form.set(&SettingsModel::connected, unlockedToken.has_value());
  // A hold stands above whatever the last status says.
  const Health shown = printHold || displayHold ? Health::attention : health;
  form.set(&SettingsModel::health, static_cast<int>(shown));

  // The menu cuts the status; the tool tip and the journal get all of it.
  const bool attention = shown == Health::attention || shown == Health::failing;
  if (item) {
    item->setToolTip(status.isEmpty() ? QStringLiteral("Quillo") : QStringLiteral("Quillo\n") + status);
    if (attention != trayAttention) item->setIcon(status_menu::trayIcon(bundle::resources(bundlePath()), attention));
  }
  trayAttention = attention;
  if (status != loggedStatus) {
    loggedStatus = status;
    const QByteArray line = status_text::logLine(status).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
  }
  updateAttention();
}

void AppDelegate::report(const Outcome& outcome) {
  // A result, not a run in progress or a remark about something else.
  const bool result = !outcome.keepsHealth && !outcome.keepsFailure;
  if (result) lastOutcome = outcome;
  Outcome shown = outcome;
  const bool speaksOfHold =
      outcome.print.state == StepOutcome::State::held || outcome.display.state == StepOutcome::State::held;
  // A held print is said as the delegate knows the hold (with what an earlier run heard).
  const bool heldPrint = outcome.print.state == StepOutcome::State::held;
  if (result && (heldPrint || (!speaksOfHold && outcome.health != Health::attention)))
    if (const std::optional<Outcome> held = holdOutcome()) {
      shown.status = held->status;
      shown.health = held->health;
    }
  status = shown.status;
  if (!shown.keepsHealth) health = shown.health;
  if (!shown.keepsFailure) failure = shown.failure;
  refreshMenu();
}

QString AppDelegate::printerDescription(const QString& name) const { return printerDescriptions.value(name, name); }

std::optional<Notice> AppDelegate::standingNotice() const {
  if (const std::optional<held_delivery::Words> said = holdWords()) {
    const held_delivery::Hold& hold = printHold ? *printHold : *displayHold;
    // What it says is part of what it is about: a printer named once its description is
    // known replaces the notification (never adds one).
    const QString key = (printHold ? QStringLiteral("hold-print:") : QStringLiteral("hold-display:")) + hold.issue +
                        QLatin1Char(':') + said->card;
    return Notice{key, said->summary, said->card, true};
  }
  return failure;
}

namespace {

// What the record of the shown notification says: its id and what it is about.
struct ShownRecord {
  uint id = 0;
  QString key;
};

std::optional<ShownRecord> readShown(const QString& path) {
  const std::optional<QByteArray> bytes = readBounded(path, stateRecordLimit);
  if (!bytes) return std::nullopt;
  const auto record = nlohmann::json::parse(bytes->constData(), bytes->constData() + bytes->size(), nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto id = record.find("id");
  const auto key = record.find("key");
  if (id == record.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0 ||
      id->get<std::uint64_t>() > std::numeric_limits<uint>::max())
    return std::nullopt;
  return ShownRecord{static_cast<uint>(id->get<std::uint64_t>()),
                     key != record.end() && key->is_string() ? QString::fromStdString(key->get<std::string>()) : QString()};
}

}  // namespace

QString AppDelegate::shownNotificationPath() const {
  return QFileInfo(defaults->fileName()).absolutePath() + QStringLiteral("/notification.json");
}

void AppDelegate::recordShownNotification() {
  const QString path = shownNotificationPath();
  if (attentionId == 0) {
    QFile::remove(path);
    return;
  }
  const nlohmann::json record{{"id", attentionId}, {"key", attentionKey.toStdString()}};
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(QByteArray::fromStdString(record.dump()));
  file.commit();
}

void AppDelegate::adoptShownNotification() {
  const std::optional<ShownRecord> shown = readShown(shownNotificationPath());
  if (!shown) return;
  // An earlier instance (a hand-over, or one that ended without withdrawing it) left it up:
  // the next notification due takes its place, and when none is due it is withdrawn.
  attentionId = shown->id;
  attentionKey = QStringLiteral("\u0001earlier:") + shown->key;
  notifier->adopt(attentionId);
}

void AppDelegate::withdrawNotifications() {
  if (attentionId != 0) notifier->closeNow(attentionId);
  attentionId = 0;
  attentionKey.clear();
  for (const uint id : std::exchange(deliveredIds, {})) notifier->closeNow(id);
  recordShownNotification();
}

void AppDelegate::updateAttention() {
  if (previewMode) return;
  // One call at a time: a change while the desktop has not answered yet is looked at once it
  // has, so that it replaces the notification instead of adding one.
  if (attentionPending) return;
  const std::optional<Notice> due = standingNotice();
  const QString key = due ? due->key : QString();
  if (key == attentionKey) return;
  attentionKey = key;
  if (!due) {
    // Its cause is gone: the notification goes too.
    if (attentionId != 0) notifier->close(attentionId);
    attentionId = 0;
    recordShownNotification();
    return;
  }
  // A new failure takes the place of the one shown, never stacks on it.
  attentionPending = true;
  QPointer<AppDelegate> self(this);
  notifier->notify(*due, attentionId, [self](uint id) {
    if (!self) return;
    self->attentionPending = false;
    if (id != 0) self->attentionId = id;
    self->recordShownNotification();
    // Whatever changed meanwhile (withdrawn, or another notice due).
    self->updateAttention();
  });
}

void AppDelegate::syncNow() {
  if (previewMode) return;
  reloadSettings();
  const DeliveryDestination chosen = destination();
  QStringList paragraphs;
  if (chosen.prints()) {
    const QString queue = printer();
    if (queue.isEmpty()) {
      showSettings();
      return;
    }
    paragraphs << QStringLiteral("Print one copy to ") + printerDescription(queue) + QStringLiteral(", up to ") +
                      QString::number(pageLimit()) +
                      QStringLiteral(" US Letter pages. Previously printed issues are not printed twice.");
  }
  if (chosen.displays()) {
    if (!unlockedWebhook) {
      showSettings();
      return;
    }
    paragraphs << QStringLiteral(
        "Upload a monochrome image of the front page to TRMNL’s cloud. It may include private issue content. "
        "The display updates on its next Wi-Fi refresh. Remaining pages stay in the PDF.");
  }
  if (!confirm(QStringLiteral("Deliver your latest newspaper?"), paragraphs.join(QStringLiteral("\n\n")),
               QStringLiteral("Deliver"), QStringLiteral("Cancel")))
    return;
  // A run that was in flight before the question may still be: the delivery follows it.
  if (busy && holding == 0) {
    heldDelivery = true;
    report(progress(QStringLiteral("Delivery asked for · it starts when the current check ends")));
    return;
  }
  runAgent(true);
}

void AppDelegate::openServicePage(const QString& path) {
  if (const auto page = status_menu::servicePage(origin(), path)) desktop->open(*page);
}

void AppDelegate::openSite() { openServicePage(QString()); }

void AppDelegate::openQueue() { desktop->open(status_menu::printQueue()); }

void AppDelegate::openDisplayGuide() { desktop->open(status_menu::displayGuide()); }

void AppDelegate::quit() {
  // Nothing this process shows may outlive it: its actions would reach no one.
  withdrawNotifications();
  desktop->quit();
}

}  // namespace quillo
