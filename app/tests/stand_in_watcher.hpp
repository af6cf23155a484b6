/*
 * A D-Bus object that plays the watcher side of the tray protocol on a test bus, so an item can be
 * registered without a real panel. Registration calls append the sender's service name to `items`,
 * and property reads return `host`, `items` and a fixed protocol version from the same fields.
 * Changing a field needs no further step because each Get or GetAll reads it at that moment.
 * `hostArrives` is the only part that pushes anything out; everything else only answers calls.
 */
#pragma once
// The StatusNotifierWatcher of a panel, as far as an item meets it: it says whether a host is
// there (`host`), records the items that register, and tells when a host registers.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariant>

namespace quillo::test {

class StandInWatcher final : public QDBusVirtualObject {
 public:
  // Grows by one entry per RegisterStatusNotifierItem call, in call order, keeping duplicates. It
  // is read back as RegisteredStatusNotifierItems.
  QStringList items;
  // Starts true, so an item sees a host unless this is set false before it asks.
  bool host = true;

  static QString path() { return QStringLiteral("/StatusNotifierWatcher"); }
  static QString interfaceName() { return QStringLiteral("org.kde.StatusNotifierWatcher"); }

  // A host registers now: the property says so and the watcher's signal goes out on `bus`.
  void hostArrives(const QDBusConnection& bus) {
    host = true;
    bus.send(QDBusMessage::createSignal(path(), interfaceName(), QStringLiteral("StatusNotifierHostRegistered")));
  }

  // The path argument is ignored, and the XML only describes the interface. Each answer comes from
  // handleMessage.
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierHostRegistered\"/>"
        "<signal name=\"StatusNotifierHostUnregistered\"/>"
        "</interface>");
  }

  // Any other interface or member returns false, leaving the message unhandled.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (message.interface() == interfaceName() && member == QLatin1String("RegisterStatusNotifierItem")) {
      const QList<QVariant> arguments = message.arguments();
      // A call with no argument still records an entry (an empty name), so the list length matches
      // the number of calls.
      items << (arguments.isEmpty() ? QString() : arguments.first().toString());
      return connection.send(message.createReply());
    }
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")) {
      // Get carries (interface, property). Index 1 is the property name, and value() yields an
      // empty variant if it is absent.
      const QString property = message.arguments().value(1).toString();
      QVariant value;
      if (property == QLatin1String("IsStatusNotifierHostRegistered")) value = host;
      else if (property == QLatin1String("ProtocolVersion")) value = 0;
      else if (property == QLatin1String("RegisteredStatusNotifierItems")) value = items;
      // Wrapping the value in QDBusVariant makes the reply a D-Bus variant, the type Get returns.
      return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
    }
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("GetAll")) {
      // The requested interface name is not checked: all three properties come back for any
      // GetAll.
      QVariantMap all{{QStringLiteral("IsStatusNotifierHostRegistered"), host},
                      {QStringLiteral("ProtocolVersion"), 0},
                      {QStringLiteral("RegisteredStatusNotifierItems"), items}};
      return connection.send(message.createReply(all));
    }
    return false;
  }
};

}  // namespace quillo::test
