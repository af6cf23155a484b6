#include "settings_accessibility.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QWidget>

#include "settings_widgets.hpp"

namespace quillo::settings_view {
namespace {

// A push button named by its text; Advanced is also expanded or collapsed, and a button that
// stays down (an eye) is a toggle button, pressed while down.
class ButtonAccessible : public QAccessibleWidget {
 public:
  // An eye is a check box: Qt has no toggle button role, and screen readers say "checked" and
  // "not checked" as it changes.
  explicit ButtonAccessible(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

  QAccessible::Role role() const override {
    return button()->isCheckable() && !dynamic_cast<Disclosure*>(button()) ? QAccessible::CheckBox : QAccessible::Button;
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return button()->text();
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (dynamic_cast<Disclosure*>(button())) {
      s.expandable = true;
      s.expanded = button()->isChecked();
      s.collapsed = !button()->isChecked();
      // Its check state follows, so that the change Qt sends for it says the truth.
      s.checkable = true;
      s.checked = button()->isChecked();
    } else if (button()->isCheckable()) {
      s.checkable = true;
      s.checked = button()->isChecked();
    }
    return s;
  }

  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }

  void doAction(const QString& name) override {
    if (name == pressAction()) button()->click();
    else QAccessibleWidget::doAction(name);
  }

 private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// A status line: a notification whose name is its text.
class StatusAccessible : public QAccessibleWidget {
 public:
  explicit StatusAccessible(StatusLine* line) : QAccessibleWidget(line, QAccessible::Notification) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return static_cast<StatusLine*>(widget())->accessibleText();
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = true;
    s.selectableText = true;
    return s;
  }
};

QAccessibleInterface* factory(const QString& key, QObject* object) {
  // Asked once per class of the object's ancestry, most derived first: answer the first time.
  if (!object || !object->isWidgetType() || key != QLatin1String(object->metaObject()->className())) return nullptr;
  // The application's own windows are frames (a plain widget would be a filler).
  if (key == QLatin1String("quillo::SettingsView") || key == QLatin1String("quillo::DeliveriesWindow"))
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
  if (auto* track = dynamic_cast<SegmentTrack*>(object)) return new QAccessibleWidget(track, QAccessible::Grouping);
  if (auto* disclosure = dynamic_cast<Disclosure*>(object)) return new ButtonAccessible(disclosure);
  if (auto* button = dynamic_cast<PressButton*>(object)) return new ButtonAccessible(button);
  if (auto* line = dynamic_cast<StatusLine*>(object)) return new StatusAccessible(line);
  return nullptr;
}

// The quiet secrets' update handler, and the one it replaced.
int quietDepth = 0;
QAccessible::UpdateHandler previousHandler = nullptr;
void quietUpdate(QAccessibleEvent* event);

void deliver(QAccessibleEvent* event) {
  if (previousHandler) {
    previousHandler(event);
    return;
  }
  // To the platform's bridge, past this handler.
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(&quietUpdate);
}

QString masked(const QLineEdit* edit, qsizetype characters) {
  const QChar mask(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit));
  return QString(characters, mask);
}

void quietUpdate(QAccessibleEvent* event) {
  auto* edit = qobject_cast<QLineEdit*>(event->object());
  if (!edit || edit->echoMode() == QLineEdit::Normal) {
    deliver(event);
    return;
  }
  switch (event->type()) {
    case QAccessible::TextInserted: {
      const auto* inserted = static_cast<QAccessibleTextInsertEvent*>(event);
      QAccessibleTextInsertEvent quiet(edit, inserted->changePosition(), masked(edit, inserted->textInserted().size()));
      quiet.setCursorPosition(inserted->cursorPosition());
      deliver(&quiet);
      return;
    }
    case QAccessible::TextRemoved: {
      const auto* removed = static_cast<QAccessibleTextRemoveEvent*>(event);
      QAccessibleTextRemoveEvent quiet(edit, removed->changePosition(), masked(edit, removed->textRemoved().size()));
      quiet.setCursorPosition(removed->cursorPosition());
      deliver(&quiet);
      return;
    }
    case QAccessible::TextUpdated: {
      const auto* updated = static_cast<QAccessibleTextUpdateEvent*>(event);
      QAccessibleTextUpdateEvent quiet(edit, updated->changePosition(), masked(edit, updated->textRemoved().size()),
                                       masked(edit, updated->textInserted().size()));
      quiet.setCursorPosition(updated->cursorPosition());
      deliver(&quiet);
      return;
    }
    case QAccessible::NameChanged:
    case QAccessible::DescriptionChanged:
    case QAccessible::ValueChanged:
      // Whatever it says now, it is asked through the interface, which hides the text.
    default:
      deliver(event);
      return;
  }
}

// The announcer of a window: a notification without size that speaks what it is given.
class Announcer final : public StatusLine {
 public:
  using StatusLine::StatusLine;
};

}  // namespace

QuietSecrets::QuietSecrets() {
  if (quietDepth++ == 0) previousHandler = QAccessible::installUpdateHandler(&quietUpdate);
}

QuietSecrets::~QuietSecrets() {
  if (--quietDepth == 0) QAccessible::installUpdateHandler(previousHandler);
}

namespace {

Announcer* announcerOf(QWidget* window) {
  auto* announcer = window->findChild<Announcer*>(QStringLiteral("announcer"), Qt::FindDirectChildrenOnly);
  if (!announcer) {
    announcer = new Announcer(window);
    announcer->setObjectName(QStringLiteral("announcer"));
    announcer->setGeometry(0, 0, 0, 0);
    announcer->show();
  }
  return announcer;
}

}  // namespace

void prepareAnnouncer(QWidget* window) { announcerOf(window); }

void announce(QWidget* near, const QString& text) {
  QWidget* window = near ? near->window() : nullptr;
  if (!window || text.isEmpty()) return;
  announcerOf(window)->say(text);
}

void installAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(&factory);
    return true;
  }();
  (void)installed;
}

void announceStatus(QWidget* line) {
  // The name change has been sent already.
  if (!line->isVisible() || static_cast<QLabel*>(line)->text().isEmpty()) return;
  QAccessibleEvent shown(line, QAccessible::ObjectShow);
  QAccessible::updateAccessibility(&shown);
}

void announceExpanded(QWidget* button) {
  QAccessible::State changed;
  changed.expanded = true;
  changed.collapsed = true;
  QAccessibleStateChangeEvent event(button, changed);
  QAccessible::updateAccessibility(&event);
  // Qt 6.4's AT-SPI bridge passes no expanded or collapsed change on: it is said as well.
  const auto* disclosure = static_cast<QAbstractButton*>(button);
  announce(button, disclosure->text() + (disclosure->isChecked() ? QStringLiteral(", expanded")
                                                                   : QStringLiteral(", collapsed")));
}

}  // namespace quillo::settings_view
