#include "status_menu.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

#include "app_delegate.hpp"
#include "bundle_paths.hpp"
#include "common/constants.hpp"
#include "delivery_run.hpp"
#include "desktop.hpp"

namespace quillo {

namespace {

QString text(std::string_view view) {
  return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
}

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
  guide.setHost(text(constants::vendor_help_host));
  guide.setPath(text(constants::vendor_help_article));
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

void AppDelegate::createStatusItem() {
  const QString iconPath = bundle::resources(bundlePath()) + QStringLiteral("/MenuIcon.svg");
  QIcon icon;
  if (QFileInfo::exists(iconPath)) {
    icon = QIcon(iconPath);
    icon.setIsMask(true);  // a glyph that the panel may tint
  } else {
    icon = QIcon::fromTheme(QStringLiteral("newspaper"),
                            QApplication::style()->standardIcon(QStyle::SP_FileDialogDetailedView));
  }
  item = std::make_unique<QSystemTrayIcon>(icon);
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
  menu->addSeparator();
  add(QStringLiteral("Settings…"), true, &AppDelegate::showSettings);
  add(QStringLiteral("Open Quillo"), true, &AppDelegate::openSite);
  menu->addSeparator();
  add(QStringLiteral("Quit Quillo"), true, &AppDelegate::quit);

  form.set(&SettingsModel::status, status);
  form.set(&SettingsModel::connected, unlockedToken.has_value());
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
    paragraphs << QStringLiteral("Print one copy to ") + queue + QStringLiteral(", up to ") +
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
  // A run that was in flight before the question may still be.
  if (busy && holding == 0) {
    status = QStringLiteral("Not delivered: a check or delivery is already running");
    refreshMenu();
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
