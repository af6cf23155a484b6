// The launch sequence of the tray application and its process around it.

#include "launch.hpp"

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QIcon>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPixmap>
#include <QPointer>
#include <QSaveFile>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>

#include "app_delegate.hpp"
#include "desktop.hpp"
#include "bundle_paths.hpp"
#include "fingerprint.hpp"
#include "notifications.hpp"
#include "vault.hpp"

namespace quillo {

namespace {

std::optional<bool> trayOverride;

constexpr int tickInterval = 300 * 1000;
const QByteArray showSettingsRequest = "show-settings\n";
const QByteArray answer = "ok\n";

struct Secrets {
  std::optional<QString> token;
  std::optional<QString> webhook;
};

// Reads both secrets without any interaction, off the GUI thread, and applies them here.
void silentUnlock(AppDelegate& delegate) {
  std::shared_ptr<SecretStore> store = delegate.secrets;
  auto* watcher = new QFutureWatcher<Secrets>(&delegate);
  QPointer<AppDelegate> self(&delegate);
  QObject::connect(watcher, &QFutureWatcher<Secrets>::finished, &delegate, [self, watcher] {
    watcher->deleteLater();
    if (!self) return;
    AppDelegate& d = *self;
    const Secrets read = watcher->result();
    d.unlockedToken = read.token;
    d.unlockedWebhook = read.webhook;
    d.keyOrigin = read.token ? std::optional<QString>(d.origin()) : std::nullopt;
    d.status = read.token ? QStringLiteral("Connected · automatic delivery ") +
                                (d.automatic() ? QStringLiteral("on") : QStringLiteral("off"))
                          : QStringLiteral("Authorize your connection in Settings");
    d.refreshMenu();
    if (read.token) d.runAgent(false);
  });
  watcher->setFuture(QtConcurrent::run([store] {
    Secrets read;
    read.token = store->read(QStringLiteral("print-token"), false);
    read.webhook = store->read(QStringLiteral("eink-webhook"), false);
    return read;
  }));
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
    status = QStringLiteral("Preview only · no network, printing or uploads");
    showSettings();
    refreshMenu();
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

  const bool authorized = defaults->contains(QStringLiteral("authorizedBuild")) &&
                          defaults->value(QStringLiteral("authorizedBuild")).toString() == fingerprint;
  if (defaults->contains(QStringLiteral("authorizedBuild")) && !authorized)
    notifier->notify(QStringLiteral("Quillo was updated"),
                     QStringLiteral("Press Unlock\u2026 in Quillo's settings so that it can read your delivery key."),
                     false);
  // Without a status area the window is the only way in, so it opens at every launch.
  const bool trayless = !trayAvailable();
  if (arguments.contains(QStringLiteral("--show-settings")) || !defaults->value(QStringLiteral("didShowWelcome")).toBool() ||
      !authorized || trayless) {
    defaults->setValue(QStringLiteral("didShowWelcome"), true);
    defaults->sync();
    showSettings();
  }
  if (authorized) silentUnlock(*this);
}

bool AppDelegate::applicationShouldHandleReopen() {
  showSettings();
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

bool InstanceChannel::handOver(const QString& path) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(2000)) return false;
  socket.write(showSettingsRequest);
  if (!socket.waitForBytesWritten(2000)) return false;
  // The running instance answers once it has taken the request.
  while (socket.bytesAvailable() < answer.size()) {
    if (!socket.waitForReadyRead(5000)) return false;
  }
  return socket.readAll().startsWith(answer);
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
        if (line == showSettingsRequest) {
          emit reopenRequested();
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
  if (!preview) {
    const QString path = InstanceChannel::defaultPath();
    if (InstanceChannel::handOver(path)) return 0;
    // Nobody answered: this is the instance later launches hand over to. Should listening
    // fail, the application still runs, only without the hand-over.
    channel.listen(path);
  }

  AppEnvironment environment;
  environment.secrets = keyringSecretStore();
  environment.fingerprint = QString::fromStdString(buildFingerprint());
  AppDelegate delegate(std::move(environment));
  QObject::connect(&channel, &InstanceChannel::reopenRequested, &delegate,
                   [&delegate] { delegate.applicationShouldHandleReopen(); });
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  return app.exec();
}

}  // namespace quillo
