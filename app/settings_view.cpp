#include "settings_view.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCloseEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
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
  prepareAnnouncer(this);
  // Keys to any control of this window pass here first (see eventFilter).
  qApp->installEventFilter(this);
  build();
  restyle();
  sync();
  fitMinimumSize();
  resize(std::max(480, minimumWidth()), std::max(640, minimumHeight()));
  connect(&m_, &SettingsModel::changed, this, &SettingsView::sync);
}

SettingsView::~SettingsView() = default;

void SettingsView::placeIn(const QRect& available, bool panelsUnknown) {
  if (!available.isValid()) return;
  // The window manager's title bar comes on top of the window's own height.
  room_ = QSize(available.width(), std::max(200, available.height() - titleBarAllowance));
  fitMinimumSize();
  // The minimum size stays what the screen holds: only the first height makes room for panels.
  int tallest = room_.height();
  if (panelsUnknown) tallest = std::max(minimumHeight(), tallest - 2 * panelAllowance);
  resize(std::max(minimumWidth(), std::min(width(), available.width())), std::min(height(), tallest));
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
  // The menu's actions, on every desktop (a tray icon may be out of the keyboard's reach). The
  // button sits in the header but is made last, so that it comes last to the keyboard: a window
  // opens with the focus on its first setting.
  menuButton_ = new QToolButton(this);
  menuButton_->setObjectName(QStringLiteral("menu"));
  menuButton_->setText(QStringLiteral("Menu"));
  menuButton_->setAccessibleName(QStringLiteral("Menu"));
  menuButton_->setToolTip(QStringLiteral("Read latest issue, Sync now\u2026, Deliveries\u2026, Quit Quillo"));
  menuButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  menuButton_->setFocusPolicy(Qt::StrongFocus);
  menuButton_->setProperty("role", "menuButton");
  auto* menu = new QMenu(menuButton_);
  menu->setObjectName(QStringLiteral("windowMenu"));
  menuButton_->setMenu(menu);
  connect(menu, &QMenu::aboutToShow, this, &SettingsView::rebuildMenu);
  menuButton_->hide();
  header_->addWidget(menuButton_, 0, Qt::AlignTop);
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
  header_ = header;
  root->addLayout(header);
  // Without a tray, the menu's actions in a row of their own under the header: three buttons
  // beside the wordmark do not fit the window's width.
  traylessBar_ = new QWidget(this);
  traylessBar_->setObjectName(QStringLiteral("traylessActions"));
  auto* actions = new QHBoxLayout(traylessBar_);
  traylessLayout_ = actions;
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
  // An unavailable button says why instead of acting.
  const auto act = [this](QPushButton* button, std::function<void()> TraylessActions::*action) {
    connect(button, &QPushButton::clicked, this, [this, button, action] {
      if (button->property("unavailable").toBool()) announce(button, button->accessibleDescription());
      else if (trayless_.*action) (trayless_.*action)();
    });
  };
  act(printAgain_, &TraylessActions::printAgain);
  act(readLatest_, &TraylessActions::readLatest);
  act(syncNow_, &TraylessActions::syncNow);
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
  // A Tab stop of its own: screen readers read the card before its answers.
  heldText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  heldText_->setFocusPolicy(Qt::StrongFocus);
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  heldText_->setSizePolicy(policy);
  row->layout()->addWidget(heldText_, 1);
  // The link on a row of its own: with the two answers beside it the card would be wider than a
  // narrow window.
  Row* queueRow = card->addRow();
  heldQueue_ = linkButton(QStringLiteral("Open the print queue \u2197"), QStringLiteral("heldQueue"), queueRow);
  queueRow->layout()->addWidget(heldQueue_);
  queueRow->layout()->addStretch();
  heldQueueRow_ = queueRow;
  Row* actions = card->addRow();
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
  // Wrapped in a narrow window, so that its buttons stay in it.
  QLabel* savedLabel = rowLabel(QStringLiteral("Delivery key saved in your keyring"), row);
  savedLabel->setWordWrap(true);
  QSizePolicy savedPolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  savedPolicy.setHeightForWidth(true);
  savedLabel->setSizePolicy(savedPolicy);
  row->layout()->addWidget(savedLabel, 1);
  unlock_ = borderedButton(QStringLiteral("Unlock\u2026"), QStringLiteral("unlock"), row);
  replace_ = borderedButton(QStringLiteral("Replace"), QStringLiteral("replace"), row);
  replace_->setAccessibleName(QStringLiteral("Replace delivery key"));
  replace_->setToolTip(QStringLiteral("Replace the saved delivery key"));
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
  connect(key_, &QLineEdit::textEdited, this, [this](const QString& text) { edit(&SettingsModel::key, text); });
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
    connect(segments_[i], &QAbstractButton::clicked, this, [this, value] { edit(&SettingsModel::destination, value); });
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
          [this](int index) { edit(&SettingsModel::printer, printer_->itemData(index).toString()); });
  connect(pages_, &QComboBox::activated, this,
          [this](int index) { edit(&SettingsModel::maxPages, pages_->itemData(index).toInt()); });
}

namespace {

// A row of `card`: its title, then a segmented control with one radio button per value of
// Choice (named by its title), which sets `field` of the model when chosen.
template <class Choice, std::size_t N>
void choiceRow(Card* card, QObject* context, const QString& name, const QString& title, const QString& buttonName,
               QAbstractButton* (&buttons)[N], std::function<void(Choice)> choose) {
  static_assert(N == Choice::allCases().size());
  Row* row = card->addRow();
  QStringList titles;
  for (const Choice value : Choice::allCases()) titles.append(QString::fromUtf8(value.title()));
  auto* track = segmentedControl(row, name, title, titles, buttonName, buttons);
  track->setMinimumWidth(220);
  for (std::size_t i = 0; i < N; ++i) {
    const Choice value = Choice::allCases()[i];
    QObject::connect(buttons[i], &QAbstractButton::clicked, context, [choose, value] { choose(value); });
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
  choiceRow<DisplayPhotos>(card, this, QStringLiteral("photos"), QStringLiteral("Photos"), QStringLiteral("photosSegment"),
                           photos_, [this](DisplayPhotos value) { edit(&SettingsModel::photos, value); });
  choiceRow<DisplayLayout>(card, this, QStringLiteral("layout"), QStringLiteral("Page"), QStringLiteral("layoutSegment"),
                           layout_, [this](DisplayLayout value) { edit(&SettingsModel::layout, value); });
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
      edit(&SettingsModel::display, *model);
  });
  connect(webhook_, &QLineEdit::textEdited, this, [this](const QString& text) { edit(&SettingsModel::webhook, text); });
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
  connect(automatic_, &QAbstractButton::toggled, this, [this](bool on) { edit(&SettingsModel::automatic, on); });
  connect(launchAtLogin_, &QAbstractButton::toggled, this,
          [this](bool on) { edit(&SettingsModel::launchAtLogin, on); });
  connect(notifyOnDelivery_, &QAbstractButton::toggled, this,
          [this](bool on) { edit(&SettingsModel::notifyOnDelivery, on); });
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
  connect(origin_, &QLineEdit::textEdited, this, [this](const QString& text) { edit(&SettingsModel::origin, text); });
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
  connect(save_, &QPushButton::clicked, this, [this] { saveNow(); });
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
      "QPushButton[role=\"bordered\"][unavailable=\"true\"] { background: transparent; color: %2; border: 1px dashed %7; }"
      "QPushButton[role=\"bordered\"][unavailable=\"true\"]:focus { border: 2px dashed %12; padding: 3px 11px; }"
      "QToolButton#menu { border: 2px solid transparent; border-radius: 5px; background: transparent; color: %1;"
      " padding: 2px 6px; }"
      "QToolButton#menu:hover { background: %13; }"
      "QToolButton#menu:focus { border-color: %12; }"
      "QToolButton#menu::menu-indicator { image: none; width: 0; }"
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
      "QLabel#heldText { border: 2px solid transparent; border-radius: 4px; }"
      "QLabel#heldText:focus { border-color: %12; }"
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
  // this font and scale, plus the vertical scroll bar. Height is free: the form scrolls. A tile
  // of a third of a small screen (364 pixels) holds it at the usual font.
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
  // The menu's own buttons stack when the window is narrow.
  traylessLayout_->setDirection(QBoxLayout::TopToBottom);
  if (QLayout* root = layout()) {
    root->invalidate();
    width = std::max(width, root->totalMinimumSize().width());
  }
  width = std::max(width, 300);
  int height = std::max(360, fontMetrics().lineSpacing() * 18);
  // Never taller than the screen holds: the form scrolls instead. (The width the controls need
  // is kept: the form never scrolls sideways.)
  if (room_.isValid()) height = std::min(height, room_.height());
  setMinimumSize(width, height);
  if (this->width() < width || this->height() < height) resize(std::max(this->width(), width), std::max(this->height(), height));
  arrangeActions(this->width());
}

void SettingsView::arrangeActions(int windowWidth) {
  // In a row when they fit, else one above the other.
  const QMargins margins = traylessLayout_->contentsMargins();
  int needed = margins.left() + margins.right();
  int shown = 0;
  for (QPushButton* button : {readLatest_, syncNow_, printAgain_}) {
    if (!button->isVisibleTo(this)) continue;
    needed += button->sizeHint().width() + (shown++ ? traylessLayout_->spacing() : 0);
  }
  const auto direction = windowWidth >= needed ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
  if (traylessLayout_->direction() != direction) traylessLayout_->setDirection(direction);
}

void SettingsView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrangeActions(width());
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
  const bool own = trayless_.trayless;
  readLatest_->setVisible(own && trayless_.readLatest);
  syncNow_->setVisible(own && trayless_.syncNow);
  printAgain_->setVisible(own && trayless_.printAgain);
  traylessBar_->setVisible(own && (trayless_.readLatest || trayless_.syncNow || trayless_.printAgain));
  quit_->setVisible(own && trayless_.quit);
  menuButton_->setVisible(trayless_.readLatest || trayless_.syncNow || trayless_.printAgain || trayless_.quit);
  sync();
}

void SettingsView::rebuildMenu() {
  QMenu* menu = menuButton_->menu();
  menu->clear();
  const auto add = [&](const QString& title, const std::function<void()>& run, const std::function<bool()>& can) {
    if (!run) return;
    QAction* action = menu->addAction(title);
    action->setEnabled(!can || can());
    // After the menu has closed: a dialog or a window may open.
    connect(action, &QAction::triggered, this, [this, run] { QTimer::singleShot(0, this, run); });
  };
  add(QStringLiteral("Read latest issue"), trayless_.readLatest, trayless_.canReadLatest);
  add(QStringLiteral("Sync now\u2026"), trayless_.syncNow, trayless_.canSyncNow);
  add(QStringLiteral("Print again\u2026"), trayless_.printAgain, trayless_.canPrintAgain);
  add(QStringLiteral("Deliveries\u2026"), [this] { m_.showDeliveries(); }, {});
  menu->addSeparator();
  add(QStringLiteral("Open Quillo"), trayless_.openSite, {});
  menu->addSeparator();
  add(QStringLiteral("Quit Quillo"), trayless_.quit, {});
}

bool SettingsView::unsavedChanges() const {
  return std::ranges::any_of(edited_, [](const auto& field) { return field.second(); });
}

bool SettingsView::saveNow() {
  // A save that stores the settings says so ("Saved · …"); a refused one says why instead.
  bool saved = false;
  const QMetaObject::Connection heard = connect(&m_, &SettingsModel::changed, this, [this, &saved] {
    if (m_.status.startsWith(QStringLiteral("Saved \u00b7 "))) saved = true;
  });
  m_.save();
  disconnect(heard);
  if (saved) edited_.clear();
  return saved;
}

void SettingsView::discardChanges() {
  edited_.clear();
  m_.set(&SettingsModel::key, QString());
  m_.set(&SettingsModel::webhook, QString());
  m_.set(&SettingsModel::replacingKey, false);
}

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window that opens shows the stored settings: nothing typed before is pending.
  if (!event->spontaneous()) edited_.clear();
  // What the window says is heard once as it opens, when a screen reader has had a moment to
  // find the window: what changes meanwhile is said then.
  connection_->setReady(false);
  status_->setReady(false);
  QTimer::singleShot(500, this, [this] {
    if (!isVisible()) return;
    connection_->setReady(true);
    status_->setReady(true);
    connection_->announceNow();
    status_->announceNow();
  });
}

void SettingsView::closeEvent(QCloseEvent* event) {
  if (unsavedChanges()) {
    QMessageBox ask(QMessageBox::Question, QStringLiteral("Quillo"), QStringLiteral("Save changes?"),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
    ask.setObjectName(QStringLiteral("saveChanges"));
    ask.setInformativeText(QStringLiteral("Your changes in Quillo's settings are not saved yet."));
    // The desktop's theme may word them otherwise ("Close without Saving"): these words, always.
    ask.button(QMessageBox::Save)->setText(QStringLiteral("Save"));
    ask.button(QMessageBox::Discard)->setText(QStringLiteral("Discard"));
    ask.button(QMessageBox::Cancel)->setText(QStringLiteral("Cancel"));
    ask.setDefaultButton(QMessageBox::Save);
    ask.setEscapeButton(QMessageBox::Cancel);
    const int answer = ask.exec();
    if (answer == QMessageBox::Cancel || (answer == QMessageBox::Save && !saveNow())) {
      event->ignore();
      return;
    }
    if (answer == QMessageBox::Discard) discardChanges();
  }
  if (trayless_.trayless && trayless_.quit && !toldHowToReturn_) {
    // Without a tray nothing on screen leads back: say once how to come back.
    toldHowToReturn_ = true;
    // A note of its own that stays after the window has gone; closing goes on meanwhile.
    auto* told = new QMessageBox(QMessageBox::Information, QStringLiteral("Quillo"),
                                 QStringLiteral("Quillo keeps delivering in the background"), QMessageBox::Ok);
    told->setObjectName(QStringLiteral("howToReturn"));
    told->setAttribute(Qt::WA_DeleteOnClose);
    told->setModal(false);
    told->setInformativeText(
        QStringLiteral("To open this window again, launch Quillo again. To stop Quillo, use Quit Quillo."));
    told->show();
  }
  event->accept();
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride &&
      type != QEvent::WindowDeactivate)
    return QWidget::eventFilter(watched, event);
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || widget->window() != this) return QWidget::eventFilter(watched, event);
  if (type == QEvent::WindowDeactivate) {
    returnHeld_ = false;  // its release goes elsewhere
    return QWidget::eventFilter(watched, event);
  }
  auto* key = static_cast<QKeyEvent*>(event);
  const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
  const bool isReturn = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
  // Released wherever the focus went meanwhile (a press may have moved it).
  if (isReturn && type == QEvent::KeyRelease && !key->isAutoRepeat()) returnHeld_ = false;
  // A press goes to the focused control first, then, ignored, on to its parents: it is judged
  // once, at the first.
  QWidget* first = focusWidget() ? focusWidget() : this;
  if (widget != first) return QWidget::eventFilter(watched, event);
  if (isReturn && type == QEvent::KeyPress) {
    // The first press acts; its repeats until the release do nothing, whether flagged as repeats
    // or not (those come in quick succession; a press long after a lost release is a press).
    const bool quick = key->timestamp() - returnAt_ < 500;
    returnAt_ = key->timestamp();
    if (key->isAutoRepeat() || (returnHeld_ && quick)) return true;
    returnHeld_ = true;
  } else if (type == QEvent::KeyPress && modifiers == Qt::ControlModifier && key->key() == Qt::Key_W) {
    // Whatever control has the focus (a list keeps its keys to itself).
    close();
    return true;
  }
  return QWidget::eventFilter(watched, event);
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
  // A button that cannot act now stays where it is, with the focus it may have: it looks
  // unavailable and says why when pressed (a disabled one would hand the focus on).
  const auto offer = [](QPushButton* button, const std::function<bool()>& can, const QString& why) {
    const bool unavailable = can && !can();
    if (button->property("unavailable").toBool() == unavailable) return;
    button->setProperty("unavailable", unavailable);
    button->setAccessibleDescription(unavailable ? why : QString());
    // No Tab stop while it cannot act; one that has the focus keeps it.
    button->setFocusPolicy(unavailable ? Qt::ClickFocus : Qt::StrongFocus);
    button->style()->unpolish(button);
    button->style()->polish(button);
  };
  offer(readLatest_, trayless_.canReadLatest, QStringLiteral("Not available yet: no issue has been downloaded"));
  offer(syncNow_, trayless_.canSyncNow,
        QStringLiteral("Not available now: a check is running, or your delivery key is not unlocked"));
  offer(printAgain_, trayless_.canPrintAgain, QStringLiteral("Not available yet: no issue has been printed"));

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
  setIfDifferent(heldQueueRow_, m_.holdKind == 1 && !m_.holdPrintNowOffered);
  setIfDifferent(printNow_, m_.holdKind == 1 && m_.holdPrintNowOffered);
  if (heldText_->text() != m_.holdText) heldText_->setText(m_.holdText);
  if (arrived_->text() != m_.holdArrived) arrived_->setText(m_.holdArrived);
  if (resume_->text() != m_.holdNotArrived) resume_->setText(m_.holdNotArrived);
  // Each answer says what it does; the card's text (read first) says what is asked.
  const bool print = m_.holdKind == 1;
  const QString arrivedSays =
      m_.holdKind == 0 ? QString()
      : print ? QStringLiteral("The issue came out of the printer: Quillo records it as printed and never prints it again")
              : QStringLiteral("The TRMNL screen shows the front page: Quillo records it as delivered to the display");
  const QString resumeSays =
      m_.holdKind == 0 ? QString()
      : print ? QStringLiteral("Nothing came out: printing resumes, and Quillo prints the issue once right away")
              : QStringLiteral("The screen does not show it: Quillo uploads the front page again right away");
  const QString printNowSays = QStringLiteral("The printer takes jobs again: Quillo prints the refused issue once right away");
  if (arrived_->accessibleDescription() != arrivedSays) arrived_->setAccessibleDescription(arrivedSays);
  if (printNow_->accessibleDescription() != printNowSays) printNow_->setAccessibleDescription(printNowSays);
  if (resume_->accessibleDescription() != resumeSays) resume_->setAccessibleDescription(resumeSays);
  if (key_->text() != m_.key) static_cast<SecretField*>(key_)->setSecret(m_.key);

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
  if (webhook_->text() != m_.webhook) static_cast<SecretField*>(webhook_)->setSecret(m_.webhook);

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
