/*
 * Builds and paints the settings form's pieces: a card stacks rows, and every row after its first
 * draws a hairline in the card's border colour, while segments, switches, pickers, dots and bars
 * paint themselves from colour fields their owner assigns. Free functions such as switchRow,
 * pickerRow, secretField and segmentedControl assemble these into card rows with labels, object
 * names and accessible names. The status line paces its screen-reader announcements with one
 * single-shot timer, holding only the newest text while the timer runs. The secret field runs
 * every event and every programmatic text change inside a QuietSecrets scope. Symbols are drawn
 * into transparent pixmaps at the given device pixel ratio, with shapes cut out through the Clear
 * composition mode.
 */
#include "settings_widgets.hpp"

#include <QAccessible>
#include <QAction>
#include <QButtonGroup>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <memory>

#include "settings_accessibility.hpp"

namespace quillo::settings_view {

Row::Row(QWidget* parent) : QWidget(parent), layout_(new QHBoxLayout(this)) {
  // The left margin of 14 is also where paintEvent starts the hairline, so the line begins under
  // the row's content rather than at the card's edge.
  layout_->setContentsMargins(14, 7, 12, 7);
  layout_->setSpacing(8);
  setMinimumHeight(40);
}

void Row::paintEvent(QPaintEvent*) {
  // A row without a separator, which is the first row of a card, paints nothing, so the card's
  // fill shows through.
  if (!separator) return;
  QPainter p(this);
  // A one-pixel line along the top edge, ending at the right edge; for a row 300 wide the rect is
  // (14, 0, 286, 1).
  p.fillRect(QRectF(14, 0, width() - 14, 1), line);
}

Card::Card(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
}

Row* Card::addRow() {
  auto* row = new Row(this);
  // rows_ serves only this check: only the first row added gets no separator.
  row->separator = !rows_.isEmpty();
  rows_.append(row);
  layout_->addWidget(row);
  return row;
}

void Card::setColors(const QColor& fill, const QColor& border) {
  fill_ = fill;
  border_ = border;
  // Rows added later or inside nested groups (Advanced) draw their hairline in the card's colour too.
  for (QWidget* child : findChildren<QWidget*>()) {
    if (auto* row = dynamic_cast<Row*>(child)) {
      row->line = border;
      row->update();
    }
  }
  update();
}

void Card::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(border_, 1));
  p.setBrush(fill_);
  // The half-pixel inset puts the one-pixel antialiased pen inside the widget instead of half
  // clipped at its edges.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
}

void SegmentTrack::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()), 8, 8);
}

Segment::Segment(const QString& title, QWidget* parent) : QRadioButton(title, parent) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Measured in the demi-bold face that paintEvent uses for the checked segment, so checking one
// never makes it need more width.
QSize Segment::sizeHint() const {
  QFont bold = font();
  bold.setWeight(QFont::DemiBold);
  const QFontMetrics metrics(bold);
  // A 16-pixel icon plus a 6-pixel gap before the title.
  const int iconWidth = icon().isNull() ? 0 : 16 + 6;
  // Example: a title 50 wide with an icon gives 50 + 22 + 20 = 92, and the height is the font
  // height, at least 16, plus 12.
  return {metrics.horizontalAdvance(text()) + iconWidth + 20, std::max(metrics.height(), 16) + 12};
}

void Segment::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) p.setOpacity(0.5);
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  // The checked fill wins over the hover fill when both apply.
  if (isChecked() || underMouse()) {
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? chosen : hover);
    p.drawRoundedRect(box, 6, 6);
  }
  if (hasFocus()) {
    p.setPen(QPen(focus, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box, 6, 6);
  }
  QFont face = font();
  if (isChecked()) face.setWeight(QFont::DemiBold);
  p.setFont(face);
  const QFontMetrics metrics(face);
  const int iconWidth = icon().isNull() ? 0 : 16 + 6;
  // Centres the icon and title as one block; for a width of 120, a title of 50 and an icon, x =
  // (120 - 50 - 22) / 2 = 24, the icon at 24 and the title at 46.
  int x = (width() - metrics.horizontalAdvance(text()) - iconWidth) / 2;
  if (!icon().isNull()) {
    icon().paint(&p, QRect(x, (height() - 16) / 2, 16, 16));
    x += iconWidth;
  }
  p.setPen(ink);
  // Left-aligned from x so the title starts right after the icon instead of being centred again.
  p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
}

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A 38 by 22 track, 4 pixels in from the left and centred vertically; at the hinted 46 by 30 its
  // top is 4 and the ring drawn 3 pixels out still fits the widget.
  const QRectF track = QRectF(0, 0, 38, 22).translated(4, (height() - 22) / 2.0);
  if (hasFocus()) {
    // A ring on the card's ground with a gap, so it stands out whatever the track's colour.
    p.setPen(QPen(focus, 2));
    p.setBrush(Qt::NoBrush);
    // Radius 14 is the track's 11 plus the 3-pixel offset, keeping the ring's corners concentric
    // with the track's.
    p.drawRoundedRect(track.adjusted(-3, -3, 3, 3), 14, 14);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? on : off);
  // Set after the ring is drawn, so a disabled switch dims its track and knob but not its focus
  // ring.
  if (!isEnabled()) p.setOpacity(0.5);
  p.drawRoundedRect(track, 11, 11);
  // With the 18-pixel knob, checked puts its right edge 2 pixels inside the track's right edge
  // (knob 22 to 40 on a track ending at 42); unchecked puts it 2 pixels in from the left.
  const qreal x = isChecked() ? track.right() - 20 : track.left() + 2;
  // A translucent copy 0.6 pixel lower, drawn first, shows as a shadow under the knob.
  p.setBrush(QColor(0, 0, 0, 40));
  p.drawEllipse(QRectF(x, track.top() + 2.6, 18, 18));
  p.setBrush(knob);
  p.drawEllipse(QRectF(x, track.top() + 2, 18, 18));
}

Picker::Picker(QWidget* parent) : QComboBox(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setSizeAdjustPolicy(QComboBox::AdjustToContents);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Picker::wheelEvent(QWheelEvent* event) {
  if (!hasFocus()) {
    // Ignoring the event lets Qt pass it on to the parent widget.
    event->ignore();
    return;
  }
  QComboBox::wheelEvent(event);
}

namespace {

bool isReturn(const QKeyEvent* event) {
  // The keypad modifier is masked out, so keypad Enter matches, while any other modifier such as
  // Shift or Control does not.
  return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
         (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

Disclosure::Disclosure(const QString& text, QWidget* parent) : QToolButton(parent) {
  setText(text);
  setAccessibleName(text);
  setCheckable(true);
  setChecked(false);
  setFocusPolicy(Qt::StrongFocus);
  setAutoRaise(true);
  setArrowType(Qt::RightArrow);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setCursor(Qt::PointingHandCursor);
  // toggled fires for clicks, keys and setChecked alike, so the arrow and the announcement follow
  // every change of state.
  connect(this, &QToolButton::toggled, this, [this](bool open) {
    setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    announceExpanded(this);
  });
}

void Disclosure::keyPressEvent(QKeyEvent* event) {
  if (isReturn(event)) {
    // click() toggles the checkable button and emits toggled; Space and other keys take
    // QToolButton's own handling.
    click();
    return;
  }
  QToolButton::keyPressEvent(event);
}

void PressButton::keyPressEvent(QKeyEvent* event) {
  if (isReturn(event)) {
    // For a button with a default action, such as the eye, click() triggers that action.
    click();
    return;
  }
  QToolButton::keyPressEvent(event);
}

StatusLine::StatusLine(QWidget* parent) : QLabel(parent), pause_(new QTimer(this)) {
  setTextFormat(Qt::PlainText);
  pause_->setSingleShot(true);
  // The timer is parented to the label, so it goes with it.
  pause_->setInterval(spacing);
  // When the pause ends, speak() takes whatever arrived meanwhile; it restarts the timer only if
  // it announces something.
  QObject::connect(pause_, &QTimer::timeout, this, [this] { speak(); });
}

void StatusLine::setStatus(const QString& text) {
  // Unchanged text is neither shown again nor queued; say() is the way to repeat it.
  if (this->text() == text) return;
  setText(text);
  pending_ = text;
  // While the pause runs, only pending_ is updated, so the latest text wins: after A is announced,
  // B and then C within 1200 ms leave only C to be announced at the timeout.
  if (!pause_->isActive()) speak();
}

void StatusLine::say(const QString& text) {
  setText(text);
  pending_ = text;
  // again_ makes speak() announce even when pending_ equals what was last said.
  again_ = true;
  if (!pause_->isActive()) speak();
}

QString StatusLine::accessibleText() const {
  return pause_->isActive() && !spoken_.isEmpty() ? spoken_ : text();
}

void StatusLine::announceNow() {
  // Nothing happens for an empty line, or when the same text was announced within the pause still
  // running.
  if (text().isEmpty() || (spoken_ == text() && pause_->isActive())) return;
  say(text());
}

void StatusLine::speak() {
  // Nothing new since the last announcement, or nothing to say: the pause ends. A hidden line
  // says nothing (it is said when its window shows).
  if (pending_.isEmpty() || (pending_ == spoken_ && !again_) || !isVisible() || !ready_) {
    // The text is dropped and the timer is not restarted, so the next setStatus or say announces
    // at once.
    pending_.clear();
    again_ = false;
    return;
  }
  spoken_ = pending_;
  pending_.clear();
  again_ = false;
  // speak() runs only while the timer is stopped, so accessibleText() still reports what the line
  // shows during this event.
  QAccessibleEvent named(this, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&named);
  announceStatus(this);
  // Starting the pause last opens the spacing window; until it ends, new texts only replace
  // pending_.
  pause_->start();
}

void SecretField::setSecret(const QString& text) {
  // The guard's scope covers just the setText call.
  QuietSecrets quiet;
  setText(text);
}

bool SecretField::event(QEvent* event) {
  // Keys, input methods, pastes, drops and the context menu's actions all act from here.
  QuietSecrets quiet;
  // The guard stays alive for the whole base-class dispatch, including every handler it reaches.
  return QLineEdit::event(event);
}

void SecretField::contextMenuEvent(QContextMenuEvent* event) {
  // The menu is deleted when exec returns; the eye action is parented to the field in secretField,
  // so it outlives the menu.
  std::unique_ptr<QMenu> menu(createStandardContextMenu());
  if (eye) {
    menu->addSeparator();
    menu->addAction(eye);
  }
  menu->exec(event->globalPos());
}

void Picker::paintEvent(QPaintEvent* event) {
  QComboBox::paintEvent(event);
  // A focus colour never assigned is an invalid QColor, and then no ring is drawn.
  if (!hasFocus() || !focus.isValid()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(focus, 2));
  p.setBrush(Qt::NoBrush);
  // The 2-pixel inset keeps the 2-pixel pen inside the widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 3, 3);
}

Dot::Dot(QWidget* parent) : QWidget(parent) { setFixedSize(7, 7); }

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(QRectF(0, 0, 7, 7));
}

void Bar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), fill);
  p.fillRect(QRect(0, 0, width(), 1), line);
}

QIcon symbolIcon(Symbol symbol, const QColor& color, qreal dpr) {
  const int size = 16;
  // The pixmap is sized in device pixels, and setDevicePixelRatio lets the drawing below use 16 by
  // 16 logical coordinates; at a ratio of 2 the pixmap is 32 by 32.
  QPixmap pixmap(QSize(size, size) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, 1.4);
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (symbol) {
    case Symbol::printer:
      p.drawRoundedRect(QRectF(4.5, 1.7, 7, 3.6), 0.8, 0.8);    // paper going in
      p.drawRoundedRect(QRectF(1.7, 5.3, 12.6, 6.2), 1.6, 1.6);  // body
      // Clear erases a rectangle across the body's lower part so that the outline drawn next shows
      // without the body's lines crossing it.
      p.setCompositionMode(QPainter::CompositionMode_Clear);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawRect(QRectF(3.8, 8.6, 8.4, 6.6));
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRectF(4.5, 9.3, 7, 5.0));                      // paper coming out
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(12.0, 7.5), 0.8, 0.8);
      break;
    case Symbol::rectangles:
      p.drawRoundedRect(QRectF(5.3, 2.2, 9.2, 7.0), 1.4, 1.4);
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      // Clear erases an area slightly larger than the front rectangle, hiding the back one's
      // outline behind it with a small gap.
      p.setCompositionMode(QPainter::CompositionMode_Clear);
      p.drawRoundedRect(QRectF(0.8, 5.6, 10.6, 8.6), 2, 2);
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(1.5, 6.3, 9.2, 7.2), 1.4, 1.4);
      break;
    case Symbol::stack:
      p.drawRoundedRect(QRectF(2.2, 5.8, 11.6, 8.4), 1.6, 1.6);
      p.drawLine(QPointF(3.6, 3.7), QPointF(12.4, 3.7));
      p.drawLine(QPointF(5.0, 1.7), QPointF(11.0, 1.7));
      break;
    case Symbol::key: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      QPainterPath key;
      key.addEllipse(QPointF(5.0, 8.0), 4.0, 4.0);
      key.addRect(QRectF(8.0, 6.9, 7.2, 2.3));
      key.addRect(QRectF(11.6, 8.5, 1.7, 3.0));
      key.addRect(QRectF(13.6, 8.5, 1.6, 2.2));
      // Winding fill and simplified() merge the overlapping circle and bars into one outline;
      // under the default odd-even fill their overlaps would be cut out.
      key.setFillRule(Qt::WindingFill);
      p.drawPath(key.simplified());
      // Clear punches the bow's hole out of the filled shape.
      p.setCompositionMode(QPainter::CompositionMode_Clear);
      p.drawEllipse(QPointF(3.8, 8.0), 1.3, 1.3);
      break;
    }
  }
  // Painting must end before the pixmap is handed to the icon.
  p.end();
  return QIcon(pixmap);
}

QIcon eyeIcon(bool shown, const QColor& color, qreal dpr) {
  const QString themed = shown ? QStringLiteral("view-conceal-symbolic") : QStringLiteral("view-reveal-symbolic");
  // A theme icon is returned as the theme draws it; color and dpr shape only the drawn fallback.
  if (QIcon::hasThemeIcon(themed)) return QIcon::fromTheme(themed);
  QPixmap pixmap(QSize(16, 16) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 1.3));
  QPainterPath eye;
  eye.moveTo(1.5, 8);
  eye.quadTo(8, 1.5, 14.5, 8);
  eye.quadTo(8, 14.5, 1.5, 8);
  p.drawPath(eye);
  p.setBrush(color);
  p.drawEllipse(QPointF(8, 8), 2.2, 2.2);
  // A slash across the eye marks the shown state.
  if (shown) p.drawLine(QPointF(2.5, 13.5), QPointF(13.5, 2.5));
  p.end();
  return QIcon(pixmap);
}

QLabel* rowLabel(const QString& text, QWidget* parent, QWidget* buddy) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  if (buddy) label->setBuddy(buddy);
  return label;
}

namespace {

QPushButton* roleButton(const QString& text, const QString& name, const char* role, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  // The role property is what tells link, bordered and eye buttons apart; nothing in this file
  // reads it.
  button->setProperty("role", role);
  // A focused button takes Return itself; elsewhere Return goes to the window's default button.
  button->setAutoDefault(true);
  return button;
}

}  // namespace

QPushButton* linkButton(const QString& text, const QString& name, QWidget* parent) {
  QPushButton* button = roleButton(text, name, "link", parent);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

QPushButton* borderedButton(const QString& text, const QString& name, QWidget* parent) {
  return roleButton(text, name, "bordered", parent);
}

QLineEdit* secretField(Row* row, const QString& name, const QString& title, const QString& what, QAction*& eye) {
  auto* field = new SecretField(row);
  field->setObjectName(name);
  field->setEchoMode(QLineEdit::Password);
  field->setAccessibleName(title);
  field->setMinimumWidth(140);
  const QString show = QStringLiteral("Show ") + what;
  const QString hide = QStringLiteral("Hide ") + what;
  eye = new QAction(show, field);
  // For a name of "apiToken" the action is "showApiToken" and its button "showApiTokenButton"; an
  // empty name gives just "show".
  eye->setObjectName(QStringLiteral("show") + name.left(1).toUpper() + name.mid(1));
  eye->setCheckable(true);
  eye->setToolTip(show);
  // contextMenuEvent appends this same action, so the menu item and the button share one checked
  // state.
  field->eye = eye;
  auto* button = new PressButton(row);
  button->setObjectName(eye->objectName() + QStringLiteral("Button"));
  // The button mirrors the action's checked state, text, tool tip and icon, and clicking it
  // triggers the action.
  button->setDefaultAction(eye);
  button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  button->setFocusPolicy(Qt::StrongFocus);
  button->setAutoRaise(true);
  button->setProperty("role", "eye");
  button->setAccessibleName(show);
  row->layout()->addWidget(field, 1);
  row->layout()->addWidget(button);
  QAction* toggle = eye;
  // For "access token" the announcement reads "Access token shown" or "Access token hidden".
  const QString said = what.left(1).toUpper() + what.mid(1);
  // The field is the connection's context, so the handler goes away with the field.
  QObject::connect(toggle, &QAction::toggled, field, [field, button, toggle, show, hide, said](bool shown) {
    // The button's own check state change goes out with it.
    {
      QuietSecrets quiet;
      // Only the echo-mode change is inside the guard; the text, tool tip and announcement below
      // are not.
      field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    }
    toggle->setText(shown ? hide : show);
    toggle->setToolTip(shown ? hide : show);
    announce(button, said + (shown ? QStringLiteral(" shown") : QStringLiteral(" hidden")));
  });
  return field;
}

Row* titledRow(Card* card, const QString& title) {
  Row* row = card->addRow();
  row->layout()->addWidget(rowLabel(title, row));
  // The stretch pushes whatever the caller adds later to the right edge.
  row->layout()->addStretch();
  return row;
}

Picker* pickerRow(Card* card, const QString& title, const QString& name) {
  Row* row = card->addRow();
  auto* picker = new Picker(row);
  picker->setObjectName(name);
  picker->setAccessibleName(title);
  row->layout()->addWidget(rowLabel(title, row, picker));
  row->layout()->addStretch();
  row->layout()->addWidget(picker);
  return picker;
}

Switch* switchRow(Card* card, const QString& title, const QString& name) {
  Row* row = card->addRow();
  auto* toggle = new Switch(row);
  toggle->setObjectName(name);
  toggle->setAccessibleName(title);
  // Stretch 1 gives the label all free width, keeping the switch at the row's end.
  row->layout()->addWidget(rowLabel(title, row, toggle), 1);
  row->layout()->addWidget(toggle);
  return toggle;
}

SegmentTrack* segmentedControl(QWidget* parent, const QString& name, const QString& title, const QStringList& titles,
                               const QString& buttonName, QAbstractButton** buttons) {
  auto* track = new SegmentTrack(parent);
  track->setObjectName(name);
  track->setAccessibleName(title);
  auto* layout = new QHBoxLayout(track);
  layout->setContentsMargins(3, 3, 3, 3);
  layout->setSpacing(3);
  auto* group = new QButtonGroup(track);
  group->setExclusive(true);
  // buttons must have room for titles.size() entries; each button's id in the group is its index.
  for (qsizetype i = 0; i < titles.size(); ++i) {
    auto* button = new Segment(titles[i], track);
    // Every segment of one control shares the same object name.
    button->setObjectName(buttonName);
    group->addButton(button, static_cast<int>(i));
    layout->addWidget(button);
    buttons[i] = button;
  }
  // One Tab stop for the group, at the checked button; the arrow keys move the choice.
  QObject::connect(group, &QButtonGroup::buttonToggled, track, [group] {
    // Until a button is first checked no toggle has fired, and every segment keeps the focus
    // policy it was created with.
    for (QAbstractButton* button : group->buttons())
      button->setFocusPolicy(button->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
  });
  return track;
}

QWidget* section(const QString& title, QWidget* parent, QVBoxLayout*& body) {
  auto* widget = new QWidget(parent);
  body = new QVBoxLayout(widget);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(6);
  // With an empty title the body starts with no heading.
  if (!title.isEmpty()) {
    auto* heading = new QLabel(title, widget);
    heading->setTextFormat(Qt::PlainText);
    heading->setProperty("role", "sectionTitle");
    heading->setContentsMargins(4, 0, 0, 0);
    body->addWidget(heading);
  }
  return widget;
}

QLabel* sectionFooter(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setProperty("role", "footnote");
  label->setContentsMargins(4, 0, 4, 0);
  return label;
}

}  // namespace quillo::settings_view
