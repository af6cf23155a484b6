/*
 * Builds the tray delegate from an AppEnvironment and reads the stored settings. The constructor
 * gives each part left empty its real counterpart: `defaults`, desktop, notifier, bundle path and
 * arguments. Every settings accessor wraps `defaults` in a StoredSettings and asks it for one
 * value with its default. reloadSettings syncs with the file before reading, for changes made by
 * another process. The destructor releases the windows and the tray icon before the members they
 * depend on.
 */
#include "app_delegate.hpp"

#include <QCoreApplication>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "bundle_paths.hpp"
#include "desktop.hpp"
#include "notifications.hpp"
#include "printer_watch.hpp"
#include "stored_settings.hpp"
#include "tray_watch.hpp"

namespace quillo {

// Initializers run in the members' declaration order; arguments are the given list, otherwise the
// running application's own.
AppDelegate::AppDelegate(AppEnvironment environment, QObject* parent)
    : QObject(parent),
      menu(std::make_unique<QMenu>()),
      defaults(std::move(environment.defaults)),
      fingerprint(std::move(environment.fingerprint)),
      desktop(std::move(environment.desktop)),
      secrets(std::move(environment.secrets)),
      notifier(std::move(environment.notifier)),
      bundlePath(std::move(environment.bundlePath)),
      arguments(environment.arguments ? *environment.arguments : QCoreApplication::arguments()) {
  // `defaults` must not stay null, since stored() and reloadSettings dereference it without
  // checking.
  if (!defaults) defaults = StoredSettings::open();
  if (!desktop) desktop = std::make_shared<QtDesktop>();
  // The menu's own window, where it opens as one (a click on an X11 tray icon).
  menu->setTitle(QStringLiteral("Quillo"));
  menu->setWindowTitle(QStringLiteral("Quillo"));
  if (!notifier) notifier = std::make_shared<DBusNotifier>();
  // Choosing any of Quillo's notifications opens the settings.
  QPointer<AppDelegate> self(this);
  notifier->activated = [self](uint) {
    if (self) self->showSettings();
  };
  // The default recomputes the prefix on every call, following the running executable's resolved
  // path.
  if (!bundlePath) bundlePath = [] { return bundle::prefix(); };
  previewMode = arguments.contains(QStringLiteral("--preview-settings"));
}

// Without these resets, reverse declaration order would destroy `form` before `settings` and
// `menu` before `item`.
AppDelegate::~AppDelegate() {
  // The window observes `form` and the tray icon holds `menu`: let them go first.
  settings.reset();
  deliveriesWindow.reset();
  item.reset();
}

void AppDelegate::reloadSettings() { defaults->sync(); }

StoredSettings AppDelegate::stored() const { return StoredSettings(*defaults); }

QString AppDelegate::origin() const { return stored().origin(); }

DeliveryDestination AppDelegate::destination() const { return stored().destination(); }

DisplayModel AppDelegate::model() const { return stored().model(); }

DisplayPhotos AppDelegate::photos() const { return stored().photos(); }
DisplayLayout AppDelegate::layout() const { return stored().layout(); }

QString AppDelegate::printer() const { return stored().printer(); }

int AppDelegate::pageLimit() const { return stored().pageLimit(); }

bool AppDelegate::automatic() const { return stored().automatic(); }

bool AppDelegate::notifyOnDelivery() const { return stored().notifyOnDelivery(); }

// When the prefix is empty (executable path unreadable), this yields
// "/libexec/quillo/quillo-print".
QString AppDelegate::companionPath() const { return bundle::companion(bundlePath()); }

}  // namespace quillo
