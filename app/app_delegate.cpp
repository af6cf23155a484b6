#include "app_delegate.hpp"

#include <QCoreApplication>
#include <QMenu>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "bundle_paths.hpp"
#include "common/constants.hpp"
#include "desktop.hpp"
#include "notifications.hpp"

namespace quillo {

namespace {

QString text(std::string_view view) {
  return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
}

}  // namespace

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
  if (!defaults) defaults = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                        QStringLiteral("Quillo"), QStringLiteral("QuilloBar"));
  if (!desktop) desktop = std::make_shared<QtDesktop>();
  if (!notifier) notifier = std::make_shared<DBusNotifier>();
  if (!bundlePath) bundlePath = [] { return bundle::prefix(); };
  previewMode = arguments.contains(QStringLiteral("--preview-settings"));
}

AppDelegate::~AppDelegate() {
  // The window observes `form` and the tray icon holds `menu`: let them go first.
  settings.reset();
  item.reset();
}

QString AppDelegate::origin() const {
  const QVariant stored = defaults->value(QStringLiteral("origin"));
  return stored.isValid() ? stored.toString() : text(constants::default_origin);
}

DeliveryDestination AppDelegate::destination() const {
  const QByteArray raw = defaults->value(QStringLiteral("destination")).toString().toUtf8();
  return DeliveryDestination::fromRawValue(std::string_view(raw.constData(), static_cast<std::size_t>(raw.size())))
      .value_or(DeliveryDestination::printer);
}

DisplayModel AppDelegate::model() const {
  const QByteArray raw = defaults->value(QStringLiteral("displayModel")).toString().toUtf8();
  return DisplayModel::fromRawValue(std::string_view(raw.constData(), static_cast<std::size_t>(raw.size())))
      .value_or(DisplayModel::og);
}

DisplayPhotos AppDelegate::photos() const {
  const QByteArray raw = defaults->value(QStringLiteral("displayPhotos")).toString().toUtf8();
  return DisplayPhotos::fromRawValue(std::string_view(raw.constData(), static_cast<std::size_t>(raw.size())))
      .value_or(DisplayPhotos::threshold);
}

QString AppDelegate::printer() const { return defaults->value(QStringLiteral("printer")).toString(); }

int AppDelegate::pageLimit() const {
  bool ok = false;
  const int stored = defaults->value(QStringLiteral("maxPages")).toInt(&ok);
  return ok && stored >= 1 && stored <= 4 ? stored : 3;
}

bool AppDelegate::automatic() const { return defaults->value(QStringLiteral("automatic")).toBool(); }

bool AppDelegate::notifyOnDelivery() const { return defaults->value(QStringLiteral("notifyOnDelivery")).toBool(); }

QString AppDelegate::companionPath() const { return bundle::companion(bundlePath()); }

}  // namespace quillo
