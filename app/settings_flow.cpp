// The settings window's side of the delegate: opening the window (once) with the model loaded
// from the stored settings, saving what the user typed, and authorizing a saved key.

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <utility>

#include "app_delegate.hpp"
#include "bundle_paths.hpp"
#include "command.hpp"
#include "desktop.hpp"
#include "launch.hpp"
#include "login_item.hpp"
#include "settings_rules.hpp"
#include "printer_list.hpp"
#include "printer_watch.hpp"
#include "secrets.hpp"
#include "settings_view.hpp"
#include "stored_settings.hpp"

namespace quillo {

namespace {

void present(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

// Whether the settings file at `path` can be written: an existing file opens for writing
// (without changing it), or its folder can be made and written into.
bool settingsWritable(const QString& path) {
  const QFileInfo info(path);
  if (info.exists()) {
    QFile file(path);
    return info.isFile() && file.open(QIODevice::WriteOnly | QIODevice::Append);
  }
  const QString folder = info.absolutePath();
  return QDir().mkpath(folder) && QFileInfo(folder).isWritable();
}

// Runs `work` on a background task and waits for it in a local event loop, so that the window
// keeps painting and the timer keeps running while the keyring asks the user. None when the
// loop was ended first (the application is quitting).
template <class T>
std::optional<T> awaitOffThread(std::function<T()> work) {
  QFutureWatcher<T> watcher;
  QEventLoop loop;
  QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
  watcher.setFuture(QtConcurrent::run(std::move(work)));
  if (!watcher.isFinished()) loop.exec();
  if (!watcher.isFinished()) return std::nullopt;
  return watcher.result();
}

}  // namespace

void AppDelegate::loadForm() {
  const QStringList& printers = form.printers;
  const QString storedPrinter = printer();
  form.set(&SettingsModel::printer,
           printers.contains(storedPrinter)                                  ? storedPrinter
           : storedPrinter.isEmpty() && printers.contains(form.defaultPrinter) ? form.defaultPrinter
                                                                                : QString());
  form.set(&SettingsModel::destination, destination());
  form.set(&SettingsModel::maxPages, pageLimit());
  form.set(&SettingsModel::display, model());
  form.set(&SettingsModel::photos, photos());
  form.set(&SettingsModel::layout, layout());
  const bool keySaved = unlockedToken.has_value() || stored().authorizedBuild().has_value();
  form.set(&SettingsModel::keySaved, keySaved);
  // Unlock… also when the key was unlocked for another service than the stored one.
  form.set(&SettingsModel::needsUnlock, keySaved && (!unlockedToken || (keyOrigin && *keyOrigin != origin())));
  form.set(&SettingsModel::webhookSaved, unlockedWebhook.has_value());
  form.set(&SettingsModel::automatic, automatic());
  form.set(&SettingsModel::launchAtLogin, LoginItem::isEnabled());
  form.set(&SettingsModel::notifyOnDelivery, notifyOnDelivery());
  form.set(&SettingsModel::origin, origin());
  form.set(&SettingsModel::status, status);
  form.set(&SettingsModel::connected, unlockedToken.has_value());
}

void AppDelegate::showSettings() {
  // The settings as stored now: another process may have written them since.
  reloadSettings();
  // Holds are looked for afresh whenever the window opens.
  if (!previewMode) refreshHolds();
  if (settings) {
    // A window that was closed shows the stored settings again; an open one keeps the typing.
    if (!settings->isVisible()) loadForm();
    // The printers as they are now.
    readPrinters();
    present(settings.get());
    return;
  }

  // The printer list is read in the background (printerWatch, below) and shown when it comes.
  if (previewMode) {
    PrinterList samples;
    samples.names = QStringList{QStringLiteral("Brother HL-L2350DW"), QStringLiteral("Office LaserJet")};
    adoptPrinters(samples);
  } else if (form.printers.isEmpty()) {
    form.set(&SettingsModel::printersProblem, QStringLiteral("Looking for printers\u2026"));
  }
  loadForm();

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
  form.showDeliveries = weakly(&AppDelegate::showDeliveries);
  form.holdArrivedAnswer = [self] {
    if (self) self->settleHeld(self->printHold ? held_delivery::Kind::print : held_delivery::Kind::display, true);
  };
  form.holdNotArrivedAnswer = [self] {
    if (self) self->settleHeld(self->printHold ? held_delivery::Kind::print : held_delivery::Kind::display, false);
  };
  form.holdPrintNow = [self] {
    if (self) self->settleHeld(held_delivery::Kind::print, false, true);
  };

  auto view = std::make_unique<SettingsView>(form, bundle::resources(bundlePath()));
  // Qt on Wayland knows no panel: the available area is the whole screen.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    view->placeIn(screen->availableGeometry(), QGuiApplication::platformName().startsWith(QLatin1String("wayland")));
  settings = std::move(view);
  if (!previewMode) {
    readPrinters();
    printerWatch->follow(settings.get());
  }
  desktop->setDialogParent(settings.get());
  if (!previewMode) trayless = !trayAvailable(trayWatch.get());
  offerTraylessActions();
  present(settings.get());
}

void AppDelegate::readPrinters() {
  if (previewMode) return;
  if (!printerWatch) {
    printerWatch = std::make_unique<PrinterWatch>();
    connect(printerWatch.get(), &PrinterWatch::listed, this, &AppDelegate::adoptPrinters);
  }
  printerWatch->refresh();
}

void AppDelegate::adoptPrinters(const PrinterList& list) {
  const QString heldOn = printHold ? printerDescription(printHold->printer) : QString();
  for (auto it = list.descriptions.cbegin(); it != list.descriptions.cend(); ++it)
    printerDescriptions.insert(it.key(), it.value());
  // The hold card names the held queue by its description, now known.
  if (printHold && printerDescription(printHold->printer) != heldOn) refreshHolds();
  QHash<QString, QString> titles;
  for (const QString& name : list.names) titles.insert(name, printerTitle(list, name));
  // The chosen queue stays while it is listed, and while CUPS cannot be asked (the picker then
  // says why). One that went away is no longer chosen; when a list comes after none (the first,
  // or CUPS back), the stored queue or the default is chosen as at loading.
  QString chosen = form.printer;
  if (list.problem.isEmpty()) {
    if (!list.names.contains(chosen)) chosen.clear();
    if (chosen.isEmpty() && form.printers.isEmpty()) {
      const QString storedPrinter = printer();
      if (list.names.contains(storedPrinter)) chosen = storedPrinter;
      else if (storedPrinter.isEmpty() && list.names.contains(list.defaultName)) chosen = list.defaultName;
    }
  }
  form.defaultPrinter = list.defaultName;
  form.set(&SettingsModel::printerTitles, titles);
  form.set(&SettingsModel::printersProblem, list.problem);
  form.set(&SettingsModel::printers, list.names);
  form.set(&SettingsModel::printer, chosen);
  emit printersListed();
}

void AppDelegate::offerTraylessActions() {
  auto* view = static_cast<SettingsView*>(settings.get());
  if (!view) return;
  // The window offers the menu's actions on every desktop (its Menu button); without a status
  // area it is the application's only face and shows them as buttons too, with the menu's
  // enabled rules.
  QPointer<AppDelegate> self(this);
  const auto weakly = [self](void (AppDelegate::*action)()) {
    return [self, action] {
      if (self) (self.data()->*action)();
    };
  };
  view->setTraylessActions({
      weakly(&AppDelegate::preview),
      weakly(&AppDelegate::syncNow),
      [self] { return self && self->cachedPDF().has_value(); },
      [self] { return self && !self->busy && self->unlockedToken.has_value(); },
      weakly(&AppDelegate::quit),
      weakly(&AppDelegate::printAgain),
      [self] { return self && self->printAgainIssue().has_value(); },
      weakly(&AppDelegate::openSite),
      trayless && !previewMode,
  });
}

void AppDelegate::saveSettings() {
  // A setting to mend: the standing state stays. A write that failed: the Save failed.
  const auto fail = [this](const QString& message) { report(remark(message, health)); };
  const auto failSave = [this](const QString& reason) {
    report(remark(QStringLiteral("Could not save: ") + reason, Health::failing));
  };

  if (previewMode) {
    fail(QStringLiteral("Preview only. No settings saved and no device contacted."));
    return;
  }
  if (busy || saving) return;
  // Compared below with the settings as stored now, not as this process last saw them.
  reloadSettings();

  const std::optional<QString> origin = settings_rules::normalizedOrigin(form.origin);
  if (!origin) {
    fail(QStringLiteral("Use an HTTPS service address without a path or key"));
    return;
  }

  const DeliveryDestination chosen = form.destination;
  // As it is now: a printer list read meanwhile may change the form's choice.
  const QString queue = form.printer;
  const DisplayModel display = form.display;
  const QString webhook = settings_rules::trimmed(form.webhook);
  const QString key = settings_rules::trimmed(form.key);
  const int pages = settings_rules::clampedPages(form.maxPages);

  if (chosen.prints() && queue.isEmpty()) {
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
      this->origin(), queue,             printer(), pages,         pageLimit(),   display,           model(),
  };
  if (settings_rules::confirmationNeeded(check) &&
      !confirm(QStringLiteral("Deliver new issues automatically?"), settings_rules::confirmationText(chosen),
               QStringLiteral("Turn On"), QStringLiteral("Cancel"))) {
    return;
  }
  // A run that was in flight before the question may still be.
  if (busy) {
    fail(QStringLiteral("Not saved: a check or delivery is already running"));
    return;
  }
  // Nothing is stored, not even a secret, when the settings cannot be.
  if (!settingsWritable(defaults->fileName())) {
    failSave(QStringLiteral("cannot write ") + defaults->fileName());
    return;
  }
  StoredSettings values = stored();
  const StoredSettings::Snapshot previous = values.saved();

  // Secrets first: the plain settings are written only once both are stored. The keyring may
  // ask the user to unlock it: off the GUI thread, with runs held meanwhile.
  SecretWrites written;
  if (!key.isEmpty() || !webhook.isEmpty()) {
    std::shared_ptr<SecretStore> store = secrets;
    QPointer<AppDelegate> self(this);
    ++holding;
    saving = true;
    // The window saves what it held when Save was pressed: nothing in it can be changed meanwhile.
    // A disabled window drops its focus: it goes back where it was, for keyboard users.
    QPointer<QWidget> window(settings.get());
    QPointer<QWidget> focused(window ? window->focusWidget() : nullptr);
    if (window) window->setEnabled(false);
    const std::optional<SecretWrites> outcome =
        awaitOffThread<SecretWrites>([store, key, webhook] { return writeSecrets(*store, key, webhook); });
    if (window) window->setEnabled(true);
    if (focused && focused->isVisibleTo(window)) focused->setFocus(Qt::OtherFocusReason);
    if (!self) return;
    --holding;
    saving = false;
    QTimer::singleShot(0, this, &AppDelegate::releaseHeldRuns);
    if (!outcome) return;
    written = *outcome;
  }
  if (!key.isEmpty()) {
    if (const auto& saved = written.key; !saved) {
      failSave(saved.error());
      return;
    }
    unlockedToken = key;
    keyOrigin = *origin;  // the key goes to the service it was saved for
    values.setAuthorized(fingerprint, *origin);
    form.set(&SettingsModel::key, QString());
    form.set(&SettingsModel::keySaved, true);
    form.set(&SettingsModel::replacingKey, false);
    form.set(&SettingsModel::needsUnlock, false);
  }
  if (!webhook.isEmpty()) {
    if (const auto& saved = written.webhook; !saved) {
      failSave(saved.error());
      return;
    }
    unlockedWebhook = webhook;
    form.set(&SettingsModel::webhook, QString());
    form.set(&SettingsModel::webhookSaved, true);
  }

  values.setOrigin(*origin);
  values.setDestination(chosen);
  values.setModel(display);
  values.setPhotos(form.photos);
  values.setLayout(form.layout);
  if (!queue.isEmpty()) values.setPrinter(queue);
  values.setPageLimit(pages);
  values.setAutomatic(form.automatic);
  values.setNotifyOnDelivery(form.notifyOnDelivery);
  defaults->sync();
  if (defaults->status() != QSettings::NoError) {
    // Keep running with what is on disk, not with what could not be written.
    values.restore(previous);
    failSave(QStringLiteral("cannot write ") + defaults->fileName());
    return;
  }

  const bool loginEnabled = LoginItem::isEnabled();
  std::expected<void, std::string> login;
  if (form.launchAtLogin && !loginEnabled) {
    login = LoginItem::enable(QFile::encodeName(bundlePath() + QStringLiteral("/bin/QuilloBar")).toStdString());
  } else if (!form.launchAtLogin && loginEnabled) {
    login = LoginItem::disable();
  }
  if (!login) {
    failSave(QString::fromStdString(login.error()));
    return;
  }

  report(remark(QStringLiteral("Saved · automatic delivery ") + (form.automatic ? QStringLiteral("on") : QStringLiteral("off")),
                health == Health::neutral ? Health::fine : health));
  // A Save that changed nothing asks the service nothing either.
  const bool changed = !key.isEmpty() || !webhook.isEmpty() || values.saved().values != previous.values ||
                       form.launchAtLogin != loginEnabled;
  if (changed) runAgent(false);
}

void AppDelegate::authorizeKey() {
  if (previewMode || busy) return;
  const QString before = status;
  report(progress(QStringLiteral("Waiting for your keyring…")));

  // Both reads may wait for the keyring's own unlock prompt: off the GUI thread.
  readSecrets(true, [this, before](const SecretsRead& read) {
    if (read.refused) {
      // The prompt was cancelled or refused: the stored key and Unlock… stay as they were.
      if (read.webhook) {
        unlockedWebhook = read.webhook;
        form.set(&SettingsModel::webhookSaved, true);
      }
      report(remark(before, health));
      return;
    }
    reloadSettings();
    adoptSecrets(read, origin());
    if (read.token) {
      stored().setAuthorized(fingerprint, *keyOrigin);
      defaults->sync();
      report(fine(QStringLiteral("Connection authorized")));
    } else {
      report(attention(QStringLiteral("Add your delivery key")));
    }
    form.set(&SettingsModel::keySaved, read.token.has_value());
    form.set(&SettingsModel::needsUnlock, false);
    form.set(&SettingsModel::webhookSaved, read.webhook.has_value());
    refreshMenu();
    if (read.token) runAgent(false);
  });
}

}  // namespace quillo
