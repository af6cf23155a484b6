// The anchor of the idle bench (bench/idle_wakeups.sh): a bare Qt tray application, one icon
// with a one-item menu and nothing else, so that what QuilloBar costs at rest can be told apart
// from what Qt's tray costs.
//
//   tray_anchor             the bare tray application
//   tray_anchor --watcher   a stand-in StatusNotifierWatcher (a panel's tray host, as far as
//                           an item meets it) on the session bus, until it is ended

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <cstdio>

namespace {

class StandInWatcher final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "</interface>");
  }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == QLatin1String("RegisterStatusNotifierItem")) {
      std::fprintf(stderr, "watcher: %s registered\n", qPrintable(message.arguments().value(0).toString()));
      return connection.send(message.createReply());
    }
    if (message.member() == QLatin1String("Get")) {
      const QString property = message.arguments().value(1).toString();
      const QVariant value = property == QLatin1String("IsStatusNotifierHostRegistered") ? QVariant(true) : QVariant(0);
      return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && QByteArray(argv[1]) == "--watcher") {
    QCoreApplication app(argc, argv);
    StandInWatcher watcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
      std::fprintf(stderr, "tray_anchor: could not take org.kde.StatusNotifierWatcher\n");
      return 1;
    }
    return app.exec();
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::darkGray);
  QMenu menu;
  menu.addAction(QStringLiteral("Quit"), &app, &QApplication::quit);
  QSystemTrayIcon icon{QIcon(pixmap)};
  icon.setContextMenu(&menu);
  icon.show();
  return app.exec();
}
