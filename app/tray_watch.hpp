#pragma once
// Whether the desktop has a status area to show the tray icon in, followed by events rather
// than by asking again and again: a StatusNotifierItem host is there when the session bus name
// org.kde.StatusNotifierWatcher is owned and the watcher says a host registered with it (its
// IsStatusNotifierHostRegistered, then its StatusNotifierHostRegistered and
// StatusNotifierHostUnregistered signals: a panel may start its watcher well before its host,
// and its host may restart on its own); an X11 system tray owns the selection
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
  // A StatusNotifierItem host registered (again) with the watcher: an item made earlier may be
  // unknown to it.
  void hostRegistered();

 private slots:
  void onHostRegistered();
  void onHostUnregistered();

 private:
  // Asks the watcher whether a host is registered; the answer comes later.
  void askWatcher();
  void setHost(bool there);

  class X11Tray;
  std::unique_ptr<QDBusServiceWatcher> watcher_;
  std::unique_ptr<X11Tray> x11_;
  bool statusNotifierHost_ = false;
  bool watcherThere_ = false;
  quint64 asked_ = 0;  // the latest question to the watcher; older answers are stale
};

}  // namespace quillo
