#pragma once
// The settings window's painted pieces: grouped cards of rows, the segmented control's track, the
// on/off switch, the pop-up list, the connection line's dot, the footer bar and the small
// symbols; and the makers of its labels, buttons and sections. Colours are set by the window
// (restyle) on every palette change.

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QRadioButton>
#include <QToolButton>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

class QAction;
class QPushButton;
class QTimer;

namespace quillo::settings_view {

// One row of a grouped card; it draws the hairline that separates it from the row above.
class Row : public QWidget {
 public:
  explicit Row(QWidget* parent = nullptr);
  QHBoxLayout* layout() const { return layout_; }
  bool separator = false;
  QColor line;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QHBoxLayout* layout_;
};

// A rounded group of rows.
class Card : public QWidget {
 public:
  explicit Card(QWidget* parent = nullptr);
  Row* addRow();
  void setColors(const QColor& fill, const QColor& border);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QVBoxLayout* layout_;
  QList<Row*> rows_;
  QColor fill_, border_;
};

// The track behind the segmented control's buttons: a group of radio buttons named by its
// heading (screen readers read "Printer radio button, 1 of 3, Deliver to").
class SegmentTrack : public QWidget {
 public:
  using QWidget::QWidget;
  QColor fill;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// One choice of a segmented control: a radio button drawn as a segment, its icon and title
// centred, the chosen one filled, a ring while it has the focus.
class Segment : public QRadioButton {
 public:
  explicit Segment(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  QColor ink, chosen, hover, focus;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// An on/off switch; its focus ring stands 2 pixels off the track.
class Switch : public QAbstractButton {
 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {46, 30}; }
  QColor on, off, knob, focus;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A pop-up list that takes the mouse wheel only when it has the focus: scrolling the form over it
// scrolls the form instead of changing the choice.
// While it has the focus, a ring in `focus` is drawn over its frame (the style's own mark is faint).
class Picker : public QComboBox {
 public:
  explicit Picker(QWidget* parent = nullptr);
  QColor focus;

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

// A button that shows or hides a group of rows below it ("Advanced"): checked while open,
// pressed by Space or Return; screen readers read it as expanded or collapsed.
class Disclosure : public QToolButton {
 public:
  explicit Disclosure(const QString& text, QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// A tool button that Return presses as well as Space, as a focused push button does.
class PressButton : public QToolButton {
 public:
  using QToolButton::QToolButton;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// A line of status text that screen readers announce whenever it changes (see
// settings_accessibility.hpp). Announcements stand at least `spacing` apart, so that each is
// read before the next replaces it; of the texts shown meanwhile only the latest is announced,
// once.
class StatusLine : public QLabel {
 public:
  explicit StatusLine(QWidget* parent = nullptr);
  // Shows `text`; a change is announced.
  void setStatus(const QString& text);
  // Shows `text` and announces it, even when it is what the line said before.
  void say(const QString& text);
  // Announces what the line shows, unless it was announced a moment ago.
  void announceNow();
  // While not ready (a window that is opening) changes are shown but not announced.
  void setReady(bool ready) { ready_ = ready; }
  // What screen readers are told the line says: while an announcement is being heard, its text
  // (a newer one waits for it); else what it shows.
  QString accessibleText() const;
  static constexpr int spacing = 1200;  // milliseconds

 private:
  void speak();
  QString spoken_;
  QString pending_;
  bool again_ = false;  // pending_ is said even when it was the last text said
  bool ready_ = true;
  QTimer* pause_ = nullptr;
};

// A secret's field: its text hidden until its eye shows it; the eye is also in the field's
// context menu.
// Whatever is typed, deleted or pasted in it while its text is hidden reaches assistive
// technology as mask characters only; set its text through setSecret for the same.
class SecretField : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;
  QAction* eye = nullptr;
  void setSecret(const QString& text);

 protected:
  bool event(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
};

// The filled circle of the connection line.
class Dot : public QWidget {
 public:
  explicit Dot(QWidget* parent = nullptr);
  QColor color;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The footer's bar: a slightly different ground with a hairline on top.
class Bar : public QWidget {
 public:
  using QWidget::QWidget;
  QColor fill, line;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A small monochrome symbol drawn at the device's pixel density.
enum class Symbol { printer, rectangles, stack, key };
QIcon symbolIcon(Symbol symbol, const QColor& color, qreal dpr);

// An eye for the show/hide toggle of a secret field, from the icon theme when it has one.
QIcon eyeIcon(bool shown, const QColor& color, qreal dpr);

// A row's title; with a `buddy`, the label of that control (screen readers read it as the
// control's label).
QLabel* rowLabel(const QString& text, QWidget* parent, QWidget* buddy = nullptr);
// A secret's field at the end of `row`, its text hidden until its eye shows it: a checkable
// action (`eye`, named "show" and `name` capitalised) on a tool button after the field (a Tab
// stop, toggled by Space) and in the field's context menu. Its text and tool tip say "Show " or
// "Hide " followed by `what`; screen readers know the button as a check box "Show " `what`,
// checked while the secret shows, and hear `what` capitalised and " shown" or " hidden" when it changes.
QLineEdit* secretField(Row* row, const QString& name, const QString& title, const QString& what, QAction*& eye);
// A new row of `card` with its title on the left; what follows it goes to the right.
Row* titledRow(Card* card, const QString& title);
// A pop-up list on the right of a new row of `card`.
Picker* pickerRow(Card* card, const QString& title, const QString& name);
// A switch at the end of a new row of `card`, after its title.
Switch* switchRow(Card* card, const QString& title, const QString& name);
// A segmented control: on a track named `title`, one radio button a title, `buttons` in that
// order, one checked at a time; the arrow keys move the choice, Tab enters at the checked one.
SegmentTrack* segmentedControl(QWidget* parent, const QString& name, const QString& title, const QStringList& titles,
                               const QString& buttonName, QAbstractButton** buttons);
QPushButton* linkButton(const QString& text, const QString& name, QWidget* parent);
QPushButton* borderedButton(const QString& text, const QString& name, QWidget* parent);
// A section of the form: its title (none when empty) above `body`, where its cards go.
QWidget* section(const QString& title, QWidget* parent, QVBoxLayout*& body);
// The small print under a section's card.
QLabel* sectionFooter(const QString& text, QWidget* parent);

}  // namespace quillo::settings_view
