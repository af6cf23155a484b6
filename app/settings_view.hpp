#pragma once
// The settings window: a fixed 480 × 640 window showing a SettingsModel. A header with the
// wordmark and the connection line; a grouped form (delivery key, destination, printing, e-ink
// display, automatic delivery and login, advanced); a footer with the status line and Save.
// Every control writes into the model at once; every change of the model redraws the window.

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace quillo {

class SettingsModel;

namespace settings_view {

// Printer queue names in the output of "lpstat -p" (run in the C locale): the second word of
// every line whose first word is exactly "printer", in order, duplicates kept.
QStringList parsePrinters(const QString& lpstatOutput);

// The title of a page limit in the Pages picker.
QString pagesTitle(int pages);

}  // namespace settings_view

class SettingsView : public QWidget {
  Q_OBJECT

 public:
  // `resources`: the folder holding Wordmark.svg and Wordmark-dark.svg.
  SettingsView(SettingsModel& model, QString resources, QWidget* parent = nullptr);
  ~SettingsView() override;

  // Desktops without a tray: the window also offers the menu's "Read latest issue",
  // "Sync now…" and "Quit Quillo". `enabled` reports each button's state and is asked on every
  // model change. Empty actions (a tray appeared) hide the buttons again.
  struct TraylessActions {
    std::function<void()> readLatest;
    std::function<void()> syncNow;
    std::function<bool()> canReadLatest;
    std::function<bool()> canSyncNow;
    std::function<void()> quit;
  };
  void setTraylessActions(TraylessActions actions);

  // True when the window currently draws the dark wordmark.
  bool showsDarkWordmark() const { return dark_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void build();
  void restyle();
  void sync();

  SettingsModel& m_;
  QString resources_;
  bool dark_ = false;
  bool restyling_ = false;
  TraylessActions trayless_;

  QLabel* wordmark_ = nullptr;
  QWidget* dot_ = nullptr;
  QLabel* connection_ = nullptr;
  QPushButton* readLatest_ = nullptr;
  QPushButton* syncNow_ = nullptr;

  QWidget* keySavedCard_ = nullptr;
  QWidget* keyEntryCard_ = nullptr;
  QLabel* keyIcon_ = nullptr;
  QPushButton* unlock_ = nullptr;
  QPushButton* replace_ = nullptr;
  QLineEdit* key_ = nullptr;
  QPushButton* newsroom_ = nullptr;

  QToolButton* segments_[3] = {nullptr, nullptr, nullptr};

  QWidget* printing_ = nullptr;
  QComboBox* printer_ = nullptr;
  QComboBox* pages_ = nullptr;

  QWidget* eink_ = nullptr;
  QComboBox* display_ = nullptr;
  QLineEdit* webhook_ = nullptr;
  QPushButton* guide_ = nullptr;
  QPushButton* previewImage_ = nullptr;

  QAbstractButton* automatic_ = nullptr;
  QAbstractButton* launchAtLogin_ = nullptr;

  QToolButton* advanced_ = nullptr;
  QWidget* advancedRows_ = nullptr;
  QLineEdit* origin_ = nullptr;
  QPushButton* openQueue_ = nullptr;

  QLabel* status_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* quit_ = nullptr;
};

}  // namespace quillo
