#pragma once
// Whether the desktop has a status area to show the tray icon in, followed by events rather
// than by asking again and again: the StatusNotifierItem host announces itself with the
// session bus name org.kde.StatusNotifierWatcher, and an X11 system tray owns the selection
// _NET_SYSTEM_TRAY_S<screen>. The watch costs nothing at rest: the bus and the X server tell it
// when either changes.

#include <QObject>
#include <QString>
#include <memory>

class QDBusServiceWatcher;

namespace quillo {

class TrayWatch : public QObject {
  Q_OBJECT

 public:
  // The bus name of the StatusNotifierItem host.
  static QString watcherService();

  explicit TrayWatch(QObject* parent = nullptr);
  ~TrayWatch() override;

  // A StatusNotifierItem host is on the session bus.
  bool statusNotifierHost() const { return statusNotifierHost_; }
  // An X11 system tray owns the tray selection (only on X11).
  bool x11Tray() const;
  bool available() const { return statusNotifierHost() || x11Tray(); }

 signals:
  // available(), statusNotifierHost() or x11Tray() may have changed.
  void changed();

 private:
  class X11Tray;
  std::unique_ptr<QDBusServiceWatcher> watcher_;
  std::unique_ptr<X11Tray> x11_;
  bool statusNotifierHost_ = false;
};

}  // namespace quillo
