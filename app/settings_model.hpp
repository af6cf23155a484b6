#pragma once
// The observable model behind the settings window: what the window shows and what the user
// types. One instance lives in AppDelegate::form for the whole run; main thread only.
//
// Value fields are plain members, read directly. Write them through set() so that observers
// (the settings view) hear of every change: aboutToChange() is emitted before the new value is
// stored and changed() after it.

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <utility>

#include "common/constants.hpp"
#include "kit/display_model.hpp"

namespace quillo {

class SettingsModel : public QObject {
  Q_OBJECT

 public:
  explicit SettingsModel(QObject* parent = nullptr);

  // Value fields, in declaration order.
  DeliveryDestination destination = DeliveryDestination::printer;  // where new issues go
  QString key;                // delivery key being typed; never filled from the vault
  bool keySaved = false;      // a key is held in the vault (or was authorized earlier)
  bool needsUnlock = false;   // a key was authorized earlier but is not unlocked in this run
  bool replacingKey = false;  // the user asked to type a new key over a saved one
  QStringList printers;       // queue names offered by the printer picker, in the order found
  QHash<QString, QString> printerTitles;  // name -> what the picker shows (description, default mark)
  // Why the list is empty: "Looking for printers…" (first read), "CUPS is not running", "CUPS
  // is not answering" or the scheduler's reason.
  QString printersProblem;
  QString defaultPrinter;     // the scheduler's default queue, chosen when none is stored yet
  QString printer;            // chosen queue; empty means none
  int maxPages = 3;           // page limit offered by the picker (1 to 4)
  DisplayModel display = DisplayModel::og;
  DisplayPhotos photos = DisplayPhotos::threshold;  // how the display frame draws photographs
  DisplayLayout layout = DisplayLayout::whole;      // which part of the page the frame shows
  QString webhook;            // webhook address being typed; never filled from the vault
  bool webhookSaved = false;  // a webhook address is unlocked in this run
  bool automatic = false;     // deliver new issues automatically
  bool launchAtLogin = false;
  bool notifyOnDelivery = false;  // a desktop notification for each delivered issue
  QString origin = QString::fromUtf8(constants::default_origin);
  QString status;             // mirror of AppDelegate::status (kept by refreshMenu)
  bool connected = false;     // a delivery key is unlocked in this run (kept by refreshMenu)
  int health = 0;             // the header's state: a Health (kept by refreshMenu)
  // The hold card, kept by AppDelegate::refreshHolds: 0 none, 1 a held print, 2 a held upload;
  // what it says and its two answers.
  int holdKind = 0;
  QString holdText;
  QString holdArrived;
  QString holdNotArrived;
  bool holdPrintNowOffered = false;  // "Print it now" is offered: the printer refused, nothing was queued

  // Action fields, in declaration order: what the window's buttons run. Each does nothing until
  // AppDelegate::showSettings() wires it; the model never calls them itself.
  std::function<void()> save = [] {};
  std::function<void()> unlock = [] {};
  std::function<void()> openNewsroom = [] {};
  std::function<void()> openDisplayGuide = [] {};
  std::function<void()> previewDisplay = [] {};
  std::function<void()> openQueue = [] {};
  std::function<void()> showDeliveries = [] {};
  // The hold card's answers: it arrived ("It printed", "The screen shows it") or not.
  std::function<void()> holdArrivedAnswer = [] {};
  std::function<void()> holdNotArrivedAnswer = [] {};
  // "Print it now": the refused print is answered "did not print" and delivered at once.
  std::function<void()> holdPrintNow = [] {};

  // Stores `value` in `field` and tells observers; a write of the value already held is silent.
  template <class T, class V>
  void set(T SettingsModel::*field, V&& value) {
    T next(std::forward<V>(value));
    if (this->*field == next) return;
    emit aboutToChange();
    this->*field = std::move(next);
    emit changed();
  }

 signals:
  void aboutToChange();
  void changed();
};

}  // namespace quillo
