#include "settings_view.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "byte_view.hpp"
#include "settings_accessibility.hpp"
#include "settings_model.hpp"
#include "settings_rules.hpp"
#include "settings_widgets.hpp"
#include "outcome.hpp"
#include "status_text.hpp"

namespace quillo {

namespace settings_view {

QString pagesTitle(int pages) {
  if (pages == 1) return QStringLiteral("Front page only");
  return QStringLiteral("Up to %1 pages").arg(pages);
}

}  // namespace settings_view

using namespace settings_view;

namespace {

template <class W>
void setIfDifferent(W* widget, bool visible) {
  if (widget->isVisibleTo(widget->parentWidget()) != visible) widget->setVisible(visible);
}

}  // namespace

SettingsView::SettingsView(SettingsModel& model, QString resources, QWidget* parent)
    : QWidget(parent), m_(model), resources_(std::move(resources)) {
  setWindowTitle(QStringLiteral("Quillo"));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setWindowIcon(QApplication::windowIcon());
  setAutoFillBackground(true);
  installAccessibility();
  build();
  restyle();
  sync();
  fitMinimumSize();
  resize(std::max(480, minimumWidth()), std::max(640, minimumHeight()));
  connect(&m_, &SettingsModel::changed, this, &SettingsView::sync);
}

SettingsView::~SettingsView() = default;

void SettingsView::placeIn(const QRect& available) {
  if (!available.isValid()) return;
  // The window manager's title bar comes on top of the window's own height.
  room_ = QSize(available.width(), std::max(200, available.height() - titleBarAllowance));
  fitMinimumSize();
  resize(width(), std::min(height(), room_.height()));
  // move() places the frame's corner: centred, title bar included, never above the area.
  move(available.left() + std::max(0, (available.width() - width()) / 2),
       available.top() + std::max(0, (available.height() - titleBarAllowance - height()) / 2));
}

void SettingsView::build() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  buildHeader(root);
  QVBoxLayout* sections = buildForm(root);
  buildHeld(sections);
  buildPaper(sections);
  buildDestination(sections);
  buildPrinting(sections);
  buildDisplay(sections);
  buildToggles(sections);
  buildAdvanced(sections);
  sections->addStretch(1);
  buildFooter(root);
}

// Header: wordmark and connection line, and, without a tray, the menu's actions.
void SettingsView::buildHeader(QVBoxLayout* root) {
  auto* header = new QHBoxLayout;
  // 26 points of padding; the wordmark is drawn 11 points further left (its artwork keeps
  // 11 points of air on its left, so its ink lines up with the connection line below).
  header->setContentsMargins(15, 14, 26, 0);
  header->setSpacing(14);
  auto* column = new QVBoxLayout;
  column->setSpacing(6);
  wordmark_ = new QLabel(this);
  wordmark_->setObjectName(QStringLiteral("wordmark"));
  wordmark_->setFixedSize(158, 40);
  auto* wordmarkRow = new QHBoxLayout;
  wordmarkRow->setContentsMargins(0, 0, 0, 0);
  wordmarkRow->addWidget(wordmark_);
  wordmarkRow->addStretch();
  column->addLayout(wordmarkRow);
  auto* line = new QHBoxLayout;
  line->setContentsMargins(11, 0, 0, 0);
  line->setSpacing(6);
  auto* dot = new Dot(this);
  dot_ = dot;
  connection_ = new StatusLine(this);
  connection_->setObjectName(QStringLiteral("connection"));
  connection_->setProperty("role", "callout");
  line->addWidget(dot_, 0, Qt::AlignVCenter);
  line->addWidget(connection_);
  line->addStretch();
  column->addLayout(line);
  header->addLayout(column);
  header->addStretch();
  root->addLayout(header);
  // Without a tray, the menu's actions in a row of their own under the header: three buttons
  // beside the wordmark do not fit the window's width.
  traylessBar_ = new QWidget(this);
  traylessBar_->setObjectName(QStringLiteral("traylessActions"));
  auto* actions = new QHBoxLayout(traylessBar_);
  actions->setContentsMargins(26, 10, 26, 0);
  actions->setSpacing(10);
  actions->addStretch();
  readLatest_ = borderedButton(QStringLiteral("Read latest issue"), QStringLiteral("readLatest"), traylessBar_);
  syncNow_ = borderedButton(QStringLiteral("Sync now\u2026"), QStringLiteral("syncNow"), traylessBar_);
  printAgain_ = borderedButton(QStringLiteral("Print again\u2026"), QStringLiteral("printAgain"), traylessBar_);
  for (QPushButton* button : {readLatest_, syncNow_, printAgain_}) {
    button->hide();
    actions->addWidget(button, 0, Qt::AlignVCenter);
  }
  traylessBar_->hide();
  root->addWidget(traylessBar_);
  connect(printAgain_, &QPushButton::clicked, this, [this] {
    if (trayless_.printAgain) trayless_.printAgain();
  });
  connect(readLatest_, &QPushButton::clicked, this, [this] {
    if (trayless_.readLatest) trayless_.readLatest();
  });
  connect(syncNow_, &QPushButton::clicked, this, [this] {
    if (trayless_.syncNow) trayless_.syncNow();
  });
}

// The grouped form, scrolling when the open sections are taller than the window; returns the
// layout its sections go in.
QVBoxLayout* SettingsView::buildForm(QVBoxLayout* root) {
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("form"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Not a Tab stop itself: the focus goes to the controls, and the form scrolls to show them.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->viewport()->setAutoFillBackground(false);
  auto* form = new QWidget(scroll);
  form->setObjectName(QStringLiteral("formContent"));
  formContent_ = form;
  form->setAutoFillBackground(false);
  auto* sections = new QVBoxLayout(form);
  sections->setContentsMargins(20, 16, 20, 18);
  sections->setSpacing(16);
  scroll->setWidget(form);
  root->addWidget(scroll, 1);
  return sections;
}

// A delivery held by its marker: what to check, and the way to resume.
void SettingsView::buildHeld(QVBoxLayout* sections) {
  QVBoxLayout* body = nullptr;
  held_ = section(QString(), formContent_, body);
  held_->setObjectName(QStringLiteral("held"));
  auto* card = new Card(held_);
  Row* row = card->addRow();
  row->layout()->setContentsMargins(14, 10, 12, 10);
  heldText_ = new QLabel(row);
  heldText_->setObjectName(QStringLiteral("heldText"));
  heldText_->setTextFormat(Qt::PlainText);
  heldText_->setWordWrap(true);
  heldText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  heldText_->setSizePolicy(policy);
  row->layout()->addWidget(heldText_, 1);
  Row* actions = card->addRow();
  heldQueue_ = linkButton(QStringLiteral("Open the print queue \u2197"), QStringLiteral("heldQueue"), actions);
  actions->layout()->addWidget(heldQueue_);
  actions->layout()->addStretch();
  printNow_ = borderedButton(QStringLiteral("Print it now"), QStringLiteral("printNow"), actions);
  actions->layout()->addWidget(printNow_);
  arrived_ = borderedButton(QString(), QStringLiteral("holdArrived"), actions);
  actions->layout()->addWidget(arrived_);
  resume_ = borderedButton(QString(), QStringLiteral("resume"), actions);
  actions->layout()->addWidget(resume_);
  body->addWidget(card);
  sections->addWidget(held_);
  held_->hide();
  connect(arrived_, &QPushButton::clicked, this, [this] { m_.holdArrivedAnswer(); });
  connect(resume_, &QPushButton::clicked, this, [this] { m_.holdNotArrivedAnswer(); });
  connect(printNow_, &QPushButton::clicked, this, [this] { m_.holdPrintNow(); });
  connect(heldQueue_, &QPushButton::clicked, this, [this] { m_.openQueue(); });
}

// 1. Your paper: the delivery key.
void SettingsView::buildPaper(QVBoxLayout* sections) {
  QVBoxLayout* body = nullptr;
  QWidget* paper = section(QStringLiteral("Your paper"), formContent_, body);
  auto* saved = new Card(paper);
  keySavedCard_ = saved;
  Row* row = saved->addRow();
  keyIcon_ = new QLabel(row);
  keyIcon_->setFixedSize(16, 16);
  row->layout()->addWidget(keyIcon_);
  row->layout()->addWidget(rowLabel(QStringLiteral("Delivery key saved in your keyring"), row));
  row->layout()->addStretch();
  unlock_ = borderedButton(QStringLiteral("Unlock\u2026"), QStringLiteral("unlock"), row);
  replace_ = borderedButton(QStringLiteral("Replace"), QStringLiteral("replace"), row);
  row->layout()->addWidget(unlock_);
  row->layout()->addWidget(replace_);
  body->addWidget(saved);

  auto* entry = new Card(paper);
  keyEntryCard_ = entry;
  Row* field = entry->addRow();
  QLabel* keyLabel = rowLabel(QStringLiteral("Delivery key"), field);
  field->layout()->addWidget(keyLabel);
  key_ = secretField(field, QStringLiteral("key"), QStringLiteral("Delivery key"), QStringLiteral("key"), showKey_);
  keyLabel->setBuddy(key_);
  key_->setPlaceholderText(QStringLiteral("Paste it from your newsroom"));
  Row* linkRow = entry->addRow();
  linkRow->separator = false;
  linkRow->setMinimumHeight(0);
  linkRow->layout()->setContentsMargins(14, 0, 12, 8);
  cancelReplace_ = borderedButton(QStringLiteral("Cancel"), QStringLiteral("cancelReplace"), linkRow);
  cancelReplace_->setToolTip(QStringLiteral("Keep the saved key"));
  linkRow->layout()->addWidget(cancelReplace_);
  linkRow->layout()->addStretch();
  newsroom_ = linkButton(QStringLiteral("Get a key in your newsroom \u2197"), QStringLiteral("newsroom"), linkRow);
  linkRow->layout()->addWidget(newsroom_);
  body->addWidget(entry);
  sections->addWidget(paper);
  connect(unlock_, &QPushButton::clicked, this, [this] { m_.unlock(); });
  connect(replace_, &QPushButton::clicked, this, [this] {
    m_.set(&SettingsModel::replacingKey, true);
    key_->setFocus(Qt::OtherFocusReason);
  });
  connect(cancelReplace_, &QPushButton::clicked, this, [this] {
    m_.set(&SettingsModel::key, QString());
    m_.set(&SettingsModel::replacingKey, false);
    replace_->setFocus(Qt::OtherFocusReason);
  });
  connect(key_, &QLineEdit::textEdited, this, [this](const QString& text) { m_.set(&SettingsModel::key, text); });
  connect(showKey_, &QAction::toggled, this, &SettingsView::restyle);
  connect(newsroom_, &QPushButton::clicked, this, [this] { m_.openNewsroom(); });
}

// 2. Deliver to: a segmented control.
void SettingsView::buildDestination(QVBoxLayout* sections) {
  QVBoxLayout* body = nullptr;
  QWidget* deliver = section(QStringLiteral("Deliver to"), formContent_, body);
  auto* track = segmentedControl(deliver, QStringLiteral("destination"), QStringLiteral("Deliver to"),
                                 {QStringLiteral("Printer"), QStringLiteral("E-ink"), QStringLiteral("Both")},
                                 QStringLiteral("segment"), segments_);
  if (auto* heading = deliver->findChild<QLabel*>()) heading->setBuddy(track);
  for (int i = 0; i < 3; ++i) {
    const DeliveryDestination value = DeliveryDestination::allCases()[static_cast<std::size_t>(i)];
    connect(segments_[i], &QAbstractButton::clicked, this, [this, value] { m_.set(&SettingsModel::destination, value); });
  }
  body->addWidget(track);
  sections->addWidget(deliver);
}

// 3. Printing, while the destination prints.
void SettingsView::buildPrinting(QVBoxLayout* sections) {
  QVBoxLayout* body = nullptr;
  printing_ = section(QStringLiteral("Printing"), formContent_, body);
  auto* card = new Card(printing_);
  printer_ = pickerRow(card, QStringLiteral("Printer"), QStringLiteral("printer"));
  pages_ = pickerRow(card, QStringLiteral("Pages"), QStringLiteral("pages"));
  for (int n = 1; n <= 4; ++n) pages_->addItem(settings_view::pagesTitle(n), n);
  body->addWidget(card);
  sections->addWidget(printing_);
  connect(printer_, &QComboBox::activated, this,
          [this](int index) { m_.set(&SettingsModel::printer, printer_->itemData(index).toString()); });
  connect(pages_, &QComboBox::activated, this,
          [this](int index) { m_.set(&SettingsModel::maxPages, pages_->itemData(index).toInt()); });
}

namespace {

// A row of `card`: its title, then a segmented control with one radio button per value of
// Choice (named by its title), which sets `field` of the model when chosen.
template <class Choice, std::size_t N>
void choiceRow(Card* card, SettingsModel& model, QObject* context, const QString& name, const QString& title,
               const QString& buttonName, QAbstractButton* (&buttons)[N], Choice SettingsModel::*field) {
  static_assert(N == Choice::allCases().size());
  Row* row = card->addRow();
  QStringList titles;
  for (const Choice value : Choice::allCases()) titles.append(QString::fromUtf8(value.title()));
  auto* track = segmentedControl(row, name, title, titles, buttonName, buttons);
  track->setMinimumWidth(220);
  for (std::size_t i = 0; i < N; ++i) {
    const Choice value = Choice::allCases()[i];
    QObject::connect(buttons[i], &QAbstractButton::clicked, context, [&model, field, value] { model.set(field, value); });
  }
  row->layout()->addWidget(rowLabel(title, row, track));
  row->layout()->addStretch();
  row->layout()->addWidget(track);
}

}  // namespace

// 4. E-ink display, while the destination displays.
void SettingsView::buildDisplay(QVBoxLayout* sections) {
  QVBoxLayout* body = nullptr;
  eink_ = section(QStringLiteral("E-ink display"), formContent_, body);
  auto* card = new Card(eink_);
  display_ = pickerRow(card, QStringLiteral("Display"), QStringLiteral("display"));
  for (DisplayModel model : DisplayModel::allCases())
    display_->addItem(QString::fromUtf8(model.name()), QString::fromUtf8(model.rawValue()));
  choiceRow(card, m_, this, QStringLiteral("photos"), QStringLiteral("Photos"), QStringLiteral("photosSegment"), photos_,
            &SettingsModel::photos);
  choiceRow(card, m_, this, QStringLiteral("layout"), QStringLiteral("Page"), QStringLiteral("layoutSegment"), layout_,
            &SettingsModel::layout);
  Row* hookRow = card->addRow();
  QLabel* hookLabel = rowLabel(QStringLiteral("Webhook"), hookRow);
  hookRow->layout()->addWidget(hookLabel);
  webhook_ = secretField(hookRow, QStringLiteral("webhook"), QStringLiteral("Webhook"), QStringLiteral("address"),
                         showWebhook_);
  hookLabel->setBuddy(webhook_);
  Row* actions = card->addRow();
  guide_ = linkButton(QStringLiteral("How to connect TRMNL \u2197"), QStringLiteral("displayGuide"), actions);
  actions->layout()->addWidget(guide_);
  actions->layout()->addStretch();
  previewImage_ = borderedButton(QStringLiteral("Preview image"), QStringLiteral("previewImage"), actions);
  actions->layout()->addWidget(previewImage_);
  body->addWidget(card);
  body->addWidget(sectionFooter(
      QStringLiteral("Shows the front page. Its image, including anything private, is uploaded to TRMNL\u2019s cloud."),
      eink_));
  sections->addWidget(eink_);
  connect(display_, &QComboBox::activated, this, [this](int index) {
    const QByteArray raw = display_->itemData(index).toString().toUtf8();
    if (auto model = DisplayModel::fromRawValue(byteView(raw)))
      m_.set(&SettingsModel::display, *model);
  });
  connect(webhook_, &QLineEdit::textEdited, this, [this](const QString& text) { m_.set(&SettingsModel::webhook, text); });
  connect(showWebhook_, &QAction::toggled, this, &SettingsView::restyle);
  connect(guide_, &QPushButton::clicked, this, [this] { m_.openDisplayGuide(); });
  connect(previewImage_, &QPushButton::clicked, this, [this] { m_.previewDisplay(); });
}

// 5. Automatic delivery and the login item.
void SettingsView::buildToggles(QVBoxLayout* sections) {
  QVBoxLayout* body = nullptr;
  QWidget* toggles = section(QString(), formContent_, body);
  auto* card = new Card(toggles);
  automatic_ = switchRow(card, QStringLiteral("Deliver new issues automatically"), QStringLiteral("automatic"));
  launchAtLogin_ = switchRow(card, QStringLiteral("Open at login"), QStringLiteral("launchAtLogin"));
  notifyOnDelivery_ = switchRow(card, QStringLiteral("Notify on delivery"), QStringLiteral("notifyOnDelivery"));
  body->addWidget(card);
  body->addWidget(sectionFooter(
      QStringLiteral("Checks every five minutes while this computer is awake. An issue is never printed twice."), toggles));
  sections->addWidget(toggles);
  connect(automatic_, &QAbstractButton::toggled, this, [this](bool on) { m_.set(&SettingsModel::automatic, on); });
  connect(launchAtLogin_, &QAbstractButton::toggled, this,
          [this](bool on) { m_.set(&SettingsModel::launchAtLogin, on); });
  connect(notifyOnDelivery_, &QAbstractButton::toggled, this,
          [this](bool on) { m_.set(&SettingsModel::notifyOnDelivery, on); });
}

// 6. Advanced, collapsed at first.
void SettingsView::buildAdvanced(QVBoxLayout* sections) {
  QVBoxLayout* body = nullptr;
  QWidget* advanced = section(QString(), formContent_, body);
  auto* card = new Card(advanced);
  Row* head = card->addRow();
  advanced_ = new Disclosure(QStringLiteral("Advanced"), head);
  advanced_->setObjectName(QStringLiteral("advanced"));
  head->layout()->addWidget(advanced_);
  head->layout()->addStretch();

  advancedRows_ = new QWidget(card);
  auto* rows = new QVBoxLayout(advancedRows_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  auto* serviceRow = new Row(advancedRows_);
  serviceRow->separator = true;
  QLabel* serviceLabel = rowLabel(QStringLiteral("Service"), serviceRow);
  serviceRow->layout()->addWidget(serviceLabel);
  origin_ = new QLineEdit(serviceRow);
  serviceLabel->setBuddy(origin_);
  origin_->setObjectName(QStringLiteral("origin"));
  origin_->setAccessibleName(QStringLiteral("Service"));
  origin_->setMinimumWidth(140);
  serviceRow->layout()->addWidget(origin_, 1);
  rows->addWidget(serviceRow);
  auto* queueRow = new Row(advancedRows_);
  queueRow->separator = true;
  openQueue_ = borderedButton(QStringLiteral("Open printer queue"), QStringLiteral("openQueue"), queueRow);
  queueRow->layout()->addWidget(openQueue_);
  deliveries_ = borderedButton(QStringLiteral("Deliveries\u2026"), QStringLiteral("showDeliveries"), queueRow);
  queueRow->layout()->addWidget(deliveries_);
  queueRow->layout()->addStretch();
  rows->addWidget(queueRow);
  card->layout()->addWidget(advancedRows_);
  advancedRows_->hide();
  body->addWidget(card);
  sections->addWidget(advanced);
  connect(advanced_, &QToolButton::toggled, this, [this, card](bool open) {
    advancedRows_->setVisible(open);
    restyle();
    if (!open) return;
    // The rows just opened are at the end of the form, often below its visible part: bring the
    // whole group into view once the form has made room for it.
    QTimer::singleShot(0, this, [this, card] {
      auto* scroll = findChild<QScrollArea*>(QStringLiteral("form"));
      if (!scroll || !advancedRows_->isVisible()) return;
      if (QLayout* sections = formContent_->layout()) sections->activate();
      scroll->ensureWidgetVisible(card, 0, 16);
    });
  });
  connect(origin_, &QLineEdit::textEdited, this, [this](const QString& text) { m_.set(&SettingsModel::origin, text); });
  connect(openQueue_, &QPushButton::clicked, this, [this] { m_.openQueue(); });
  connect(deliveries_, &QPushButton::clicked, this, [this] { m_.showDeliveries(); });
}

// Footer: the status line and Save.
void SettingsView::buildFooter(QVBoxLayout* root) {
  auto* bar = new Bar(this);
  bar->setObjectName(QStringLiteral("footer"));
  auto* footer = new QHBoxLayout(bar);
  footer->setContentsMargins(26, 16, 26, 16);
  footer->setSpacing(12);
  status_ = new StatusLine(bar);
  status_->setObjectName(QStringLiteral("status"));
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  status_->setProperty("role", "callout");
  // The whole status, wrapped over as many lines as it needs.
  QSizePolicy statusPolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  statusPolicy.setHeightForWidth(true);
  status_->setSizePolicy(statusPolicy);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  footer->addWidget(status_, 1);
  quit_ = borderedButton(QStringLiteral("Quit Quillo"), QStringLiteral("quit"), bar);
  quit_->hide();
  footer->addWidget(quit_, 0, Qt::AlignVCenter);
  connect(quit_, &QPushButton::clicked, this, [this] {
    if (trayless_.quit) trayless_.quit();
  });
  save_ = new QPushButton(QStringLiteral("Save"), bar);
  save_->setObjectName(QStringLiteral("save"));
  save_->setProperty("role", "prominent");
  save_->setDefault(true);
  footer->addWidget(save_, 0, Qt::AlignVCenter);
  root->addWidget(bar);
  connect(save_, &QPushButton::clicked, this, [this] { m_.save(); });
}

void SettingsView::keyPressEvent(QKeyEvent* event) {
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if (modifiers == Qt::NoModifier && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    // A held key saves once, not once per key repeat.
    if (!event->isAutoRepeat() && save_->isVisible() && save_->isEnabled()) save_->click();
    return;
  }
  // Escape and Ctrl+W (the desktop's Close keys) close the window; the application keeps running.
  if ((modifiers == Qt::NoModifier && event->key() == Qt::Key_Escape) ||
      (modifiers == Qt::ControlModifier && event->key() == Qt::Key_W) || event->matches(QKeySequence::Close)) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void SettingsView::restyle() {
  if (restyling_) return;
  restyling_ = true;
  const Colors c = Colors::from(palette());
  dark_ = c.dark;

  setBackgroundRole(QPalette::Window);

  const QFont base = font();
  const qreal size = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
  const QString sheet = QStringLiteral(
      "QLabel[role=\"sectionTitle\"] { color: %1; font-weight: 600; }"
      "QLabel[role=\"footnote\"] { color: %2; font-size: %3pt; }"
      "QLabel[role=\"callout\"] { color: %2; font-size: %4pt; }"
      "QPushButton[role=\"link\"] { border: 2px solid transparent; border-radius: 4px; background: transparent;"
      " color: %5; padding: 0 1px; text-align: left; }"
      "QPushButton[role=\"link\"]:hover { text-decoration: underline; }"
      "QPushButton[role=\"link\"]:focus { text-decoration: underline; border-color: %12; }"
      "QPushButton[role=\"bordered\"] { background: %6; color: %1; border: 1px solid %7; border-radius: 6px;"
      " padding: 4px 12px; min-height: 18px; }"
      "QPushButton[role=\"bordered\"]:hover { border-color: %8; }"
      "QPushButton[role=\"bordered\"]:pressed { background: %9; }"
      "QPushButton[role=\"bordered\"]:focus { border: 2px solid %12; padding: 3px 11px; }"
      // Disabled: no fill, a faint outline and the secondary text colour (still readable).
      "QPushButton[role=\"bordered\"]:disabled { background: transparent; color: %2; border: 1px dashed %7; }"
      "QPushButton[role=\"link\"]:disabled { color: %2; }"
      "QPushButton[role=\"prominent\"] { background: %8; color: %10; border: none; border-radius: 7px;"
      " padding: 7px 24px; min-height: 20px; font-weight: 600; }"
      "QPushButton[role=\"prominent\"]:pressed { background: %11; }"
      "QPushButton[role=\"prominent\"]:focus { border: 2px solid %1; padding: 5px 22px; }"
      "QPushButton[role=\"prominent\"]:disabled { background: transparent; color: %2; border: 1px dashed %7;"
      " padding: 6px 23px; }"
      "QToolButton#advanced { border: 2px solid transparent; border-radius: 4px; background: transparent; color: %1;"
      " padding: 0 2px 0 0; }"
      "QToolButton#advanced:focus { border-color: %12; }"
      "QToolButton[role=\"eye\"] { border: 2px solid transparent; border-radius: 5px; background: transparent;"
      " padding: 2px; }"
      "QToolButton[role=\"eye\"]:hover { background: %13; }"
      "QToolButton[role=\"eye\"]:focus { border-color: %12; }"
      "QLabel#status { border: 2px solid transparent; border-radius: 4px; }"
      "QLabel#status:focus { border-color: %12; }"
      "QLineEdit { background: %14; color: %1; border: 1px solid %7; border-radius: 5px; padding: 4px 7px;"
      " selection-background-color: %8; selection-color: %10; }"
      "QLineEdit:focus { border: 2px solid %12; padding: 3px 6px; }"
      "QLineEdit:disabled { background: transparent; color: %2; }"
      "QLineEdit[invalid=\"true\"], QComboBox[invalid=\"true\"] { border: 2px solid %16; }"
      "QScrollArea#form, QScrollArea#form > QWidget > QWidget { background: transparent; }"
      "QScrollArea#form QScrollBar:vertical { width: 10px; background: transparent; margin: 2px 2px 2px 0; }"
      "QScrollArea#form QScrollBar::handle:vertical { background: %15; border-radius: 3px; min-height: 32px;"
      " margin: 0 2px; }"
      "QScrollArea#form QScrollBar::add-line:vertical, QScrollArea#form QScrollBar::sub-line:vertical"
      " { height: 0; border: none; }"
      "QScrollArea#form QScrollBar::add-page:vertical, QScrollArea#form QScrollBar::sub-page:vertical"
      " { background: transparent; }")
      .arg(css(c.text), css(c.secondary), QString::number(size * 0.88, 'f', 1), QString::number(size * 0.94, 'f', 1),
           css(c.link), css(c.field), css(c.separator), css(c.accent), css(mix(c.field, c.text, 0.08)))
      .arg(css(c.accentText), css(c.accent.darker(115)), css(c.focus),
           css(mix(c.track, c.text, 0.05)), css(c.field), css(mix(c.window, c.text, 0.3)))
      .arg(css(c.invalid));
  setStyleSheet(sheet);

  // The painted parts are plain widgets without meta-objects of their own: find them by type.
  for (QWidget* child : findChildren<QWidget*>()) {
    if (auto* card = dynamic_cast<Card*>(child)) {
      card->setColors(c.card, c.separator);
    } else if (auto* track = dynamic_cast<SegmentTrack*>(child)) {
      track->fill = c.track;
      track->update();
    } else if (auto* toggle = dynamic_cast<Switch*>(child)) {
      toggle->on = c.accent;
      toggle->off = mix(c.track, c.text, 0.12);
      toggle->knob = c.dark ? QColor(0xe8, 0xe8, 0xea) : QColor(Qt::white);
      toggle->focus = c.focus;
      toggle->update();
    } else if (auto* picker = dynamic_cast<Picker*>(child)) {
      picker->focus = c.focus;
      picker->update();
    } else if (auto* segment = dynamic_cast<Segment*>(child)) {
      segment->ink = c.text;
      segment->chosen = c.selected;
      segment->hover = mix(c.track, c.text, 0.05);
      segment->focus = c.focus;
      segment->update();
    } else if (auto* bar = dynamic_cast<Bar*>(child)) {
      bar->fill = c.bar;
      bar->line = c.separator;
      bar->update();
    }
  }
  dot_->update();

  const qreal dpr = devicePixelRatioF();
  const Symbol symbols[3] = {Symbol::printer, Symbol::rectangles, Symbol::stack};
  for (int i = 0; i < 3; ++i) segments_[i]->setIcon(symbolIcon(symbols[i], c.text, dpr));
  keyIcon_->setPixmap(symbolIcon(Symbol::key, c.text, dpr).pixmap(QSize(16, 16), dpr));
  showKey_->setIcon(eyeIcon(showKey_->isChecked(), c.secondary, dpr));
  showWebhook_->setIcon(eyeIcon(showWebhook_->isChecked(), c.secondary, dpr));

  // The wordmark for this palette, drawn from its vector artwork at the screen's density.
  const QString file = resources_ + (dark_ ? QStringLiteral("/Wordmark-dark.svg") : QStringLiteral("/Wordmark.svg"));
  QSvgRenderer renderer(file);
  if (renderer.isValid()) {
    QImage image(QSize(158, 40) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.setAspectRatioMode(Qt::IgnoreAspectRatio);
    renderer.render(&p, QRectF(0, 0, image.width(), image.height()));
    p.end();
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(dpr);
    wordmark_->setPixmap(pixmap);
    wordmark_->show();
  } else {
    wordmark_->clear();
    wordmark_->hide();
  }
  restyling_ = false;
  sync();
}

void SettingsView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) restyle();
  if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange ||
      event->type() == QEvent::StyleChange) {
    restyle();
    fitMinimumSize();
  }
}

void SettingsView::fitMinimumSize() {
  if (!formContent_ || restyling_) return;
  // The form never scrolls sideways: the window is at least as wide as the form's widest row at
  // this font and scale, plus the vertical scroll bar. Height is free: the form scrolls.
  auto* scroll = findChild<QScrollArea*>(QStringLiteral("form"));
  const int bar = scroll ? scroll->verticalScrollBar()->sizeHint().width() : 12;
  // The three pop-up lists form one column, as wide as the widest needs.
  int pickerWidth = 0;
  for (QComboBox* picker : {printer_, pages_, display_}) {
    picker->setMinimumWidth(0);
    pickerWidth = std::max(pickerWidth, picker->sizeHint().width());
  }
  for (QComboBox* picker : {printer_, pages_, display_}) picker->setMinimumWidth(pickerWidth);
  formContent_->adjustSize();
  int width = formContent_->minimumSizeHint().width() + bar;
  if (QLayout* root = layout()) width = std::max(width, root->totalMinimumSize().width());
  width = std::max(width, 420);
  int height = std::max(480, fontMetrics().lineSpacing() * 26);
  // Never taller than the screen holds: the form scrolls instead. (The width the controls need
  // is kept: the form never scrolls sideways.)
  if (room_.isValid()) height = std::min(height, room_.height());
  setMinimumSize(width, height);
  if (this->width() < width || this->height() < height) resize(std::max(this->width(), width), std::max(this->height(), height));
}

QColor SettingsView::statusColor() const { return Colors::from(palette()).secondary; }

QColor SettingsView::footerColor() const { return Colors::from(palette()).bar; }

QColor SettingsView::focusColor() const { return Colors::from(palette()).focus; }

QWidget* SettingsView::fieldFor(const QString& status) const {
  if (status == QLatin1String("Use an HTTPS service address without a path or key")) return origin_;
  if (status == QLatin1String("Choose a printer, or deliver to e-ink")) return printer_;
  if (status == QLatin1String("Paste a valid HTTPS TRMNL image webhook")) return webhook_;
  if (status == QLatin1String("Add or unlock your delivery key") ||
      status == QLatin1String("Use the delivery key without spaces or quotes"))
    return key_;
  return nullptr;
}

bool SettingsView::fieldFixed(QWidget* field) const {
  if (field == origin_) return settings_rules::normalizedOrigin(m_.origin).has_value();
  if (field == printer_) return !m_.printer.isEmpty() || !m_.destination.prints();
  if (field == webhook_)
    return !m_.destination.displays() || settings_rules::webhookAcceptable(settings_rules::trimmed(m_.webhook));
  if (field == key_) return settings_rules::keyAcceptable(settings_rules::trimmed(m_.key));
  return true;
}

void SettingsView::revalidate() {
  // While the status is a refused save's message, the field it is about stays marked until it
  // holds what its rule wants; then the mark and the message go.
  QWidget* const before = invalidField_;
  QWidget* const about = fieldFor(m_.status);
  invalidField_ = about && !fieldFixed(about) ? about : nullptr;
  invalidMessage_ = about ? m_.status : QString();
  if (before == invalidField_) return;
  for (QWidget* field : {before, invalidField_}) {
    if (!field) continue;
    field->setProperty("invalid", field == invalidField_);
    // Screen readers read the message with the field's name when the focus reaches it.
    field->setAccessibleDescription(field == invalidField_ ? invalidMessage_ : QString());
    field->style()->unpolish(field);
    field->style()->polish(field);
  }
  // A refused save takes the focus to the field it is about (opening Advanced for the service).
  if (!invalidField_) return;
  if (invalidField_ == origin_ && !advanced_->isChecked()) advanced_->setChecked(true);
  if (invalidField_->isVisibleTo(this)) invalidField_->setFocus(Qt::OtherFocusReason);
  else if (invalidField_ == key_ && unlock_->isVisibleTo(this)) unlock_->setFocus(Qt::OtherFocusReason);
}

void SettingsView::setTraylessActions(TraylessActions actions) {
  trayless_ = std::move(actions);
  readLatest_->setVisible(static_cast<bool>(trayless_.readLatest));
  syncNow_->setVisible(static_cast<bool>(trayless_.syncNow));
  printAgain_->setVisible(static_cast<bool>(trayless_.printAgain));
  traylessBar_->setVisible(trayless_.readLatest || trayless_.syncNow || trayless_.printAgain);
  quit_->setVisible(static_cast<bool>(trayless_.quit));
  sync();
}

void SettingsView::sync() {
  if (restyling_) return;
  const Colors c = Colors::from(palette());

  // Header: the dot and the line follow the state of the last status.
  auto* dot = static_cast<Dot*>(dot_);
  QColor dim = c.secondary;
  dim.setAlphaF(0.5f);
  const auto health = static_cast<Health>(m_.health);
  QString connection;
  if (health == Health::attention) {
    dot->color = c.amber;
    connection = QStringLiteral("Needs your attention");
  } else if (health == Health::failing) {
    dot->color = c.red;
    connection = QStringLiteral("Last run failed");
  } else if (m_.connected) {
    dot->color = c.green;
    connection = QStringLiteral("Connected to your paper");
  } else {
    dot->color = dim;
    connection = QStringLiteral("Not connected yet");
  }
  dot->update();
  connection_->setStatus(connection);
  if (trayless_.canReadLatest) readLatest_->setEnabled(trayless_.canReadLatest());
  if (trayless_.canSyncNow) syncNow_->setEnabled(trayless_.canSyncNow());
  if (trayless_.canPrintAgain) printAgain_->setEnabled(trayless_.canPrintAgain());

  // Your paper. The focus stays in the key section when its rows change: a hidden control would
  // hand it to whatever comes next.
  const bool savedRow = m_.keySaved && !m_.replacingKey;
  QWidget* const focused = focusWidget();
  const bool keyFocused = focused && (keySavedCard_->isAncestorOf(focused) || keyEntryCard_->isAncestorOf(focused));
  const bool switching = keySavedCard_->isVisibleTo(this) != savedRow;
  setIfDifferent(keySavedCard_, savedRow);
  setIfDifferent(keyEntryCard_, !savedRow);
  setIfDifferent(unlock_, m_.needsUnlock);
  setIfDifferent(cancelReplace_, m_.keySaved && m_.replacingKey);
  if (keyFocused && (switching || !focused->isVisibleTo(this)))
    (savedRow ? static_cast<QWidget*>(replace_) : key_)->setFocus(Qt::OtherFocusReason);

  // A held delivery: what the marker says, and the two answers.
  setIfDifferent(held_, m_.holdKind != 0);
  // A refused print was never queued: the queue has nothing to show, and it can print now.
  setIfDifferent(heldQueue_, m_.holdKind == 1 && !m_.holdPrintNowOffered);
  setIfDifferent(printNow_, m_.holdKind == 1 && m_.holdPrintNowOffered);
  if (heldText_->text() != m_.holdText) heldText_->setText(m_.holdText);
  if (arrived_->text() != m_.holdArrived) arrived_->setText(m_.holdArrived);
  if (resume_->text() != m_.holdNotArrived) resume_->setText(m_.holdNotArrived);
  if (key_->text() != m_.key) key_->setText(m_.key);

  // Deliver to.
  for (int i = 0; i < 3; ++i) {
    const bool on = m_.destination == DeliveryDestination::allCases()[static_cast<std::size_t>(i)];
    if (segments_[i]->isChecked() != on) segments_[i]->setChecked(on);
  }

  // Printing.
  setIfDifferent(printing_, m_.destination.prints());
  // "Choose a printer", or why there is nothing to choose, then each queue by its title.
  const QString first = m_.printers.isEmpty() && !m_.printersProblem.isEmpty() ? m_.printersProblem
                                                                              : QStringLiteral("Choose a printer");
  QStringList entries{first};
  for (const QString& name : m_.printers) entries.append(m_.printerTitles.value(name, name));
  bool same = printer_->count() == entries.size();
  for (int i = 0; same && i < entries.size(); ++i) same = printer_->itemText(i) == entries[i];
  if (!same) {
    printer_->clear();
    printer_->addItem(entries[0], QString());
    for (qsizetype i = 0; i < m_.printers.size(); ++i) {
      printer_->addItem(entries[i + 1], m_.printers[i]);
      printer_->setItemData(static_cast<int>(i + 1), m_.printers[i], Qt::ToolTipRole);
    }
  }
  int printerIndex = 0;
  if (!m_.printer.isEmpty()) {
    const int found = m_.printers.indexOf(m_.printer);
    // With nothing listed, the first entry says why (the choice is kept for when CUPS answers).
    printerIndex = found >= 0 ? found + 1 : m_.printers.isEmpty() ? 0 : -1;
  }
  if (printer_->currentIndex() != printerIndex) printer_->setCurrentIndex(printerIndex);
  const int pagesIndex = pages_->findData(m_.maxPages);
  if (pages_->currentIndex() != pagesIndex) pages_->setCurrentIndex(pagesIndex);

  // E-ink display.
  setIfDifferent(eink_, m_.destination.displays());
  const int displayIndex = display_->findData(QString::fromUtf8(m_.display.rawValue()));
  if (display_->currentIndex() != displayIndex) display_->setCurrentIndex(displayIndex);
  for (int i = 0; i < 2; ++i) {
    const bool on = m_.photos == DisplayPhotos::allCases()[static_cast<std::size_t>(i)];
    if (photos_[i]->isChecked() != on) photos_[i]->setChecked(on);
    const bool whole = m_.layout == DisplayLayout::allCases()[static_cast<std::size_t>(i)];
    if (layout_[i]->isChecked() != whole) layout_[i]->setChecked(whole);
  }
  const QString placeholder =
      m_.webhookSaved ? QStringLiteral("Saved in your keyring") : QStringLiteral("TRMNL image webhook URL");
  if (webhook_->placeholderText() != placeholder) webhook_->setPlaceholderText(placeholder);
  if (webhook_->text() != m_.webhook) webhook_->setText(m_.webhook);

  // Toggles.
  if (automatic_->isChecked() != m_.automatic) automatic_->setChecked(m_.automatic);
  if (launchAtLogin_->isChecked() != m_.launchAtLogin) launchAtLogin_->setChecked(m_.launchAtLogin);
  if (notifyOnDelivery_->isChecked() != m_.notifyOnDelivery) notifyOnDelivery_->setChecked(m_.notifyOnDelivery);

  // Advanced.
  if (origin_->text() != m_.origin) origin_->setText(m_.origin);

  // Footer: the whole status; a validation message goes once its field is fixed.
  revalidate();
  const QString shown = !invalidMessage_.isEmpty() && !invalidField_ && m_.status == invalidMessage_ ? QString() : m_.status;
  status_->setStatus(shown);
}

}  // namespace quillo
