// The settings window's side of the delegate: opening the window (once) with the model loaded
// from the stored settings, saving what the user typed, and authorizing a saved key.

#include <QApplication>
#include <QFile>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QtConcurrent/QtConcurrentRun>
#include <utility>

#include "app_delegate.hpp"
#include "bundle_paths.hpp"
#include "command.hpp"
#include "common/constants.hpp"
#include "desktop.hpp"
#include "launch.hpp"
#include "login_item.hpp"
#include "settings_rules.hpp"
#include "printer_list.hpp"
#include "settings_view.hpp"

namespace quillo {

namespace {

QString text(std::string_view view) { return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size())); }

const QString tokenAccount = QStringLiteral("print-token");
const QString webhookAccount = QStringLiteral("eink-webhook");

void present(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

struct Secrets {
  std::optional<QString> token;
  std::optional<QString> webhook;
};

}  // namespace

void AppDelegate::showSettings() {
  if (settings) {
    present(settings.get());
    return;
  }

  // Printer list, once: the window keeps it for the rest of the run.
  PrinterList queues;
  if (previewMode)
    queues.names = QStringList{QStringLiteral("Brother HL-L2350DW"), QStringLiteral("Office LaserJet")};
  else
    queues = listPrinters();
  const QStringList& printers = queues.names;
  QHash<QString, QString> titles;
  for (const QString& name : printers) titles.insert(name, printerTitle(queues, name));

  // The model, from the stored settings. With no printer stored yet the CUPS default is chosen; a
  // stored printer that is gone is shown as not chosen, so Save never moves printing elsewhere.
  form.set(&SettingsModel::printers, printers);
  form.set(&SettingsModel::printerTitles, titles);
  form.set(&SettingsModel::printersProblem, queues.problem);
  const QString storedPrinter = printer();
  form.set(&SettingsModel::printer,
           printers.contains(storedPrinter)                                  ? storedPrinter
           : storedPrinter.isEmpty() && printers.contains(queues.defaultName) ? queues.defaultName
                                                                                : QString());
  form.set(&SettingsModel::destination, destination());
  form.set(&SettingsModel::maxPages, pageLimit());
  form.set(&SettingsModel::display, model());
  form.set(&SettingsModel::photos, photos());
  const bool keySaved = unlockedToken.has_value() || defaults->contains(QStringLiteral("authorizedBuild"));
  form.set(&SettingsModel::keySaved, keySaved);
  form.set(&SettingsModel::needsUnlock, unlockedToken ? false : keySaved);
  form.set(&SettingsModel::webhookSaved, unlockedWebhook.has_value());
  form.set(&SettingsModel::automatic, automatic());
  form.set(&SettingsModel::launchAtLogin, LoginItem::isEnabled());
  form.set(&SettingsModel::notifyOnDelivery, notifyOnDelivery());
  form.set(&SettingsModel::origin, origin());
  form.set(&SettingsModel::status, status);
  form.set(&SettingsModel::connected, unlockedToken.has_value());

  // The window's actions; none outlives the delegate.
  QPointer<AppDelegate> self(this);
  const auto weakly = [self](void (AppDelegate::*action)()) {
    return [self, action] {
      if (self) (self.data()->*action)();
    };
  };
  form.save = weakly(&AppDelegate::saveSettings);
  form.unlock = weakly(&AppDelegate::authorizeKey);
  form.openNewsroom = [self] {
    if (self) self->openServicePage(QStringLiteral("/onboarding"));
  };
  form.openDisplayGuide = weakly(&AppDelegate::openDisplayGuide);
  form.previewDisplay = weakly(&AppDelegate::previewDisplay);
  form.openQueue = weakly(&AppDelegate::openQueue);
  form.resumeHeld = weakly(&AppDelegate::resumeHeld);

  auto view = std::make_unique<SettingsView>(form, bundle::resources(bundlePath()));
  // Without a status area the window is the application's only face: it also offers the
  // menu's "Read latest issue" and "Sync now…", with the menu's enabled rules.
  if (!previewMode && !trayAvailable()) {
    view->setTraylessActions({
        weakly(&AppDelegate::preview),
        weakly(&AppDelegate::syncNow),
        [self] { return self && self->cachedPDF().has_value(); },
        [self] { return self && !self->busy && self->unlockedToken.has_value(); },
    });
  }
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    view->move(area.center() - QPoint(view->width() / 2, view->height() / 2));
  }
  settings = std::move(view);
  desktop->setDialogParent(settings.get());
  present(settings.get());
}

void AppDelegate::saveSettings() {
  const auto fail = [this](const QString& message) {
    status = message;
    refreshMenu();
  };

  if (previewMode) {
    fail(QStringLiteral("Preview only. No settings saved and no device contacted."));
    return;
  }
  if (busy) return;

  const std::optional<QString> origin = settings_rules::normalizedOrigin(form.origin);
  if (!origin) {
    fail(QStringLiteral("Use an HTTPS service address without a path or key"));
    return;
  }

  const DeliveryDestination chosen = form.destination;
  const DisplayModel display = form.display;
  const QString webhook = settings_rules::trimmed(form.webhook);
  const QString key = settings_rules::trimmed(form.key);
  const int pages = settings_rules::clampedPages(form.maxPages);

  if (chosen.prints() && form.printer.isEmpty()) {
    fail(QStringLiteral("Choose a printer, or deliver to e-ink"));
    return;
  }
  if (chosen.displays()) {
    const std::optional<QString> address = webhook.isEmpty() ? unlockedWebhook : std::optional<QString>(webhook);
    if (!address || !settings_rules::webhookAcceptable(*address)) {
      fail(QStringLiteral("Paste a valid HTTPS TRMNL image webhook"));
      return;
    }
  }
  if (key.isEmpty()) {
    if (!unlockedToken) {
      fail(QStringLiteral("Add or unlock your delivery key"));
      return;
    }
  } else if (!settings_rules::keyAcceptable(key)) {
    fail(QStringLiteral("Use the delivery key without spaces or quotes"));
    return;
  }

  const settings_rules::ConfirmationCheck check{
      form.automatic, automatic(),       chosen,    destination(), webhook.isEmpty(), *origin,
      this->origin(), form.printer,      printer(), pages,         pageLimit(),   display,           model(),
  };
  if (settings_rules::confirmationNeeded(check) &&
      !desktop->confirm(QStringLiteral("Deliver new issues automatically?"), settings_rules::confirmationText(chosen),
                        QStringLiteral("Turn On"), QStringLiteral("Cancel"))) {
    return;
  }

  // Secrets first: the plain settings are written only once both are stored.
  if (!key.isEmpty()) {
    if (const auto saved = secrets->save(key, tokenAccount); !saved) {
      fail(QStringLiteral("Could not save: ") + saved.error());
      return;
    }
    unlockedToken = key;
    keyOrigin = *origin;  // the key goes to the service it was saved for
    defaults->setValue(QStringLiteral("authorizedBuild"), fingerprint);
    form.set(&SettingsModel::key, QString());
    form.set(&SettingsModel::keySaved, true);
    form.set(&SettingsModel::replacingKey, false);
    form.set(&SettingsModel::needsUnlock, false);
  }
  if (!webhook.isEmpty()) {
    if (const auto saved = secrets->save(webhook, webhookAccount); !saved) {
      fail(QStringLiteral("Could not save: ") + saved.error());
      return;
    }
    unlockedWebhook = webhook;
    form.set(&SettingsModel::webhook, QString());
    form.set(&SettingsModel::webhookSaved, true);
  }

  defaults->setValue(QStringLiteral("origin"), *origin);
  defaults->setValue(QStringLiteral("destination"), text(chosen.rawValue()));
  defaults->setValue(QStringLiteral("displayModel"), text(display.rawValue()));
  defaults->setValue(QStringLiteral("displayPhotos"), text(form.photos.rawValue()));
  if (!form.printer.isEmpty()) defaults->setValue(QStringLiteral("printer"), form.printer);
  defaults->setValue(QStringLiteral("maxPages"), pages);
  defaults->setValue(QStringLiteral("automatic"), form.automatic);
  defaults->setValue(QStringLiteral("notifyOnDelivery"), form.notifyOnDelivery);
  defaults->sync();

  const bool loginEnabled = LoginItem::isEnabled();
  std::expected<void, std::string> login;
  if (form.launchAtLogin && !loginEnabled) {
    login = LoginItem::enable(QFile::encodeName(bundlePath() + QStringLiteral("/bin/QuilloBar")).toStdString());
  } else if (!form.launchAtLogin && loginEnabled) {
    login = LoginItem::disable();
  }
  if (!login) {
    fail(QStringLiteral("Could not save: ") + QString::fromStdString(login.error()));
    return;
  }

  status = QStringLiteral("Saved · automatic delivery ") + (form.automatic ? QStringLiteral("on") : QStringLiteral("off"));
  refreshMenu();
  runAgent(false);
}

void AppDelegate::authorizeKey() {
  if (previewMode || busy) return;
  status = QStringLiteral("Waiting for your keyring…");
  refreshMenu();

  // Both reads may wait for the keyring's own unlock prompt: off the GUI thread.
  std::shared_ptr<SecretStore> store = secrets;
  auto* watcher = new QFutureWatcher<Secrets>(this);
  QPointer<AppDelegate> self(this);
  connect(watcher, &QFutureWatcher<Secrets>::finished, this, [self, watcher] {
    watcher->deleteLater();
    if (!self) return;
    AppDelegate& d = *self;
    const Secrets read = watcher->result();
    d.unlockedToken = read.token;
    d.unlockedWebhook = read.webhook;
    d.keyOrigin = read.token ? std::optional<QString>(d.origin()) : std::nullopt;
    if (read.token) {
      d.defaults->setValue(QStringLiteral("authorizedBuild"), d.fingerprint);
      d.defaults->sync();
      d.status = QStringLiteral("Connection authorized");
    } else {
      d.status = QStringLiteral("Add your delivery key");
    }
    d.form.set(&SettingsModel::keySaved, read.token.has_value());
    d.form.set(&SettingsModel::needsUnlock, false);
    d.form.set(&SettingsModel::webhookSaved, read.webhook.has_value());
    d.refreshMenu();
    if (read.token) d.runAgent(false);
  });
  watcher->setFuture(QtConcurrent::run([store] {
    Secrets read;
    read.token = store->read(tokenAccount, true);
    read.webhook = store->read(webhookAccount, true);
    return read;
  }));
}

}  // namespace quillo
