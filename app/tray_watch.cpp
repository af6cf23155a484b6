#include "tray_watch.hpp"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace quillo {

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  xcb_atom_t found = XCB_ATOM_NONE;
  if (reply) found = reply->atom;
  std::free(reply);
  return found;
}

}  // namespace

// The X11 system tray (the freedesktop.org system tray protocol): a tray that starts announces
// itself with a MANAGER client message on the root window (Qt's X11 connection already listens
// to the root window's structure events for it), and one that goes destroys the window that
// owns the selection, which is watched for that.
class TrayWatch::X11Tray final : public QAbstractNativeEventFilter {
 public:
  X11Tray(xcb_connection_t* connection, std::function<void()> changed)
      : connection_(connection),
        selection_(atom(connection, "_NET_SYSTEM_TRAY_S0")),
        manager_(atom(connection, "MANAGER")),
        changed_(std::move(changed)) {
    look();
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~X11Tray() override {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  }

  bool owned() const { return owner_ != XCB_WINDOW_NONE; }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    switch (event->response_type & 0x7f) {
      case XCB_CLIENT_MESSAGE: {
        const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (client->type == manager_ && client->format == 32 && client->data.data32[1] == selection_) update();
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
        if (owned() && destroyed->window == owner_) update();
        break;
      }
      default:
        break;
    }
    return false;  // Qt's own tray support sees the same events.
  }

 private:
  xcb_window_t currentOwner() const {
    if (selection_ == XCB_ATOM_NONE) return XCB_WINDOW_NONE;
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
    xcb_window_t owner = XCB_WINDOW_NONE;
    if (reply) owner = reply->owner;
    std::free(reply);
    return owner;
  }

  // Finds the selection's owner and asks to hear when its window goes. A window destroyed
  // before the request arrived is found by asking once more.
  void look() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      owner_ = currentOwner();
      if (owner_ == XCB_WINDOW_NONE) return;
      const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(connection_, owner_, XCB_CW_EVENT_MASK, &mask);
      xcb_flush(connection_);
      if (currentOwner() == owner_) return;
    }
  }

  void update() {
    const bool before = owned();
    look();
    if (owned() != before) changed_();
  }

  xcb_connection_t* connection_;
  xcb_atom_t selection_;
  xcb_atom_t manager_;
  std::function<void()> changed_;
  xcb_window_t owner_ = XCB_WINDOW_NONE;
};

QString TrayWatch::watcherService() { return QStringLiteral("org.kde.StatusNotifierWatcher"); }

TrayWatch::TrayWatch(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    watcher_ = std::make_unique<QDBusServiceWatcher>(watcherService(), bus, QDBusServiceWatcher::WatchForOwnerChange);
    connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
              watcherThere_ = !owner.isEmpty();
              if (watcherThere_) askWatcher();
              else setHost(false);
            });
    const QString path = QStringLiteral("/StatusNotifierWatcher");
    const QString interface = QStringLiteral("org.kde.StatusNotifierWatcher");
    bus.connect(watcherService(), path, interface, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(onHostRegistered()));
    bus.connect(watcherService(), path, interface, QStringLiteral("StatusNotifierHostUnregistered"), this,
                SLOT(onHostUnregistered()));
    watcherThere_ = bus.interface()->isServiceRegistered(watcherService()).value();
    if (watcherThere_) {
      // At launch the answer is waited for: the icon is made or not right after.
      QDBusMessage get = QDBusMessage::createMethodCall(watcherService(), path,
                                                        QStringLiteral("org.freedesktop.DBus.Properties"),
                                                        QStringLiteral("Get"));
      get << interface << QStringLiteral("IsStatusNotifierHostRegistered");
      const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
      statusNotifierHost_ = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                            reply.arguments().first().value<QDBusVariant>().variant().toBool();
    }
  }
  if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
    if (xcb_connection_t* connection = x11->connection())
      x11_ = std::make_unique<X11Tray>(connection, [this] { emit changed(); });
}

void TrayWatch::askWatcher() {
  QDBusMessage get = QDBusMessage::createMethodCall(watcherService(), QStringLiteral("/StatusNotifierWatcher"),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("IsStatusNotifierHostRegistered");
  const quint64 question = ++asked_;
  auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get, 5000), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this, question](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    // A signal or a newer question since then knows better.
    if (question != asked_) return;
    const QDBusPendingReply<QDBusVariant> reply = *call;
    const bool there = watcherThere_ && !reply.isError() && reply.value().variant().toBool();
    setHost(there);
  });
}

void TrayWatch::setHost(bool there) {
  if (there == statusNotifierHost_) return;
  statusNotifierHost_ = there;
  emit changed();
}

void TrayWatch::onHostRegistered() {
  ++asked_;  // any answer on the way is older
  watcherThere_ = true;
  // Before the change: an icon made for it registers at once; one made earlier is made again.
  const bool before = statusNotifierHost_;
  statusNotifierHost_ = true;
  if (before) emit hostRegistered();
  else emit changed();
}

void TrayWatch::onHostUnregistered() {
  // Another host may still be registered: the watcher knows.
  if (watcherThere_) askWatcher();
}

TrayWatch::~TrayWatch() = default;

bool TrayWatch::x11Tray() const { return x11_ && x11_->owned(); }

}  // namespace quillo
