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
#include <cstdio>

#include "app_delegate.hpp"
#include "bundle_paths.hpp"
#include "common/constants.hpp"
#include "delivery_run.hpp"
#include "desktop.hpp"
#include "notifications.hpp"
#include "status_text.hpp"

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

QIcon status_menu::trayIcon(const QString& resources, bool attention) {
  // A theme that ships Quillo's symbolic glyphs lets the panel tint them.
  const QString themed = attention ? QStringLiteral("quillo-attention-symbolic") : QStringLiteral("quillo-symbolic");
  if (QIcon::hasThemeIcon(themed)) {
    QIcon icon = QIcon::fromTheme(themed);
    icon.setIsMask(true);
    return icon;
  }
  // Otherwise the bundled glyph, drawn in the palette's text colour so that it reads on the
  // desktop's light or dark panels, with an accent dot while something needs the user.
  QSvgRenderer renderer(resources + QStringLiteral("/MenuIcon.svg"));
  if (!renderer.isValid())
    return QIcon::fromTheme(QStringLiteral("newspaper"),
                            QApplication::style()->standardIcon(QStyle::SP_FileDialogDetailedView));
  const QPalette palette = QApplication::palette();
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, size, size));
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), palette.color(QPalette::WindowText));
    if (attention) {
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
      const qreal r = size * 0.22;
      p.setPen(QPen(palette.color(QPalette::Window), size / 16.0));
      p.setBrush(QColor(0xd9, 0x53, 0x0f));
      p.drawEllipse(QPointF(size - r - 0.5, size - r - 0.5), r, r);
    }
    p.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

void AppDelegate::createStatusItem() {
  item = std::make_unique<QSystemTrayIcon>(status_menu::trayIcon(bundle::resources(bundlePath()), false));
  item->setToolTip(QStringLiteral("Quillo · Your newspaper, delivered."));
  item->setContextMenu(menu.get());
  // Panels that send a plain click instead of opening the context menu get the menu too.
  connect(item.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu->popup(QCursor::pos());
  });
  // Shown even when no panel offers a tray yet (a login launch may come first); the icon
  // appears once one does.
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

  add(firstCharacters(status, status_menu::statusCharacters), false, nullptr);
  menu->addSeparator();
  add(QStringLiteral("Read latest issue"), cachedPDF().has_value(), &AppDelegate::preview);
  add(QStringLiteral("Sync now…"), !busy && unlockedToken.has_value(), &AppDelegate::syncNow);
  add(QStringLiteral("Print again…"), printAgainIssue().has_value(), &AppDelegate::printAgain);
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
  status = outcome.status;
  if (!outcome.keepsHealth) health = outcome.health;
  if (!outcome.keepsFailure) failure = outcome.failure;
  refreshMenu();
}

QString AppDelegate::printerDescription(const QString& name) const { return printerDescriptions.value(name, name); }

std::optional<Notice> AppDelegate::standingNotice() const {
  if (printHold) {
    const QString issue = printHold->issue.isEmpty() ? QStringLiteral("An issue") : printHold->issue;
    const QString printer = printHold->printer.isEmpty() ? QStringLiteral("the printer") : printerDescription(printHold->printer);
    const QString body =
        !printRefusal.isEmpty() && printRefusalIssue == printHold->issue
            ? QStringLiteral("%1 did not reach %2: %3. Check the printer, then answer in Quillo's settings.")
                  .arg(issue, printer, printRefusal)
            : QStringLiteral("%1 may or may not have printed on %2. Check the printer, then answer in Quillo's "
                             "settings whether it printed.")
                  .arg(issue, printer);
    return Notice{QStringLiteral("hold-print:") + printHold->issue, QStringLiteral("Printing is on hold"), body, true};
  }
  if (displayHold) {
    const QString issue = displayHold->issue.isEmpty() ? QStringLiteral("an issue") : displayHold->issue;
    return Notice{QStringLiteral("hold-display:") + displayHold->issue, QStringLiteral("The display is on hold"),
                  QStringLiteral("The front page of %1 may or may not have reached your TRMNL display. Check the "
                                 "screen, then answer in Quillo's settings.")
                      .arg(issue),
                  true};
  }
  return failure;
}

void AppDelegate::updateAttention() {
  if (previewMode) return;
  const std::optional<Notice> due = standingNotice();
  const QString key = due ? due->key : QString();
  if (key == attentionKey) return;
  attentionKey = key;
  if (!due) {
    // Its cause is gone: the notification goes too.
    if (attentionId != 0) notifier->close(attentionId);
    attentionId = 0;
    return;
  }
  // A new failure takes the place of the one shown, never stacks on it.
  QPointer<AppDelegate> self(this);
  notifier->notify(*due, attentionId, [self, key](uint id) {
    if (!self) return;
    if (self->attentionKey.isEmpty()) {
      // Withdrawn before the desktop answered.
      self->notifier->close(id);
      return;
    }
    self->attentionId = id;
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

void AppDelegate::quit() { desktop->quit(); }

}  // namespace quillo
