// The launch sequence of the tray application and its process around it.

#include "launch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QEvent>
#include <QFile>
#include <QPixmap>
#include <QPointer>
#include <QSaveFile>
#include <QSystemTrayIcon>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include "app_delegate.hpp"
#include "desktop.hpp"
#include "bundle_paths.hpp"
#include "fingerprint.hpp"
#include "notifications.hpp"
#include "secrets.hpp"
#include "tray_watch.hpp"
#include "vault.hpp"

namespace quillo {

namespace {

std::optional<bool> trayOverride;

constexpr int tickInterval = 300 * 1000;
// How long the status area may be gone before the window is offered, and how often a due
// hand-over to a fresh instance looks again whether the work in flight has ended.
constexpr int trayGoneGrace = 5 * 1000;
constexpr int restartRetry = 2 * 1000;
// The instance lock's descriptor, handed to the fresh instance that replaces this process.
constexpr char lockVariable[] = "QUILLO_INSTANCE_LOCK_FD";
const QByteArray showSettingsRequest = "show-settings\n";
const QByteArray answer = "ok\n";

bool onWayland(const QString& platform) { return platform.startsWith(QLatin1String("wayland")); }

// An xdg-activation token as it travels over the channel: printable ASCII without spaces.
bool validToken(const QString& token) {
  if (token.isEmpty() || token.size() > 200) return false;
  return std::ranges::all_of(token, [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
}

// Reads both secrets without any interaction, off the GUI thread, and applies them here.
void silentUnlock(AppDelegate& delegate) {
  // The service the key was authorized for, checked by the caller.
  const QString authorizedOrigin = delegate.origin();
  // Called back only while the delegate is there.
  delegate.readSecrets(false, [&d = delegate, authorizedOrigin](const SecretsRead& read) {
    d.reloadSettings();
    d.adoptSecrets(read, authorizedOrigin);
    // A window already open (no tray, --show-settings, a hand-over) shows what was read.
    d.form.set(&SettingsModel::keySaved, true);
    d.form.set(&SettingsModel::needsUnlock, !read.token || authorizedOrigin != d.origin());
    d.form.set(&SettingsModel::webhookSaved, read.webhook.has_value());
    // The display's hold can be found once its webhook is known.
    d.refreshHolds();
    if (read.token)
      d.report(fine(QStringLiteral("Connected · automatic delivery ") +
                    (d.automatic() ? QStringLiteral("on") : QStringLiteral("off"))));
    else
      d.report(attention(
          QStringLiteral("Your keyring stayed locked, so Quillo could not read your key. Unlock… in Settings tries "
                         "again."),
          Notice{QStringLiteral("keyring-locked"), QStringLiteral("Quillo is waiting for your keyring"),
                 QStringLiteral("Unlock your keyring, then press Unlock… in Quillo's settings."), false}));
    if (read.token) d.runAgent(false);
  });
}

// A picture of the settings window, drawn without a screen, written as PNG. Nothing is written
// when there is no window or the picture cannot be made.
void takeSnapshot(QWidget* window, const QString& path) {
  if (!window) return;
  if (QWidget* focused = window->focusWidget()) focused->clearFocus();
  const QPixmap picture = window->grab();
  if (picture.isNull()) return;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  if (!picture.toImage().save(&file, "PNG")) {
    file.cancelWriting();
    return;
  }
  file.commit();
}

// The single-instance lock: an advisory lock (flock) on the file at `path`. The kernel lets it
// go when the process ends, however it ends, so a lock is never judged stale by a process id or
// a host name. The file holds the holder's process id for people who look. Returns the locked
// descriptor; -1 with errno EWOULDBLOCK when another process holds the lock.
int takeInstanceLock(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the note.
  }
  return fd;
}

// The lock this process was handed by the instance it replaces (see restartProcess), if any.
int adoptInstanceLock() {
  const QByteArray value = qgetenv(lockVariable);
  qunsetenv(lockVariable);
  bool ok = false;
  const int fd = value.toInt(&ok);
  if (!ok || fd < 0 || ::fcntl(fd, F_GETFD) < 0) return -1;
  // Still the locked file: the lock belongs to the open file, which this process now holds.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// The process id noted in the lock file at `path`; 0 when there is none.
long long lockHolder(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return 0;
  return file.readLine().trimmed().toLongLong();
}

// Replaces this process with a fresh run of the same program and arguments, handing it the
// instance lock `lockFd`. Returns only when that failed.
void restartProcess(const std::vector<std::string>& arguments, int lockFd) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  if (lockFd >= 0) {
    ::fcntl(lockFd, F_SETFD, 0);
    ::setenv(lockVariable, std::to_string(lockFd).c_str(), 1);
  }
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv.data());
  std::perror("Quillo could not start again");
  ::unsetenv(lockVariable);
  if (lockFd >= 0) ::fcntl(lockFd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

QString launchActivationToken(const QString& platform, const QString& activationToken, const QString& startupId) {
  if (!activationToken.isEmpty()) return activationToken;
  return onWayland(platform) ? startupId : QString();
}

bool trayAvailable(const TrayWatch* watch) { return trayOverride.value_or(watch && watch->available()); }

void overrideTrayAvailable(std::optional<bool> available) { trayOverride = available; }

void AppDelegate::applicationDidFinishLaunching() {
  // An accessory application: closing the settings window never ends it.
  QApplication::setQuitOnLastWindowClosed(false);

  // A preview is a picture of the window: it shows no tray icon.
  if (previewMode) {
    showSettings();
    report(neutral(QStringLiteral("Preview only · no network, printing or uploads")));
    const qsizetype at = arguments.indexOf(QStringLiteral("--snapshot"));
    if (at >= 0 && at + 1 < arguments.size()) {
      const QString path = arguments[at + 1];
      form.set(&SettingsModel::keySaved, true);
      form.set(&SettingsModel::connected, true);
      form.set(&SettingsModel::automatic, true);
      form.set(&SettingsModel::launchAtLogin, true);
      form.set(&SettingsModel::printer, form.printers.isEmpty() ? QString() : form.printers.first());
      form.set(&SettingsModel::status, QStringLiteral("Last issue printed at 6:31 AM"));
      QPointer<AppDelegate> self(this);
      QTimer::singleShot(1500, this, [self, path] {
        if (!self) return;
        takeSnapshot(self->settings.get(), path);
        self->desktop->quit();
      });
    }
    return;
  }

  // A notification an earlier instance left up is this one's to replace or withdraw.
  adoptShownNotification();

  timer = std::make_unique<QTimer>();
  timer->setInterval(tickInterval);
  connect(timer.get(), &QTimer::timeout, this, &AppDelegate::tick);
  timer->start();

  // A panel may start after the application (a login launch) or go away: follow it. The icon
  // is made only once there is a status area to show it in.
  trayWatch = std::make_unique<TrayWatch>();
  connect(trayWatch.get(), &TrayWatch::changed, this, &AppDelegate::followTray);
  connect(trayWatch.get(), &TrayWatch::hostRegistered, this, [this] {
    // A host that registered while another was there (or came back at once) may not know the
    // icon: made again, it registers with the watcher.
    if (!item || trayHostMissed || trayless) return;
    item.reset();
    createStatusItem();
  });
  trayless = !trayAvailable(trayWatch.get());
  // Holds are looked for at launch, before anything else is said.
  refreshHolds();
  if (!trayless) createStatusItem();

  // The key is read silently only by the build that was authorized, and only for the service
  // it was authorized for: a stored origin changed since asks for Unlock… again.
  StoredSettings values = stored();
  const std::optional<QString> build = values.authorizedBuild();
  const bool authorizedBuild = build == fingerprint;
  const bool authorized = authorizedBuild && values.authorizedOrigin() == origin();
  // The queues' descriptions, for every text that names a printer.
  readPrinters();
  if (authorizedBuild && !authorized) report(attention(QStringLiteral("Authorize your connection in Settings")));
  if (build && !authorizedBuild) {
    // Told once, and withdrawn with the status once Unlock… has read the key.
    report(attention(QStringLiteral("Quillo was updated: press Unlock… in Settings so this version can read your "
                                    "saved key."),
                     Notice{QStringLiteral("updated"), QStringLiteral("Quillo was updated"),
                            QStringLiteral("Press Unlock\u2026 in Quillo's settings so that it can read your delivery key."),
                            false}));
  }
  if (!build) refreshMenu();
  // Without a status area the window is the only way in, so it opens at every launch.
  if (arguments.contains(QStringLiteral("--show-settings")) || !values.didShowWelcome() || !authorized || trayless) {
    values.setDidShowWelcome();
    defaults->sync();
    showSettings();
  }
  if (authorized) silentUnlock(*this);
}

void AppDelegate::followTray() {
  const bool none = !trayAvailable(trayWatch.get());
  if (none == trayless) return;
  trayless = none;
  if (trayless) {
    // Gone: the window offers the menu's actions, and opens unless the panel is back soon.
    offerTraylessActions();
    if (!trayGone) {
      trayGone = std::make_unique<QTimer>();
      trayGone->setSingleShot(true);
      trayGone->setInterval(trayGoneGrace);
      connect(trayGone.get(), &QTimer::timeout, this, [this] {
        if (trayless) showSettings();
      });
    }
    trayGone->start();
    return;
  }
  if (trayGone) trayGone->stop();
  if (!item) {
    createStatusItem();
  } else if (!trayHostMissed && trayWatch && trayWatch->statusNotifierHost()) {
    // A host that is back (a panel that restarted) may not know the icon made for the one
    // before: made again, it registers with the watcher.
    item.reset();
    createStatusItem();
  } else if (trayHostMissed && trayWatch && trayWatch->statusNotifierHost() && !trayWatch->x11Tray()) {
    // Qt looked for a StatusNotifierItem host once, with none there, and will not use this one:
    // a fresh instance shows the icon. Until then this one stays the trayless window.
    trayless = true;
    restartDue = true;
    restartWhenIdle();
    return;
  }
  // An icon made earlier registers with a host that came back on its own.
  offerTraylessActions();
}

namespace {

// Calls `then` (later, from the event loop) when the watched window is hidden.
class OnHide final : public QObject {
 public:
  OnHide(QObject* parent, std::function<void()> then) : QObject(parent), then_(std::move(then)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide) QTimer::singleShot(0, this, then_);
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> then_;
};

}  // namespace

void AppDelegate::restartWhenIdle() {
  if (!restartDue || restarting) return;
  const bool windowOpen = settings && settings->isVisible();
  if (windowOpen) {
    // Typed settings stay with this instance: look again when the window is closed.
    if (!settings->findChild<QObject*>(QStringLiteral("restartOnHide"), Qt::FindDirectChildrenOnly)) {
      auto* filter = new OnHide(settings.get(), [this] { restartWhenIdle(); });
      filter->setObjectName(QStringLiteral("restartOnHide"));
      settings->installEventFilter(filter);
    }
    return;
  }
  if (busy || holding > 0 || saving || QThreadPool::globalInstance()->activeThreadCount() > 0) {
    // A run, a question, a Save or a keyring read in flight: look again shortly.
    QTimer::singleShot(restartRetry, this, &AppDelegate::restartWhenIdle);
    return;
  }
  restarting = true;
  desktop->quit();
}

bool AppDelegate::applicationShouldHandleReopen(const QString& activationToken) {
  // Qt's Wayland windows activate with the token found in XDG_ACTIVATION_TOKEN (and drop it).
  const bool token = !activationToken.isEmpty() && onWayland(QGuiApplication::platformName());
  if (token) qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
  showSettings();
  if (token) qunsetenv("XDG_ACTIVATION_TOKEN");
  return true;
}

InstanceChannel::InstanceChannel(QObject* parent) : QObject(parent) {}

InstanceChannel::~InstanceChannel() = default;

QString InstanceChannel::defaultPath() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
    return runtime + QStringLiteral("/QuilloBar.instance");
  return QDir::tempPath() + QStringLiteral("/QuilloBar-%1.instance").arg(::getuid());
}

bool InstanceChannel::handOver(const QString& path, const QString& activationToken) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(2000)) return false;
  QByteArray request = showSettingsRequest;
  if (validToken(activationToken)) request.insert(request.size() - 1, " " + activationToken.toLatin1());
  socket.write(request);
  if (!socket.waitForBytesWritten(2000)) return false;
  // The running instance answers once it has taken the request.
  while (socket.bytesAvailable() < answer.size()) {
    if (!socket.waitForReadyRead(5000)) return false;
  }
  return socket.readAll().startsWith(answer);
}

QString InstanceChannel::lockPath(const QString& path) {
  QString lock = path;
  if (lock.endsWith(QStringLiteral(".instance"))) lock.chop(9);
  return lock + QStringLiteral(".lock");
}

void InstanceChannel::close() {
  if (server_) server_->close();
}

bool InstanceChannel::listen(const QString& path) {
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) return false;
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > 256) socket->abort();
          return;
        }
        const QByteArray line = socket->readLine();
        // "show-settings", perhaps followed by a space and the launch's activation token.
        const QByteArray head = showSettingsRequest.chopped(1);
        QString token;
        const bool request = line == showSettingsRequest ||
                             (line.startsWith(head + ' ') && line.endsWith('\n') &&
                              validToken(token = QString::fromLatin1(line.mid(head.size() + 1).chopped(1))));
        if (request) {
          emit reopenRequested(token);
          socket->write(answer);
          socket->flush();
        }
        socket->disconnectFromServer();
      });
    }
  });
  return true;
}

int runApplication(int& argc, char** argv) {
  // The arguments as given, before Qt takes its own out: a fresh instance gets them again.
  const std::vector<std::string> given(argv, argv + argc);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // The name people see on the tray item (its title and id) and in the windows.
  QCoreApplication::setApplicationName(QStringLiteral("Quillo"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Quillo"));
  QGuiApplication::setDesktopFileName(QStringLiteral("QuilloBar"));
  // The icons of an installed package are in the hicolor theme; a bundle elsewhere (or the build
  // tree) carries them in P/share/icons.
  QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << bundle::prefix() + QStringLiteral("/share/icons"));
  QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("quillo"),
                                               QIcon(bundle::prefix() + QStringLiteral("/share/icons/hicolor/scalable/apps/quillo.svg"))));

  const bool preview = QCoreApplication::arguments().contains(QStringLiteral("--preview-settings"));
  // A preview is a picture of the window, not the application: it neither hands over nor
  // takes the channel.
  InstanceChannel channel;
  int lock = -1;
  if (!preview) {
    const QString path = InstanceChannel::defaultPath();
    // The running instance raises its window with this launch's token (Wayland). Should this
    // launch become the instance, Qt activates its first window with the token it finds in
    // XDG_ACTIVATION_TOKEN.
    const QString activationToken =
        launchActivationToken(QGuiApplication::platformName(), qEnvironmentVariable("XDG_ACTIVATION_TOKEN"),
                              qEnvironmentVariable("DESKTOP_STARTUP_ID"));
    if (onWayland(QGuiApplication::platformName())) {
      qunsetenv("DESKTOP_STARTUP_ID");
      if (!activationToken.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    }
    const QString lockFile = InstanceChannel::lockPath(path);
    lock = adoptInstanceLock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lock < 0 && (lock = takeInstanceLock(lockFile)) < 0) {
      if (errno != EWOULDBLOCK) {
        // No lock can be made here: the hand-over alone decides, as best it can.
        if (InstanceChannel::handOver(path, activationToken)) return 0;
        break;
      }
      // A live instance holds it: it gets the request, perhaps late (a keyring prompt may hold its
      // window), and this launch never becomes a second instance.
      if (InstanceChannel::handOver(path, activationToken)) return 0;
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "Quillo is already running (process %lld) and did not answer.\n", lockHolder(lockFile));
        return 1;
      }
      QThread::msleep(250);
    }
    // This is the instance later launches hand over to; a socket still there was left by one
    // that is gone. Should listening fail, the application still runs, only without the
    // hand-over.
    if (lock >= 0) QLocalServer::removeServer(path);
    channel.listen(path);
  }

  AppEnvironment environment;
  environment.secrets = keyringSecretStore();
  environment.fingerprint = QString::fromStdString(buildFingerprint());
  AppDelegate delegate(std::move(environment));
  QObject::connect(&channel, &InstanceChannel::reopenRequested, &delegate,
                   [&delegate](const QString& token) { delegate.applicationShouldHandleReopen(token); });
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  const int status = app.exec();
  // A fresh instance takes over the notification shown; otherwise none outlives this process.
  if (!delegate.restarting) delegate.withdrawNotifications();
  // Gone from the desktop before anything else.
  delegate.settings.reset();
  delegate.item.reset();
  if (delegate.restarting && QThreadPool::globalInstance()->activeThreadCount() == 0) {
    // A fresh instance takes over with the lock, without opening the window again.
    channel.close();
    std::vector<std::string> arguments;
    for (const std::string& argument : given)
      if (argument != "--show-settings") arguments.push_back(argument);
    restartProcess(arguments, lock);
  }
  if (lock >= 0) ::close(lock);
  return leaveApplication(status);
}

int leaveApplication(int status) {
  if (QThreadPool::globalInstance()->activeThreadCount() == 0) return status;
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace quillo
