#include "notifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

#include "status_text.hpp"

namespace quillo {

void DBusNotifier::notify(const QString& summary, const QString& body, bool urgent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                     QStringLiteral("/org/freedesktop/Notifications"),
                                     QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("QuilloBar"));
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(urgent ? 2 : 1)));
  call << QStringLiteral("Quillo") << 0u << QStringLiteral("quillo") << summary << body << QStringList() << hints
       << static_cast<qint32>(-1);
  bus.asyncCall(call);
}

Notice noticeFor(const QString& status, bool notifyOnDelivery) {
  switch (status_text::held(status)) {
    case status_text::Held::print:
      return {QStringLiteral("Printing is on hold"),
              QStringLiteral("A print job may not have reached the printer. Check the print queue and the paper "
                             "tray, then resume printing in Quillo's settings."),
              true};
    case status_text::Held::display:
      return {QStringLiteral("The display is on hold"),
              QStringLiteral("An upload may not have reached TRMNL. Check the screen, then resume the display in "
                             "Quillo's settings."),
              true};
    case status_text::Held::none:
      break;
  }
  if (status == QString::fromUtf16(status_text::refusedKey)) return {QStringLiteral("Your delivery key was refused"), status, true};
  if (status == QLatin1String("Authorize your connection in Settings"))
    return {QStringLiteral("Quillo is waiting for your keyring"),
            QStringLiteral("Unlock your keyring, then press Unlock… in Quillo's settings."), false};
  if (notifyOnDelivery && status_text::health(status) == status_text::Health::fine &&
      (status.contains(QLatin1String("Sent to print queue")) ||
       status.contains(QStringLiteral("Uploaded to TRMNL · awaiting screen refresh"))))
    return {QStringLiteral("Your newspaper is here"), status, false};
  return {};
}

}  // namespace quillo
