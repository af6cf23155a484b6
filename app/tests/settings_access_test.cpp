// The settings window for keyboard and screen-reader users, offscreen: what Qt's accessibility
// interfaces say about every control (role, name, label, states) and about a status change, and
// what the keys do (Return follows the focus and saves only from a field or the window; Escape
// and Ctrl+W close; the focus never falls to a stranger). Saving goes to the real keyring.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <functional>

#include "app/tests/app_test_support.hpp"
#include "app/tests/empty_keyring.hpp"
#include "launch.hpp"
#include "login_item.hpp"
#include "settings_view.hpp"
#include "vault.hpp"

namespace quillo {
namespace {

using test::keyring;

// Sends a key press and its release to `target` as the window system would: an ignored press
// goes on to the parents, shortcuts come first.
void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  const QString text = key == Qt::Key_Return ? QStringLiteral("\r") : key == Qt::Key_Space ? QStringLiteral(" ") : QString();
  QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
  QApplication::sendEvent(target, &down);
  QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
  QApplication::sendEvent(target, &up);
  test::process_events();
}

class SettingsAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::empty_keyring();
    LoginItem::disable();
    test::qt_app();
    desktop = std::make_shared<test::RecordingDesktop>();
    delegate = test::make_delegate(dir / "QuilloBar.ini", desktop, QString::fromStdString(dir.path()));
    delegate->secrets = keyringSecretStore();
  }

  void TearDown() override {
    if (delegate) test::wait_for_run(*delegate);
  }

  // The window with a saved key being replaced, a printer chosen and a new key typed: a save now
  // would store the typed key in the keyring.
  QWidget* openReplacing() {
    QSettings(QString::fromStdString(dir / "QuilloBar.ini"), QSettings::IniFormat).setValue("authorizedBuild", "x");
    delegate->unlockedToken = QStringLiteral("saved-key");
    delegate->showSettings();
    // The list read from CUPS first, then the one this window is about.
    EXPECT_TRUE(test::wait_for_printers(*delegate));
    SettingsModel& f = delegate->form;
    f.set(&SettingsModel::destination, DeliveryDestination::printer);
    f.set(&SettingsModel::printers, QStringList{QStringLiteral("Office_Laser")});
    f.set(&SettingsModel::printer, QStringLiteral("Office_Laser"));
    find<QPushButton>("replace")->click();
    f.set(&SettingsModel::key, QStringLiteral("typed-key-1"));
    test::process_events();
    return delegate->settings.get();
  }

  bool saved() const { return keyring().item_count("print-token") > 0; }

  template <class T>
  T* find(const char* name) const {
    return delegate->settings->findChild<T*>(QString::fromLatin1(name));
  }

  test::TempDir dir;
  std::shared_ptr<test::RecordingDesktop> desktop;
  std::unique_ptr<AppDelegate> delegate;
};

QString labelOf(QAccessibleInterface* iface) {
  QStringList labels;
  for (const auto& relation : iface->relations(QAccessible::Label)) labels << relation.first->text(QAccessible::Name);
  return labels.join(QLatin1Char('|'));
}

TEST_F(SettingsAccessTest, EveryControlHasItsRoleNameLabelAndStates) {
  QWidget* window = openReplacing();
  delegate->form.set(&SettingsModel::destination, DeliveryDestination::both);
  delegate->form.set(&SettingsModel::notifyOnDelivery, true);
  find<QToolButton>("advanced")->click();
  test::process_events();

  const auto segment = [&](const char* track, int index) -> QWidget* {
    return find<QWidget>(track)->findChildren<QAbstractButton*>().value(index);
  };
  enum Check { none, checked, unchecked, expanded, password };
  const struct Row {
    QWidget* widget;
    QAccessible::Role role;
    QString name;
    QString label;  // the row label that names it (labelled-by)
    Check check;
  } rows[] = {
      // On Linux Qt names a list by its choice; the row label names it through labelled-by.
      {find<QPushButton>("cancelReplace"), QAccessible::Button, "Cancel", "", none},
      {find<QLineEdit>("key"), QAccessible::EditableText, "Delivery key", "Delivery key", password},
      {find<QToolButton>("showKeyButton"), QAccessible::CheckBox, "Show key", "", unchecked},
      {find<QPushButton>("newsroom"), QAccessible::Button, "Get a key in your newsroom \u2197", "", none},
      {find<QWidget>("destination"), QAccessible::Grouping, "Deliver to", "Deliver to", none},
      {segment("destination", 0), QAccessible::RadioButton, "Printer", "", unchecked},
      {segment("destination", 2), QAccessible::RadioButton, "Both", "", checked},
      {find<QComboBox>("printer"), QAccessible::ComboBox, "Office_Laser", "Printer", none},
      {find<QComboBox>("pages"), QAccessible::ComboBox, "Up to 3 pages", "Pages", none},
      {find<QComboBox>("display"), QAccessible::ComboBox, "TRMNL OG \u00b7 800 \u00d7 480", "Display", none},
      {find<QWidget>("photos"), QAccessible::Grouping, "Photos", "Photos", none},
      {segment("photos", 0), QAccessible::RadioButton, "Sharp", "", unchecked},
      {segment("photos", 1), QAccessible::RadioButton, "Halftone", "", checked},
      {find<QWidget>("layout"), QAccessible::Grouping, "Page", "Page", none},
      {segment("layout", 0), QAccessible::RadioButton, "Whole page", "", checked},
      {segment("layout", 1), QAccessible::RadioButton, "Top, full width", "", unchecked},
      {find<QLineEdit>("webhook"), QAccessible::EditableText, "Webhook", "Webhook", password},
      {find<QToolButton>("showWebhookButton"), QAccessible::CheckBox, "Show address", "", unchecked},
      {find<QPushButton>("displayGuide"), QAccessible::Button, "How to connect TRMNL \u2197", "", none},
      {find<QPushButton>("previewImage"), QAccessible::Button, "Preview image", "", none},
      {find<QWidget>("automatic"), QAccessible::CheckBox, "Deliver new issues automatically",
       "Deliver new issues automatically", unchecked},
      {find<QWidget>("launchAtLogin"), QAccessible::CheckBox, "Open at login", "Open at login", unchecked},
      {find<QWidget>("notifyOnDelivery"), QAccessible::CheckBox, "Notify on delivery", "Notify on delivery", checked},
      {find<QToolButton>("advanced"), QAccessible::Button, "Advanced", "", expanded},
      {find<QLineEdit>("origin"), QAccessible::EditableText, "Service", "Service", none},
      {find<QPushButton>("openQueue"), QAccessible::Button, "Open printer queue", "", none},
      {find<QPushButton>("showDeliveries"), QAccessible::Button, "Deliveries\u2026", "", none},
      {find<QLabel>("connection"), QAccessible::Notification, find<QLabel>("connection")->text(), "", none},
      {find<QLabel>("status"), QAccessible::Notification, delegate->form.status, "", none},
      {find<QPushButton>("save"), QAccessible::Button, "Save", "", none},
  };
  for (const Row& row : rows) {
    ASSERT_NE(row.widget, nullptr) << row.name.toStdString();
    SCOPED_TRACE(row.name.toStdString());
    EXPECT_TRUE(row.widget->isVisibleTo(window));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(row.widget);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), row.role);
    EXPECT_EQ(iface->text(QAccessible::Name), row.name);
    EXPECT_EQ(labelOf(iface), row.label);
    const QAccessible::State state = iface->state();
    switch (row.check) {
      case none: break;
      case checked: EXPECT_TRUE(state.checkable && state.checked); break;
      case unchecked: EXPECT_TRUE(state.checkable && !state.checked); break;
      case expanded: EXPECT_TRUE(state.expandable && state.expanded && !state.collapsed); break;
      case password: EXPECT_TRUE(state.passwordEdit); break;
    }
    if (row.role != QAccessible::Grouping && row.role != QAccessible::Notification) {
      EXPECT_TRUE(state.focusable);
      EXPECT_TRUE((row.widget->focusPolicy() & Qt::TabFocus) || row.role == QAccessible::RadioButton);
    }
  }
  // One Tab stop for each group of radio buttons: the chosen one.
  EXPECT_EQ(segment("destination", 2)->focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(segment("destination", 0)->focusPolicy(), Qt::ClickFocus);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(find<QPushButton>("save"))->state().defaultButton);

  // Advanced closes: collapsed. Space on the eye shows the key: the check box "Show key" is
  // checked (its tool tip now offers "Hide key").
  find<QToolButton>("advanced")->click();
  const QAccessible::State closed = QAccessible::queryAccessibleInterface(find<QToolButton>("advanced"))->state();
  EXPECT_TRUE(closed.expandable && closed.collapsed && !closed.expanded);
  press(find<QToolButton>("showKeyButton"), Qt::Key_Space);
  QAccessibleInterface* eye = QAccessible::queryAccessibleInterface(find<QToolButton>("showKeyButton"));
  EXPECT_EQ(eye->text(QAccessible::Name), QStringLiteral("Show key"));
  EXPECT_TRUE(eye->state().checkable && eye->state().checked);
  EXPECT_EQ(find<QToolButton>("showKeyButton")->toolTip(), QStringLiteral("Hide key"));
  EXPECT_EQ(find<QLineEdit>("key")->echoMode(), QLineEdit::Normal);
  EXPECT_FALSE(saved()) << "Space on the eye does not save";
}

TEST_F(SettingsAccessTest, ARefusedFieldTakesTheFocusAndTheMessageAsItsDescription) {
  delegate->showSettings();
  find<QToolButton>("advanced")->click();
  SettingsModel& f = delegate->form;
  f.set(&SettingsModel::destination, DeliveryDestination::display);
  f.set(&SettingsModel::origin, QStringLiteral("https://quillo.news"));
  f.set(&SettingsModel::key, QStringLiteral("typed-key-1"));
  find<QPushButton>("save")->setFocus();
  find<QPushButton>("save")->click();  // no webhook: refused

  const QString message = QStringLiteral("Paste a valid HTTPS TRMNL image webhook");
  auto* webhook = find<QLineEdit>("webhook");
  EXPECT_EQ(delegate->settings->focusWidget(), webhook);
  EXPECT_TRUE(webhook->property("invalid").toBool());
  QAccessibleInterface* field = QAccessible::queryAccessibleInterface(webhook);
  EXPECT_EQ(field->text(QAccessible::Description), message);
  QAccessibleInterface* status = QAccessible::queryAccessibleInterface(find<QLabel>("status"));
  EXPECT_EQ(status->role(), QAccessible::Notification);
  EXPECT_EQ(status->text(QAccessible::Name), message);
  // (The events a change sends reach only a running accessibility bridge: the screen-reader
  // test hears them on the AT-SPI bus.)

  // Fixed: the mark and the description go.
  emit webhook->textEdited(QStringLiteral("https://trmnl.com/api/custom_plugins/abc-123"));
  EXPECT_FALSE(webhook->property("invalid").toBool());
  EXPECT_NE(field->text(QAccessible::Description), message);

  // A refused service address opens Advanced to give its field the focus.
  find<QToolButton>("advanced")->click();
  f.set(&SettingsModel::origin, QStringLiteral("https://quillo.news/api"));
  find<QPushButton>("save")->click();
  EXPECT_TRUE(find<QToolButton>("advanced")->isChecked());
  EXPECT_EQ(delegate->settings->focusWidget(), find<QLineEdit>("origin"));

  EXPECT_FALSE(saved());
}

TEST_F(SettingsAccessTest, ReturnFollowsTheFocusAndSavesOnlyFromAFieldOrTheWindow) {
  QWidget* window = openReplacing();
  auto* cancel = find<QPushButton>("cancelReplace");
  auto* replace = find<QPushButton>("replace");
  auto* key = find<QLineEdit>("key");

  // The field gets the focus when Replace opens it; Return on Cancel cancels and hands the focus
  // back to Replace; Return on Replace opens the field again.
  EXPECT_EQ(window->focusWidget(), key);
  cancel->setFocus();
  press(cancel, Qt::Key_Return);
  EXPECT_FALSE(delegate->form.replacingKey);
  EXPECT_EQ(window->focusWidget(), replace);
  press(replace, Qt::Key_Return);
  EXPECT_TRUE(delegate->form.replacingKey);
  EXPECT_EQ(window->focusWidget(), key);
  EXPECT_FALSE(saved());

  delegate->form.set(&SettingsModel::key, QStringLiteral("typed-key-2"));
  // A link, Advanced, an eye and the open Pages list take Return themselves.
  auto* newsroom = find<QPushButton>("newsroom");
  newsroom->setFocus();
  press(newsroom, Qt::Key_Return);
  EXPECT_EQ(desktop->opened.size(), 1u);
  auto* advanced = find<QToolButton>("advanced");
  advanced->setFocus();
  press(advanced, Qt::Key_Return);
  EXPECT_TRUE(advanced->isChecked());
  auto* eye = find<QToolButton>("showKeyButton");
  eye->setFocus();
  press(eye, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
  auto* pages = find<QComboBox>("pages");
  pages->setFocus();
  pages->showPopup();
  test::process_events();
  ASSERT_TRUE(pages->view()->isVisible());
  pages->view()->setCurrentIndex(pages->model()->index(3, 0));
  press(pages->view(), Qt::Key_Return);
  EXPECT_FALSE(pages->view()->isVisible()) << "Return picks and closes the list";
  EXPECT_EQ(delegate->form.maxPages, 4);
  EXPECT_FALSE(saved()) << "no Return so far saved";
  EXPECT_TRUE(delegate->form.replacingKey);

  // The arrow keys move the destination; Return on a radio button saves, as from the window.
  auto segments = find<QWidget>("destination")->findChildren<QAbstractButton*>();
  segments[0]->setFocus();
  press(segments[0], Qt::Key_Right);
  EXPECT_EQ(delegate->form.destination, DeliveryDestination::display);
  EXPECT_EQ(window->focusWidget(), segments[1]);
  press(segments[1], Qt::Key_Left);
  EXPECT_EQ(delegate->form.destination, DeliveryDestination::printer);

  // Return in the key field saves: the typed key is in the keyring, and the focus goes to
  // Replace when the field hides.
  key->setFocus();
  press(key, Qt::Key_Return);
  test::wait_for_run(*delegate);
  EXPECT_TRUE(delegate->form.keySaved);
  EXPECT_NE(keyring().lookup("print-token").out.find("typed-key-2"), std::string::npos);
  EXPECT_FALSE(delegate->form.replacingKey);
  EXPECT_EQ(window->focusWidget(), replace);
}

TEST_F(SettingsAccessTest, EscapeAndCtrlWCloseTheWindowAndTheFirstTabStopIsAControl) {
  delegate->showSettings();
  QWidget* window = delegate->settings.get();
  EXPECT_EQ(window->findChild<QScrollArea*>(QStringLiteral("form"))->focusPolicy(), Qt::NoFocus);
  // The first Tab stop: the key field (no key saved yet).
  window->setFocus();
  press(window, Qt::Key_Tab);
  EXPECT_EQ(window->focusWidget(), find<QLineEdit>("key"))
      << (window->focusWidget() ? window->focusWidget()->objectName().toStdString() : std::string("none"));

  // The eye is offered in the field's context menu too.
  QStringList offered;
  QTimer::singleShot(100, [&] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      for (QAction* action : menu->actions()) offered << action->text();
      menu->close();
    }
  });
  QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, QPoint(5, 5), find<QLineEdit>("key")->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(find<QLineEdit>("key"), &menuEvent);
  EXPECT_TRUE(offered.contains(QStringLiteral("Show key"))) << offered.join(", ").toStdString();

  for (const auto& [key, modifiers] : {std::pair{Qt::Key_Escape, Qt::NoModifier}, std::pair{Qt::Key_W, Qt::ControlModifier}}) {
    delegate->showSettings();
    ASSERT_TRUE(window->isVisible());
    press(find<QLineEdit>("key"), key, modifiers);
    EXPECT_FALSE(window->isVisible()) << key;
    EXPECT_EQ(delegate->settings.get(), window) << "closed, not ended";
  }
  EXPECT_FALSE(saved());
}

// A key held down as the window system delivers it: the press, then repeats (each a release and
// a press flagged as auto-repeated, or, from some sources, presses alone), then the release.
void hold(QWidget* target, int key, int repeats, bool flagged) {
  const QString text = QStringLiteral("\r");
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &down);
  for (int i = 0; i < repeats; ++i) {
    if (flagged) {
      QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text, true);
      QApplication::sendEvent(target, &up);
    }
    QKeyEvent again(QEvent::KeyPress, key, Qt::NoModifier, text, flagged);
    QApplication::sendEvent(target, &again);
    test::process_events();
  }
  QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &up);
  test::process_events();
}

TEST_F(SettingsAccessTest, AHeldReturnSavesOnceWhereverTheFocusIs) {
  openReplacing();
  int saves = 0;
  const std::function<void()> save = delegate->form.save;
  delegate->form.save = [&] {
    ++saves;
    save();
  };
  const struct {
    const char* focus;
    int key;
    bool flagged;
  } cases[] = {
      {"key", Qt::Key_Return, true},    // a field: Return goes on to the window
      {"save", Qt::Key_Return, true},   // Save itself, the default button
      {"save", Qt::Key_Enter, false},   // repeats without the flag
      {"automatic", Qt::Key_Return, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.focus) + (c.flagged ? " flagged" : " unflagged"));
    QWidget* target = find<QWidget>(c.focus);
    ASSERT_NE(target, nullptr);
    target->setFocus();
    saves = 0;
    hold(target, c.key, 4, c.flagged);
    test::wait_for_run(*delegate);
    EXPECT_EQ(saves, 1);
    // A second press is a second save.
    press(target->isVisible() ? target : find<QWidget>("save"), c.key);
    test::wait_for_run(*delegate);
    EXPECT_EQ(saves, 2);
  }
}

// What the next modal dialog says; it is answered with `answer`.
struct Asked {
  QString text;
  QStringList buttons;
};
void answerNextDialog(Asked& asked, QMessageBox::StandardButton answer, int tries = 100) {
  QTimer::singleShot(50, [&asked, answer, tries] {
    QMessageBox* box = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets())
      if (auto* shown = qobject_cast<QMessageBox*>(window); shown && shown->isVisible() && shown->button(answer))
        box = shown;
    if (!box) {
      if (tries > 0) answerNextDialog(asked, answer, tries - 1);
      return;
    }
    asked.text = box->text();
    for (QAbstractButton* button : box->buttons()) asked.buttons << button->text().remove(QLatin1Char('&'));
    box->button(answer)->click();
  });
}

TEST_F(SettingsAccessTest, ClosingWithUnsavedChangesAsksAndWithoutATrayTellsOnceHowToComeBack) {
  overrideTrayAvailable(true);  // a tray first: closing says nothing more
  {
    QSettings stored(QString::fromStdString(dir / "QuilloBar.ini"), QSettings::IniFormat);
    stored.setValue("authorizedBuild", "x");
    stored.setValue("printer", "Office_Laser");
  }
  delegate->unlockedToken = QStringLiteral("saved-key");
  delegate->showSettings();
  ASSERT_TRUE(test::wait_for_printers(*delegate));
  delegate->form.set(&SettingsModel::printers, QStringList{QStringLiteral("Office_Laser")});
  delegate->form.set(&SettingsModel::printer, QStringLiteral("Office_Laser"));
  QWidget* window = delegate->settings.get();
  auto* pages = find<QComboBox>("pages");
  const auto choose = [&](int pagesWanted) {
    const int index = pages->findData(pagesWanted);
    pages->setCurrentIndex(index);
    emit pages->activated(index);
  };

  // Nothing changed: closing asks nothing.
  press(pages, Qt::Key_Escape);
  EXPECT_FALSE(window->isVisible());

  // Cancel keeps the window and the choice; Discard closes and the stored limit comes back.
  const struct {
    QMessageBox::StandardButton answer;
    bool open;
    int pagesAfter;
  } cases[] = {{QMessageBox::Cancel, true, 3}, {QMessageBox::Discard, false, 3}, {QMessageBox::Save, false, 4}};
  for (const auto& c : cases) {
    delegate->showSettings();
    ASSERT_TRUE(test::wait_for_printers(*delegate));
    delegate->form.set(&SettingsModel::printers, QStringList{QStringLiteral("Office_Laser")});
    delegate->form.set(&SettingsModel::printer, QStringLiteral("Office_Laser"));
    choose(4);
    Asked asked;
    answerNextDialog(asked, c.answer);
    press(pages, Qt::Key_W, Qt::ControlModifier);  // a list has the focus
    test::wait_for_run(*delegate);
    EXPECT_EQ(asked.text, QStringLiteral("Save changes?"));
    asked.buttons.sort();
    EXPECT_EQ(asked.buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Discard"), QStringLiteral("Save")}));
    EXPECT_EQ(window->isVisible(), c.open) << c.answer;
    if (c.open) {
      EXPECT_EQ(delegate->form.maxPages, 4) << "the choice is still there";
      Asked again;
      answerNextDialog(again, QMessageBox::Discard);
      window->close();
      EXPECT_EQ(again.text, QStringLiteral("Save changes?"));
    }
    delegate->showSettings();
    EXPECT_EQ(delegate->form.maxPages, c.pagesAfter) << c.answer;
    window->hide();
  }

  // Without a tray the first close says once how to come back.
  overrideTrayAvailable(false);
  delegate->trayless = true;
  delegate->offerTraylessActions();
  for (const bool told : {true, false}) {
    delegate->showSettings();
    Asked asked;
    answerNextDialog(asked, QMessageBox::Ok);
    window->close();
    test::process_events();
    EXPECT_FALSE(window->isVisible());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(told ? 3000 : 400);
    while (asked.text.isEmpty() && std::chrono::steady_clock::now() < end) test::process_events();
    EXPECT_EQ(asked.text, told ? QStringLiteral("Quillo keeps delivering in the background") : QString());
  }
  overrideTrayAvailable(std::nullopt);
}

}  // namespace
}  // namespace quillo
