#pragma once
// The settings window: a resizable window showing a SettingsModel, 480 × 640 by default and never
// narrower than its controls need at the current font and scale (at the usual font, a tile of a
// third of a small screen). A header with the
// wordmark and the connection line; a grouped form (delivery key, destination, printing, e-ink
// display, automatic delivery and login, advanced); a footer with the status line and Save.
// Every control writes into the model at once; every change of the model redraws the window.

#include <QColor>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QByteArray>
#include <QWidget>
#include <functional>
#include <map>
#include <utility>

#include "settings_colors.hpp"
#include "settings_model.hpp"

class QAbstractButton;
class QBoxLayout;
class QComboBox;
class QHBoxLayout;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quillo {

namespace settings_view {

class StatusLine;

// The title of a page limit in the Pages picker.
QString pagesTitle(int pages);

}  // namespace settings_view

class SettingsView : public QWidget {
  Q_OBJECT

 public:
  // `resources`: the folder holding Wordmark.svg and Wordmark-dark.svg.
  SettingsView(SettingsModel& model, QString resources, QWidget* parent = nullptr);
  ~SettingsView() override;

  // The menu's actions, offered by the window on every desktop through the Menu button in its
  // header; without a tray (`trayless`) also as buttons of their own ("Read latest issue",
  // "Sync now…", "Print again…" under the header, "Quit Quillo" beside Save). The `can…`
  // functions report each one's state and are asked on every model change. Empty actions hide
  // them.
  struct TraylessActions {
    std::function<void()> readLatest;
    std::function<void()> syncNow;
    std::function<bool()> canReadLatest;
    std::function<bool()> canSyncNow;
    std::function<void()> quit;
    std::function<void()> printAgain;
    std::function<bool()> canPrintAgain;
    std::function<void()> openSite;
    bool trayless = true;
  };
  void setTraylessActions(TraylessActions actions);

  // Changes made in the window and not saved yet.
  bool unsavedChanges() const;
  // Saves as Save does; true when the settings were stored (the changes are then saved).
  bool saveNow();
  // Drops the changes typed since the last save (the window shows the stored settings when it
  // opens again).
  void discardChanges();

  // What a window manager's title bar may take above the window, in device-independent pixels.
  static constexpr int titleBarAllowance = 40;
  // What a panel the platform does not tell of may take at the top or the bottom of the screen.
  static constexpr int panelAllowance = 48;
  // Sizes and places the window for a screen's `available` area (without panels): 480 × 640,
  // or what the controls need, but never taller than the area leaves below a title bar (the
  // form scrolls instead), centred in it. With `panelsUnknown` (Wayland: the area is the whole
  // screen, and the compositor places the window, often centred on the whole screen) the first
  // height also leaves room for a panel at the top and one at the bottom, so that a window
  // centred there keeps its title bar and Save clear of them; never below the minimum size.
  void placeIn(const QRect& available, bool panelsUnknown = false);

  // True when the window currently draws the dark wordmark.
  bool showsDarkWordmark() const { return dark_; }

  // The colours the window draws its status text and the footer with (for contrast checks).
  QColor statusColor() const;
  QColor footerColor() const;
  // The colour of the focus rings (Save's ring is the text colour, over its accent fill).
  QColor focusColor() const;

 protected:
  void changeEvent(QEvent* event) override;
  // Return and Enter that no focused control took press the default button, Save, as in a
  // dialog; Escape and Ctrl+W close the window (the application keeps running).
  void keyPressEvent(QKeyEvent* event) override;
  // Whatever has the focus in this window: a held Return or Enter presses once (its repeats are
  // dropped), and Ctrl+W closes the window.
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Unsaved changes are asked about ("Save changes?": Save, Discard, Cancel); without a tray the
  // first close says how to come back.
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The window's parts, top to bottom; each section adds itself to the form's `sections`.
  void build();
  void buildHeader(QVBoxLayout* root);
  QVBoxLayout* buildForm(QVBoxLayout* root);
  void buildHeld(QVBoxLayout* sections);
  void buildPaper(QVBoxLayout* sections);
  void buildDestination(QVBoxLayout* sections);
  void buildPrinting(QVBoxLayout* sections);
  void buildDisplay(QVBoxLayout* sections);
  void buildToggles(QVBoxLayout* sections);
  void buildAdvanced(QVBoxLayout* sections);
  void buildFooter(QVBoxLayout* root);
  void restyle();
  void sync();
  // Keeps the window at least as wide and tall as its controls need at the current font.
  void fitMinimumSize();
  // Puts the menu's own buttons in a row when the window is wide enough, else in a column.
  void arrangeActions(int windowWidth);
  // The field that the validation message `status` is about; none for other texts.
  QWidget* fieldFor(const QString& status) const;
  // Whether that field now holds what its rule wants.
  bool fieldFixed(QWidget* field) const;
  void revalidate();
  // A change made by the user in a control: written into the model, and remembered with the value
  // it replaced until saved or discarded.
  template <class T, class V>
  void edit(T SettingsModel::*field, V&& value) {
    T next(std::forward<V>(value));
    if (m_.*field == next) return;
    const QByteArray id(reinterpret_cast<const char*>(&field), sizeof field);
    if (!edited_.contains(id)) edited_.emplace(id, [this, field, before = m_.*field] { return m_.*field != before; });
    m_.set(field, std::move(next));
  }
  void rebuildMenu();

  SettingsModel& m_;
  QString resources_;
  bool dark_ = false;
  bool restyling_ = false;
  QSize room_;  // the most the screen holds (placeIn); invalid until placed
  TraylessActions trayless_;
  std::map<QByteArray, std::function<bool()>> edited_;  // per field edited: whether it differs now
  bool returnHeld_ = false;   // a Return or Enter is down: its repeats do nothing
  quint64 returnAt_ = 0;      // when the last press of it came
  bool toldHowToReturn_ = false;

  QWidget* formContent_ = nullptr;
  QWidget* invalidField_ = nullptr;  // marked after a refused save, until fixed
  QString invalidMessage_;           // the message about it, hidden once fixed

  QLabel* wordmark_ = nullptr;
  QWidget* dot_ = nullptr;
  settings_view::StatusLine* connection_ = nullptr;
  QPushButton* readLatest_ = nullptr;
  QPushButton* syncNow_ = nullptr;
  QPushButton* printAgain_ = nullptr;
  QWidget* traylessBar_ = nullptr;
  QToolButton* menuButton_ = nullptr;
  QHBoxLayout* header_ = nullptr;
  QBoxLayout* traylessLayout_ = nullptr;

  QWidget* keySavedCard_ = nullptr;
  QWidget* keyEntryCard_ = nullptr;
  QLabel* keyIcon_ = nullptr;
  QPushButton* unlock_ = nullptr;
  QPushButton* replace_ = nullptr;
  QLineEdit* key_ = nullptr;
  QPushButton* newsroom_ = nullptr;
  QPushButton* cancelReplace_ = nullptr;
  QAction* showKey_ = nullptr;

  QWidget* held_ = nullptr;  // an uncertain print or upload: what to check and how to resume
  QLabel* heldText_ = nullptr;
  QPushButton* printNow_ = nullptr;  // "Print it now", for a refused print
  QPushButton* arrived_ = nullptr;  // "It printed", "The screen shows it"
  QPushButton* resume_ = nullptr;   // "It did not print", "It does not"
  QPushButton* heldQueue_ = nullptr;
  QWidget* heldQueueRow_ = nullptr;

  QAbstractButton* segments_[3] = {nullptr, nullptr, nullptr};

  QWidget* printing_ = nullptr;
  QComboBox* printer_ = nullptr;
  QComboBox* pages_ = nullptr;

  QWidget* eink_ = nullptr;
  QComboBox* display_ = nullptr;
  QAbstractButton* photos_[2] = {nullptr, nullptr};
  QAbstractButton* layout_[2] = {nullptr, nullptr};
  QLineEdit* webhook_ = nullptr;
  QAction* showWebhook_ = nullptr;
  QPushButton* guide_ = nullptr;
  QPushButton* previewImage_ = nullptr;

  QAbstractButton* automatic_ = nullptr;
  QAbstractButton* launchAtLogin_ = nullptr;
  QAbstractButton* notifyOnDelivery_ = nullptr;

  QToolButton* advanced_ = nullptr;
  QWidget* advancedRows_ = nullptr;
  QLineEdit* origin_ = nullptr;
  QPushButton* openQueue_ = nullptr;
  QPushButton* deliveries_ = nullptr;

  settings_view::StatusLine* status_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* quit_ = nullptr;
};

}  // namespace quillo
