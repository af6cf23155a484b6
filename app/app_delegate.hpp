#pragma once
// The tray application's delegate: it owns all application state, and every field and member
// function belongs to the GUI thread. Blocking work (companion runs, rendering, secret reads)
// runs on background tasks whose results are applied back here.
//
// Definitions live by concern: app_delegate.cpp (construction, the stored settings), status_menu.cpp
// (tray icon, menu and its actions), delivery_run.cpp (runAgent), previews.cpp (latest issue),
// settings_flow.cpp (settings window, saving, authorizing), secrets.cpp (reading and adopting the
// secrets) and launch.cpp (launch sequence).

#include <QHash>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "held_delivery.hpp"
#include "kit/display_model.hpp"
#include "outcome.hpp"
#include "settings_model.hpp"
#include "stored_settings.hpp"

class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace quillo {

class Desktop;
enum class ConfirmDefault { accept, cancel };
class Notifier;
class PrinterWatch;
class TrayWatch;
class SecretStore;
struct PrinterList;
struct SecretsRead;

// What the delegate uses of the world outside it. Every part left empty gets the real one where
// the delegate can make it itself (defaults, desktop, bundle path, arguments); `secrets` and
// `fingerprint` are filled by the process entry.
struct AppEnvironment {
  std::unique_ptr<QSettings> defaults;       // empty: StoredSettings::open()
  std::shared_ptr<Desktop> desktop;          // empty: QtDesktop
  std::shared_ptr<SecretStore> secrets;      // the vault
  std::shared_ptr<Notifier> notifier;        // empty: DBusNotifier
  std::function<QString()> bundlePath;       // P of the installed layout; empty: bundle::prefix()
  std::optional<QStringList> arguments;      // empty: QCoreApplication::arguments()
  QString fingerprint;                       // buildFingerprint() of this build
};

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  explicit AppDelegate(AppEnvironment environment = {}, QObject* parent = nullptr);
  ~AppDelegate() override;

  // ---- State, in declaration order --------------------------------------------------------
  std::unique_ptr<QSystemTrayIcon> item;  // the tray icon, created at launch (createStatusItem)
  std::unique_ptr<QMenu> menu;            // its menu, rebuilt by refreshMenu
  std::unique_ptr<QTimer> timer;          // the repeating delivery timer (normal mode)
  std::unique_ptr<TrayWatch> trayWatch;   // follows the desktop's status area (normal mode)
  bool trayless = false;                  // no status area was there when last heard
  // The icon was made while no StatusNotifierItem host was on the bus: Qt settles once per
  // process whether it uses one, so a host that comes later needs a fresh instance.
  bool trayHostMissed = false;
  // Waits a moment after the status area went before the window is offered: a panel that
  // restarts is back within it.
  std::unique_ptr<QTimer> trayGone;
  // The process hands over to a fresh instance of itself once nothing is in flight and the
  // window is closed (a StatusNotifierItem host came that Qt will not use in this process).
  bool restartDue = false;
  bool restarting = false;                // the event loop ends for the hand-over
  bool busy = false;                      // a delivery run is in flight
  QString status = QStringLiteral("Connect your newspaper in Settings");
  // What `status` means: the header dot and tray icon, and the failure that stops deliveries
  // (set together with `status` by report()).
  Health health = Health::neutral;
  std::optional<Notice> failure;
  std::unique_ptr<QWidget> settings;      // the settings window, created by showSettings
  SettingsModel form;
  std::unique_ptr<QSettings> defaults;    // the stored settings ("user defaults")
  QString fingerprint;
  bool previewMode = false;               // "--preview-settings" among the arguments
  std::optional<QString> unlockedToken;
  std::optional<QString> unlockedWebhook;
  // The service origin (origin()) in effect when unlockedToken was unlocked or saved. A run
  // whose stored origin differs does not start: the key only goes to the service it came for.
  // Whoever sets unlockedToken sets this too.
  std::optional<QString> keyOrigin;
  // The status last written to standard error, and whether the tray icon shows attention.
  QString loggedStatus;
  bool trayAttention = false;
  // The notification about what stops deliveries now (a hold or `failure`): the failure's key
  // and the notification's id (0 until the desktop has answered).
  QString attentionKey;
  uint attentionId = 0;
  bool attentionPending = false;  // the desktop has not answered the last Notify yet
  // The notifications of delivered issues shown by this process.
  QList<uint> deliveredIds;
  // Deliveries held by their markers, as last looked at (refreshHolds).
  std::optional<held_delivery::Hold> printHold;
  std::optional<held_delivery::Hold> displayHold;
  // lp's refusal of the held print as the run that left the marker heard it: used only for a
  // marker that does not record its outcome itself (written by an older companion).
  std::optional<held_delivery::Hold> heardRefusal;
  // The last result reported (not a run in progress, not a remark): the status line is made
  // from it and the standing holds.
  Outcome lastOutcome = neutral(QStringLiteral("Connect your newspaper in Settings"));
  // The holds the status line was last made for ("print:A1|display:"), to notice a change.
  QString holdsShown;
  // Printer queue names and their descriptions, as last heard from CUPS.
  QHash<QString, QString> printerDescriptions;
  // Reads the printer list off the GUI thread while the window is open (settings_flow.cpp).
  std::unique_ptr<PrinterWatch> printerWatch;
  // A delivery the person asked for waits for TRMNL's pacing and is tried again after it.
  std::unique_ptr<QTimer> retry;
  // How long one companion run may take before it is ended (SIGTERM first).
  std::chrono::milliseconds runTimeLimit = std::chrono::minutes(10);
  // Confirmations open and Saves waiting for the keyring, right now. While any is, no run
  // starts: the runs asked for meanwhile are held and start once none is (and no run is in
  // flight).
  int holding = 0;
  bool saving = false;        // a Save waits for the keyring
  bool heldTick = false;      // a timer tick came while a confirmation was open
  bool heldCheck = false;     // a check was asked for meanwhile
  bool heldDelivery = false;  // a confirmed delivery was asked for meanwhile

  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<Notifier> notifier;
  std::function<QString()> bundlePath;
  QStringList arguments;

  // ---- Launch (launch.cpp) ------------------------------------------------------------------
  void applicationDidFinishLaunching();
  // A second launch or the desktop asked for the application again: open Settings, raised with
  // the launch's activation token when it brought one (Wayland's xdg-activation).
  bool applicationShouldHandleReopen(const QString& activationToken = {});
  // Follows the desktop's status area (trayWatch): when one appears, the icon is shown (made
  // when there was none yet; a fresh instance when Qt would not show it in this process) and the
  // window drops the menu's actions; when it goes, the window opens and offers them.
  void followTray();
  // Hands over to a fresh instance once restartDue and nothing holds this one: no run, question
  // or Save in flight and no window open.
  void restartWhenIdle();
  // Gives the window the menu's actions while there is no tray, and takes them away otherwise.
  void offerTraylessActions();

  // ---- Settings (settings_flow.cpp) -----------------------------------------------------------
  void showSettings();
  // Loads the window's model from the stored settings and the unlocked secrets; the typed key
  // and webhook and the printer list stay.
  void loadForm();
  void saveSettings();
  void authorizeKey();
  // Reads the printer list in the background (printerWatch); adoptPrinters shows it. Not in
  // preview mode.
  void readPrinters();
  // Shows a printer list as read: the picker's entries and the chosen queue (kept while listed;
  // otherwise the stored one or the default, as at loading).
  void adoptPrinters(const PrinterList& list);

  // ---- Tray icon and menu (status_menu.cpp) --------------------------------------------------
  // Creates `item` with its icon, tool tip and `menu`, shows it and calls refreshMenu.
  void createStatusItem();
  // Rebuilds the menu from status, busy, unlockedToken and cachedPDF, and mirrors status and
  // the connection into `form`.
  void refreshMenu();
  void syncNow();
  // Sets `status` with what it means (health, failure) and calls refreshMenu. A result that does
  // not speak of a standing hold (a check, a failure before the held step, "Connected") leaves
  // the hold's status line standing; its failure is kept.
  void report(const Outcome& outcome);
  // The status line, health and notice of the standing holds (the print first); none when none.
  std::optional<Outcome> holdOutcome() const;
  // What is said about the standing print (else display) hold.
  std::optional<held_delivery::Words> holdWords() const;
  // Shows, replaces or withdraws the notification about what stops deliveries now: a hold, or
  // the standing failure. Called by refreshMenu on every change.
  void updateAttention();
  // The notification that is due for the standing holds and failure; none when all is well.
  std::optional<Notice> standingNotice() const;
  // The record of the notification shown about what stops deliveries (its id and key), kept
  // beside the stored settings so that a relaunch or a hand-over replaces or withdraws it
  // instead of showing a second one.
  QString shownNotificationPath() const;
  void recordShownNotification();
  // At launch: takes the notification an earlier instance left up as the one shown.
  void adoptShownNotification();
  // Withdraws every notification this process shows (before it ends).
  void withdrawNotifications();
  // A queue's description, as CUPS last gave it; the name when none is known.
  QString printerDescription(const QString& name) const;
  void openSite();
  void openQueue();
  void openDisplayGuide();
  void quit();
  // Opens origin() followed by `path` ("" for the home page, "/onboarding" for the key page) in
  // the browser, only when it is a valid https address.
  void openServicePage(const QString& path);

  // ---- Stored settings, read with their defaults (app_delegate.cpp) -------------------------
  // Writes pending changes and reads the settings file as it is now: another process
  // (configure mode, a second instance) may have changed it since.
  void reloadSettings();
  // The stored settings file, read and written with their keys and defaults.
  StoredSettings stored() const;
  QString origin() const;                   // "origin", else the default service origin
  DeliveryDestination destination() const;  // "destination", else printer
  DisplayModel model() const;               // "displayModel", else og
  DisplayPhotos photos() const;             // "displayPhotos", else threshold
  DisplayLayout layout() const;             // "displayLayout", else whole
  QString printer() const;                  // "printer", else empty
  int pageLimit() const;                    // "maxPages" when 1 to 4, else 3
  bool automatic() const;                   // "automatic", else false
  bool notifyOnDelivery() const;            // "notifyOnDelivery", else false
  // P/libexec/quillo/quillo-print, recomputed at every call.
  QString companionPath() const;

  // ---- Secrets (secrets.cpp) ----------------------------------------------------------------
  // Reads the key and the webhook on a background task (readSecrets) and hands them to `then`
  // here, unless the delegate is gone by then.
  void readSecrets(bool interactive, std::function<void(const SecretsRead&)> then);
  // Takes the key and the webhook read as the unlocked ones, the key for the service at `origin`.
  void adoptSecrets(const SecretsRead& read, const QString& origin);

  // ---- Delivery run (delivery_run.cpp) ------------------------------------------------------
  // Checks for (delivery false) or delivers (true) the latest issue on a background task; the
  // result lands in `status`. Dropped while a run is in flight, in preview mode and without a key.
  void runAgent(bool delivery);
  // One tick of the delivery timer: runAgent with the stored "automatic".
  void tick();
  // Asks `desktop` with the runs held while the question is open, and starts them (once) after
  // it has closed.
  bool confirm(const QString& message, const QString& informativeText, const QString& accept, const QString& cancel,
               ConfirmDefault preset = ConfirmDefault::accept);
  // Starts the runs held during confirmations once none is open and no run is in flight.
  void releaseHeldRuns();

  // ---- Latest issue and previews (previews.cpp) ---------------------------------------------
  // The latest validated issue PDF in the feed directory of origin() and unlockedToken.
  std::optional<QString> cachedPDF() const;
  void preview();
  void previewDisplay();

  // ---- Printing again and the deliveries list (print_again.cpp) -----------------------------
  // The issue "Print again…" offers now: the latest with a print receipt, while printing is the
  // destination and no run is in flight; none otherwise.
  std::optional<QString> printAgainIssue() const;
  // After one question (Cancel the default), prints that issue's stored copy once more on the
  // chosen printer with the companion's "reprint".
  void printAgain();
  // Opens the Deliveries window, read afresh from the receipts.
  void showDeliveries();
  std::unique_ptr<QWidget> deliveriesWindow;

  // ---- Held deliveries (held_delivery.cpp) --------------------------------------------------
  // Looks at the markers and mirrors the holds into `form` (the hold card). When the holds
  // changed, the status line is made again from the last result (`rederive`, unless the caller
  // reports a new one at once).
  void refreshHolds(bool rederive = true);
  // A person's answer to a hold, after one confirmation: the print did (or did not) come out,
  // the screen does (or does not) show the frame. Runs the companion's "settle"; an answer that
  // it did not arrive delivers at once. `printNow`: the refused print is printed now (nothing
  // was queued, so nothing is asked).
  void settleHeld(held_delivery::Kind kind, bool arrived, bool printNow = false);

 signals:
  // A delivery run's result has been applied to `status`.
  void runFinished(const QString& result);
  // A display preview has finished (opened or failed).
  void previewFinished();
  // An answer to a hold has been applied.
  void settled();
  // A printer list (or why there is none) has been shown.
  void printersListed();
};

}  // namespace quillo
