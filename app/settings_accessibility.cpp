#include "settings_accessibility.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QWidget>

#include "settings_widgets.hpp"

namespace quillo::settings_view {
namespace {

// A push button named by its text (the eye's text follows what pressing it does: "Show key",
// "Hide key"); Advanced is also expanded or collapsed.
class ButtonAccessible : public QAccessibleWidget {
 public:
  explicit ButtonAccessible(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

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
    if (t == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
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
  if (auto* track = dynamic_cast<SegmentTrack*>(object)) return new QAccessibleWidget(track, QAccessible::Grouping);
  if (auto* disclosure = dynamic_cast<Disclosure*>(object)) return new ButtonAccessible(disclosure);
  if (auto* button = dynamic_cast<PressButton*>(object)) return new ButtonAccessible(button);
  if (auto* line = dynamic_cast<StatusLine*>(object)) return new StatusAccessible(line);
  return nullptr;
}

}  // namespace

void installAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(&factory);
    return true;
  }();
  (void)installed;
}

void announceStatus(QWidget* line) {
  // QLabel::setText has sent the name change already.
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
}

}  // namespace quillo::settings_view
