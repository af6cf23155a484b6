#pragma once
// The tray application as a process: one instance per user, the delegate, the event loop.

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class QLocalServer;

namespace quillo {

class TrayWatch;

// Whether the desktop shows tray icons, as `watch` last heard (no watch: none). Without a
// status area the settings window opens at every launch and offers the menu's actions. Tests
// decide the answer with overrideTrayAvailable (std::nullopt: the watch's answer again).
bool trayAvailable(const TrayWatch* watch);
void overrideTrayAvailable(std::optional<bool> available);

// The xdg-activation token this launch was given to bring a window to the front, from its
// environment's XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID, on the Qt platform `platform`. On
// Wayland a launcher that does not set XDG_ACTIVATION_TOKEN (GLib before 2.76, with GTK's
// launch context, among them) passes the token as DESKTOP_STARTUP_ID; elsewhere that is an X11
// startup-notification id, not a token. Empty: none.
QString launchActivationToken(const QString& platform, const QString& activationToken, const QString& startupId);

// The per-user channel between a running instance and a later launch, which asks it to show
// its settings window and then exits.
class InstanceChannel : public QObject {
  Q_OBJECT

 public:
  explicit InstanceChannel(QObject* parent = nullptr);
  ~InstanceChannel() override;

  // $XDG_RUNTIME_DIR/QuilloBar.instance (a folder only this user can enter); without it, a
  // name with the user's id in the temporary folder.
  static QString defaultPath();

  // Asks the instance listening at `path` to show its settings window, raised with
  // `activationToken` (the launch's XDG_ACTIVATION_TOKEN; empty: none). True when one answered.
  static bool handOver(const QString& path, const QString& activationToken = {});

  // The lock beside the channel at `path` that the running instance holds for its whole life.
  static QString lockPath(const QString& path);

  // Becomes the instance that later launches hand over to. A socket left behind by an instance
  // that ended without removing it is replaced. False when listening failed.
  bool listen(const QString& path);

  // Stops listening and removes the socket.
  void close();

 signals:
  // A later launch asked for the settings window; `activationToken` is the one it brought, or
  // empty.
  void reopenRequested(const QString& activationToken);

 private:
  std::unique_ptr<QLocalServer> server_;
};

// The application mode: QApplication, the single-instance hand-over (not in preview mode), the
// delegate and its launch sequence, then the event loop. Returns the exit status.
//
// The instance is the process holding the lock at InstanceChannel::lockPath: a later launch
// hands over to it and ends, however long it takes to answer. The lock is an advisory lock
// that ends with the process holding it. When the delegate asks for a fresh instance
// (`restarting`), the process runs itself again with the same arguments (less
// "--show-settings") and hands the lock to the new run.
int runApplication(int& argc, char** argv);

// After the event loop has ended: work still running on a background task (a companion run, a
// keyring read waiting for its prompt) would keep the process alive until it ends, so the
// process ends at once with `status`; a companion already started finishes on its own.
// Otherwise returns `status`.
int leaveApplication(int status);

}  // namespace quillo
