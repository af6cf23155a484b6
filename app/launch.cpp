// The launch sequence of the tray application and its process around it.

#include "launch.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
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
#include "vault.hpp"

namespace quillo {

namespace {

std::optional<bool> trayOverride;

constexpr int tickInterval = 300 * 1000;
constexpr int trayInterval = 5 * 1000;
const QByteArray showSettingsRequest = "show-settings\n";
const QByteArray answer = "ok\n";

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

}  // namespace

bool trayAvailable() { return trayOverride.value_or(QSystemTrayIcon::isSystemTrayAvailable()); }

void overrideTrayAvailable(std::optional<bool> available) { trayOverride = available; }

void AppDelegate::applicationDidFinishLaunching() {
  // An accessory application: closing the settings window never ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  createStatusItem();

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

  timer = std::make_unique<QTimer>();
  timer->setInterval(tickInterval);
  connect(timer.get(), &QTimer::timeout, this, &AppDelegate::tick);
  timer->start();

  // A panel may start after the application (a login launch) or go away: follow it.
  trayless = !trayAvailable();
  trayWatch = std::make_unique<QTimer>();
  trayWatch->setInterval(trayInterval);
  connect(trayWatch.get(), &QTimer::timeout, this, &AppDelegate::followTray);
  trayWatch->start();

  // The key is read silently only by the build that was authorized, and only for the service
  // it was authorized for: a stored origin changed since asks for Unlock… again.
  StoredSettings values = stored();
  const std::optional<QString> build = values.authorizedBuild();
  const bool authorizedBuild = build == fingerprint;
  const bool authorized = authorizedBuild && values.authorizedOrigin() == origin();
  // Holds are looked for at launch, before anything else is said.
  refreshHolds();
  // The queues' descriptions, for every text that names a printer.
  readPrinters();
  if (authorizedBuild && !authorized) report(attention(QStringLiteral("Authorize your connection in Settings")));
  if (build && !authorizedBuild) {
    report(attention(QStringLiteral("Quillo was updated: press Unlock… in Settings so this version can read your "
                                    "saved key.")));
    notifier->notify(Notice{QStringLiteral("updated"), QStringLiteral("Quillo was updated"),
                            QStringLiteral("Press Unlock\u2026 in Quillo's settings so that it can read your delivery key."),
                            false},
                     0, {});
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
  const bool none = !trayAvailable();
  if (none == trayless) return;
  trayless = none;
  // A tray that appeared registers icons made after it: make the icon again.
  if (!trayless) {
    item.reset();
    createStatusItem();
  }
  offerTraylessActions();
}

bool AppDelegate::applicationShouldHandleReopen(const QString& activationToken) {
  // Qt's Wayland windows activate with the token found in XDG_ACTIVATION_TOKEN (and drop it).
  const bool token = !activationToken.isEmpty() && QGuiApplication::platformName() == QLatin1String("wayland");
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
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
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
  std::optional<QLockFile> lock;
  if (!preview) {
    const QString path = InstanceChannel::defaultPath();
    // The running instance raises its window with this launch's token (Wayland).
    const QString activationToken = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    lock.emplace(InstanceChannel::lockPath(path));
    // Stale only when the process that holds it is gone, however old it is.
    lock->setStaleLockTime(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!lock->tryLock(0)) {
      if (lock->error() != QLockFile::LockFailedError) {
        // No lock can be made here: the hand-over alone decides, as best it can.
        if (InstanceChannel::handOver(path, activationToken)) return 0;
        lock.reset();
        break;
      }
      // A live instance holds it: it gets the request, perhaps late (a keyring prompt may hold its
      // window), and this launch never becomes a second instance.
      if (InstanceChannel::handOver(path, activationToken)) return 0;
      if (std::chrono::steady_clock::now() > deadline) {
        qint64 pid = 0;
        QString host, application;
        lock->getLockInfo(&pid, &host, &application);
        std::fprintf(stderr, "Quillo is already running (process %lld) and did not answer.\n",
                     static_cast<long long>(pid));
        return 1;
      }
      QThread::msleep(250);
    }
    // This is the instance later launches hand over to; a socket still there was left by one
    // that is gone. Should listening fail, the application still runs, only without the
    // hand-over.
    if (lock) QLocalServer::removeServer(path);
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
  // Gone from the desktop before anything else.
  delegate.settings.reset();
  delegate.item.reset();
  if (lock) lock->unlock();
  return leaveApplication(status);
}

int leaveApplication(int status) {
  if (QThreadPool::globalInstance()->activeThreadCount() == 0) return status;
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace quillo
