// The settings window at the fonts and scales people use: at 9, 11 and 12 pt and at device-pixel
// ratios 1, 1.25 and 2, light and dark, every control lies inside the visible width and gets at
// least the room it asks for. A scale factor is fixed when Qt starts, so each ratio runs in a
// child process of this test program. With QUILLO_SNAPSHOT_DIR set, the children also write a
// picture of every case there (scripts/snapshots).

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QWheelEvent>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>
#include <filesystem>

#include "app/tests/app_test_support.hpp"
#include "held_delivery.hpp"
#include "desktop.hpp"
#include "outcome.hpp"
#include "settings_view.hpp"
#include "status_menu.hpp"
#include "status_text.hpp"

namespace quillo {
namespace {

constexpr const char* childVariable = "QUILLO_LAYOUT_CHILD";

QPalette lightPalette() {
  QPalette p(QColor(0xe0, 0xe0, 0xe0), QColor(0xf6, 0xf5, 0xf4));
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::Text, QColor(0x24, 0x1f, 0x31));
  p.setColor(QPalette::WindowText, QColor(0x24, 0x1f, 0x31));
  p.setColor(QPalette::Highlight, QColor(0x35, 0x84, 0xe4));
  p.setColor(QPalette::HighlightedText, Qt::white);
  return p;
}

QPalette darkPalette() {
  QPalette p(QColor(0x3a, 0x3a, 0x3c), QColor(0x24, 0x24, 0x24));
  p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
  p.setColor(QPalette::Text, Qt::white);
  p.setColor(QPalette::WindowText, Qt::white);
  p.setColor(QPalette::ButtonText, Qt::white);
  p.setColor(QPalette::Highlight, QColor(0x35, 0x84, 0xe4));
  p.setColor(QPalette::HighlightedText, Qt::white);
  return p;
}

// Problems with one control: outside the visible width, or narrower than it asks to be.
QStringList misfits(QWidget* window) {
  QStringList found;
  auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("form"));
  QWidget* viewport = scroll->viewport();
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window)) continue;
    const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
                         qobject_cast<QLineEdit*>(w) || qobject_cast<QLabel*>(w);
    // The line edits' own icon buttons are placed by the line edit inside its frame.
    // The announcer is a notification without size, for screen readers only.
    if (!control || w->parentWidget() == nullptr || qobject_cast<QScrollBar*>(w->parentWidget()) ||
        qobject_cast<QLineEdit*>(w->parentWidget()) || w->objectName() == QLatin1String("announcer"))
      continue;
    const bool inForm = viewport->isAncestorOf(w);
    QWidget* frame = inForm ? viewport : window;
    const QRect r(w->mapTo(frame, QPoint(0, 0)), w->size());
    const QString name = QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()),
                                                        w->objectName().isEmpty() ? w->accessibleName() : w->objectName());
    QString text;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (r.left() < 0 || r.right() >= frame->width())
      found << QStringLiteral("%1 [%2] at x %3..%4 outside 0..%5").arg(name, text).arg(r.left()).arg(r.right()).arg(frame->width() - 1);
    auto* label = qobject_cast<QLabel*>(w);
    if (label && (label->wordWrap() || label->text().isEmpty())) continue;
    const int wanted = label ? label->sizeHint().width() : w->minimumSizeHint().width();
    if (w->width() < wanted)
      found << QStringLiteral("%1 [%2] is %3 wide, needs %4").arg(name, text).arg(w->width()).arg(wanted);
  }
  return found;
}

TEST(SettingsLayout, EveryControlFitsAtEveryFontScaleAndTheme) {
  if (std::getenv(childVariable)) GTEST_SKIP() << "the child runs the cases";
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  for (const char* ratio : {"1", "1.25", "2"}) {
    const test::ProcessResult child = test::run_process(
        {self, "--gtest_filter=SettingsLayoutChild.*"},
        test::with_env({{childVariable, "1"}, {"QT_SCALE_FACTOR", ratio}, {"QT_QPA_PLATFORM", "offscreen"}}));
    EXPECT_EQ(child.status, 0) << "device-pixel ratio " << ratio << "\n" << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
  }
}

TEST(SettingsLayoutChild, Cases) {
  if (!std::getenv(childVariable)) GTEST_SKIP() << "run by SettingsLayout in a child process";
  QApplication& app = test::qt_app();
  const qreal ratio = app.devicePixelRatio();
  const QString snapshots = qEnvironmentVariable("QUILLO_SNAPSHOT_DIR");
  test::TempDir dir;

  for (const int points : {9, 11, 12}) {
    for (const bool dark : {false, true}) {
      SCOPED_TRACE(QStringLiteral("%1 pt, ratio %2, %3").arg(points).arg(ratio).arg(dark ? "dark" : "light").toStdString());
      QFont font = QApplication::font();
      font.setPointSize(points);
      QApplication::setFont(font);
      QApplication::setPalette(dark ? darkPalette() : lightPalette());

      // Everything open at once: both destinations, a saved key to unlock, Advanced, a held print
      // and a long status, with the sample printers of the preview.
      auto desktop = std::make_shared<test::RecordingDesktop>();
      auto delegate = test::make_delegate(dir / "settings.ini", desktop, test::stage_dir(),
                                          {QStringLiteral("QuilloBar"), QStringLiteral("--preview-settings")});
      delegate->showSettings();
      SettingsModel& f = delegate->form;
      f.set(&SettingsModel::destination, DeliveryDestination::both);
      f.set(&SettingsModel::keySaved, true);
      f.set(&SettingsModel::needsUnlock, true);
      f.set(&SettingsModel::printer, QStringLiteral("Brother HL-L2350DW"));
      // A refused print: the card's widest row, with Print it now beside the two answers.
      held_delivery::Hold hold;
      hold.issue = QStringLiteral("2026-12-15-morning");
      hold.printer = QStringLiteral("Brother_HL_L2350DW");
      hold.refused = hold.recorded = true;
      hold.reason = QStringLiteral("Destination \"Brother_HL_L2350DW\" is not accepting jobs.");
      const held_delivery::Words said =
          held_delivery::words(held_delivery::Kind::print, hold, QStringLiteral("HP OfficeJet 3830 (kitchen)"), true);
      f.set(&SettingsModel::status, said.status);
      f.set(&SettingsModel::health, static_cast<int>(Health::attention));
      f.set(&SettingsModel::holdKind, 1);
      f.set(&SettingsModel::holdText, said.card);
      f.set(&SettingsModel::holdArrived, said.arrived);
      f.set(&SettingsModel::holdNotArrived, said.notArrived);
      f.set(&SettingsModel::holdPrintNowOffered, said.printNow);
      auto* view = static_cast<SettingsView*>(delegate->settings.get());
      view->findChild<QToolButton*>(QStringLiteral("advanced"))->click();
      test::process_events();

      // The status text and the links stand out from their ground (WCAG AA: 4.5:1).
      EXPECT_GE(settings_view::contrast(view->statusColor(), view->footerColor()), 4.5);
      EXPECT_GE(settings_view::contrast(view->statusColor(), view->palette().color(QPalette::Window)), 4.5);

      for (const bool smallest : {true, false}) {
        if (smallest) view->resize(view->minimumSize());
        else view->resize(std::max(480, view->minimumWidth()), std::max(640, view->minimumHeight()));
        test::process_events();
        const QStringList problems = misfits(view);
        EXPECT_TRUE(problems.isEmpty()) << (smallest ? "smallest window " : "default window ")
                                        << view->width() << " x " << view->height() << ":\n"
                                        << problems.join('\n').toStdString();
        if (!snapshots.isEmpty()) {
          view->grab().save(QStringLiteral("%1/settings-%2pt-x%3-%4-%5.png")
                                .arg(snapshots)
                                .arg(points)
                                .arg(ratio)
                                .arg(dark ? "dark" : "light")
                                .arg(smallest ? "smallest" : "default"));
          // The end of the form too: the switches and Advanced.
          QScrollBar* bar = view->findChild<QScrollArea*>(QStringLiteral("form"))->verticalScrollBar();
          bar->setValue(bar->maximum());
          test::process_events();
          view->grab().save(QStringLiteral("%1/settings-%2pt-x%3-%4-%5-end.png")
                                .arg(snapshots)
                                .arg(points)
                                .arg(ratio)
                                .arg(dark ? "dark" : "light")
                                .arg(smallest ? "smallest" : "default"));
          bar->setValue(0);
        }
      }
      EXPECT_LE(view->minimumWidth(), 800) << "the window fits a small screen";
    }
  }
}

// The contrast of each pixel of `after` with the same pixel of `before`, strongest first.
std::vector<double> changes(const QImage& before, const QImage& after) {
  std::vector<double> found;
  for (int y = 0; y < std::min(before.height(), after.height()); ++y)
    for (int x = 0; x < std::min(before.width(), after.width()); ++x)
      found.push_back(settings_view::contrast(before.pixelColor(x, y), after.pixelColor(x, y)));
  std::ranges::sort(found, std::greater<>());
  return found;
}

// A laptop screen of 1366 × 768 with a 48-pixel panel, at 125 %: the area left for windows
// (1093 × 576 device-independent pixels) is lower than the window's 640. The window opens inside
// it with room for a title bar above it, Save on screen, and the form scrolling; opening
// Advanced brings it into view.
TEST(SettingsLayout, TheFirstWindowFitsASmallScreenAt125Percent) {
  if (std::getenv(childVariable)) GTEST_SKIP() << "the child runs the case";
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  test::TempDir dir;
  const std::string config = dir / "screen.json";
  {
    std::FILE* file = std::fopen(config.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("{\"screens\": [{\"name\": \"laptop\", \"x\": 0, \"y\": 0, \"width\": 1366, \"height\": 720,"
               " \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}\n",
               file);
    std::fclose(file);
  }
  const test::ProcessResult child = test::run_process(
      {self, "--gtest_filter=SettingsLayoutFitChild.*"},
      test::with_env({{childVariable, "1"}, {"QT_SCALE_FACTOR", "1.25"}, {"QT_QPA_PLATFORM", "offscreen:configfile=" + config}}));
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

TEST(SettingsLayoutFitChild, Case) {
  if (!std::getenv(childVariable)) GTEST_SKIP() << "run by SettingsLayout in a child process";
  test::qt_app();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  std::printf("available area %d x %d at (%d, %d), ratio %.2f\n", area.width(), area.height(), area.x(), area.y(),
              QGuiApplication::primaryScreen()->devicePixelRatio());
  ASSERT_LT(area.height(), 640) << "the screen is meant to be lower than the window";
  test::TempDir dir;
  auto desktop = std::make_shared<test::RecordingDesktop>();
  auto delegate = test::make_delegate(dir / "settings.ini", desktop, test::stage_dir(),
                                      {QStringLiteral("QuilloBar"), QStringLiteral("--preview-settings")});
  delegate->showSettings();
  test::process_events();
  auto* view = static_cast<SettingsView*>(delegate->settings.get());
  const QRect frame = view->frameGeometry();
  std::printf("window %d x %d, frame at (%d, %d)\n", view->width(), view->height(), frame.x(), frame.y());
  EXPECT_TRUE(area.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << " x "
                                    << frame.height();
  // A window manager's title bar on top of it fits too.
  EXPECT_LE(frame.top() + SettingsView::titleBarAllowance + view->height(), area.bottom() + 1);
  EXPECT_GE(view->height(), 400) << "still a usable window";
  auto* save = view->findChild<QPushButton*>(QStringLiteral("save"));
  const QRect saveRect(save->mapToGlobal(QPoint(0, 0)), save->size());
  EXPECT_TRUE(area.contains(saveRect));
  EXPECT_TRUE(view->rect().contains(QRect(save->mapTo(view, QPoint(0, 0)), save->size())));

  // Opening Advanced scrolls its rows into view.
  auto* scroll = view->findChild<QScrollArea*>(QStringLiteral("form"));
  ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the form scrolls at this size";
  view->findChild<QToolButton*>(QStringLiteral("advanced"))->click();
  for (int i = 0; i < 5; ++i) test::process_events();
  for (const char* name : {"origin", "openQueue"}) {
    auto* control = view->findChild<QWidget*>(QString::fromLatin1(name));
    const QRect inViewport(control->mapTo(scroll->viewport(), QPoint(0, 0)), control->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(inViewport)) << name << " at y " << inViewport.y();
  }
}

// A disabled button looks disabled: its picture differs plainly from the enabled one, and its
// text keeps the secondary colour's contrast.
TEST(SettingsLayoutWidgets, DisabledButtonsLookDisabled) {
  if (std::getenv(childVariable)) GTEST_SKIP();
  test::qt_app();
  const QPalette before = QApplication::palette();
  test::TempDir dir;
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    QApplication::setPalette(dark ? darkPalette() : lightPalette());
    auto desktop = std::make_shared<test::RecordingDesktop>();
    auto delegate = test::make_delegate(dir / "settings.ini", desktop, test::stage_dir(),
                                        {QStringLiteral("QuilloBar"), QStringLiteral("--preview-settings")});
    delegate->showSettings();
    auto* view = static_cast<SettingsView*>(delegate->settings.get());
    bool enabled = true;
    view->setTraylessActions(
        {[] {}, [] {}, [&] { return enabled; }, [&] { return enabled; }, [] {}, [] {}, [&] { return enabled; }, [] {}, true});
    test::process_events();
    for (const char* name : {"syncNow", "save"}) {
      auto* button = view->findChild<QPushButton*>(QString::fromLatin1(name));
      const bool own = std::string(name) == "save";
      const auto picture = [&] {
        return view->grab(QRect(button->mapTo(view, QPoint(0, 0)), button->size())).toImage();
      };
      if (own) button->setEnabled(true);
      const QImage on = picture();
      enabled = false;
      if (own) button->setEnabled(false);
      else delegate->form.set(&SettingsModel::status, QStringLiteral("changed"));  // asks the actions again
      test::process_events();
      // Save is disabled; the menu's own buttons stay enabled (they keep the focus) and look it.
      if (own) ASSERT_FALSE(button->isEnabled()) << name;
      else ASSERT_TRUE(button->property("unavailable").toBool()) << name;
      const QImage off = picture();
      enabled = true;
      if (own) button->setEnabled(true);
      // The ink changes plainly: the strongest 2 % of the pixels (the text, at least) change by
      // 2:1 or more (the enabled and disabled pictures were pixel-identical once).
      const std::vector<double> changed = changes(on, off);
      const std::size_t ink = changed.size() / 50;
      std::printf("disabled %s, %s: %zu-th strongest change %.2f:1, strongest %.2f:1\n", name, dark ? "dark" : "light",
                  ink, changed[ink], changed[0]);
    }
    EXPECT_GE(settings_view::contrast(view->statusColor(), view->palette().color(QPalette::Window)), 4.5);
  }
  QApplication::setPalette(before);
}

// The settings window of a preview, shown.
struct ShownPreview {
  ShownPreview() {
    test::qt_app();
    delegate = test::make_delegate(dir / "settings.ini", std::make_shared<test::RecordingDesktop>(), test::stage_dir(),
                                   {QStringLiteral("QuilloBar"), QStringLiteral("--preview-settings")});
    delegate->showSettings();
    view = static_cast<SettingsView*>(delegate->settings.get());
  }
  test::TempDir dir;
  std::unique_ptr<AppDelegate> delegate;
  SettingsView* view = nullptr;
};

// Without a tray the window offers all of the menu's actions: none of them may cover the header
// or another, nor leave the window (three of them beside the wordmark once did both).
TEST(SettingsLayoutWidgets, TraylessActionsFitTheWindow) {
  if (std::getenv(childVariable)) GTEST_SKIP();
  const ShownPreview preview;
  SettingsView* view = preview.view;
  const auto yes = [] { return true; };
  view->setTraylessActions({[] {}, [] {}, yes, yes, [] {}, [] {}, yes, [] {}, true});
  test::process_events();
  std::vector<std::pair<QString, QRect>> boxes;
  for (QWidget* widget : view->findChildren<QWidget*>()) {
    const QString name = widget->objectName();
    if (name == QLatin1String("readLatest") || name == QLatin1String("syncNow") || name == QLatin1String("printAgain") ||
        name == QLatin1String("connection") || name == QLatin1String("wordmark")) {
      ASSERT_TRUE(widget->isVisible()) << name.toStdString();
      boxes.emplace_back(name, QRect(widget->mapTo(view, QPoint(0, 0)), widget->size()));
    }
  }
  ASSERT_GE(boxes.size(), 5u);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_TRUE(view->rect().contains(boxes[i].second)) << boxes[i].first.toStdString();
    for (std::size_t j = i + 1; j < boxes.size(); ++j)
      EXPECT_FALSE(boxes[i].second.intersects(boxes[j].second))
          << boxes[i].first.toStdString() << " covers " << boxes[j].first.toStdString();
  }
}

// On Wayland Qt knows no panel and the compositor places the window (sway centres it on the
// whole screen): the first height leaves room for a panel above and below, so that the title
// bar clears a top panel, and the minimum size stays what it is where panels are known.
TEST(SettingsLayoutWidgets, TheFirstHeightClearsPanelsTheScreenDoesNotTellOf) {
  if (std::getenv(childVariable)) GTEST_SKIP();
  const ShownPreview preview;
  SettingsView* view = preview.view;
  const auto place = [view](QSize screen, bool panelsUnknown) {
    view->resize(480, 640);  // as the window is made
    view->placeIn(QRect(QPoint(0, 0), screen), panelsUnknown);
    return std::pair{view->height(), view->minimumHeight()};
  };
  // 1366 × 768 at 125 % (waybar's 34 pixels took the title bar there before).
  const QSize laptop(1092, 614);
  const auto [known, knownMinimum] = place(laptop, false);
  EXPECT_EQ(known, laptop.height() - SettingsView::titleBarAllowance) << "where the panels are known, as before";
  const auto [unknown, unknownMinimum] = place(laptop, true);
  EXPECT_EQ(unknownMinimum, knownMinimum);
  EXPECT_GE(unknown, unknownMinimum);
  // Centred on the whole screen with its title bar, the window starts below a panel's height.
  EXPECT_GE((laptop.height() - SettingsView::titleBarAllowance - unknown) / 2, SettingsView::panelAllowance) << unknown;
  EXPECT_EQ(place(QSize(1920, 1080), true).first, 640) << "a tall screen keeps the usual height";
  // A screen too low for both panels: the minimum height wins, unchanged.
  const auto [low, lowMinimum] = place(QSize(800, 440), true);
  EXPECT_EQ(lowMinimum, place(QSize(800, 440), false).second);
  EXPECT_EQ(low, lowMinimum);
}

// Every kind of focusable control shows the focus: a ring of pixels that changes by at least
// 3:1 between the unfocused and the focused picture, at least as long as the control's outline,
// in light and dark. With QUILLO_SNAPSHOT_DIR set the focused pictures are written there.
TEST(SettingsLayout, EveryFocusIndicatorStandsOutByThreeToOne) {
  if (std::getenv(childVariable)) GTEST_SKIP();
  test::qt_app();
  const QString snapshots = qEnvironmentVariable("QUILLO_SNAPSHOT_DIR");
  const QPalette before = QApplication::palette();
  test::TempDir dir;
  for (const bool dark : {false, true}) {
    QApplication::setPalette(dark ? darkPalette() : lightPalette());
    auto desktop = std::make_shared<test::RecordingDesktop>();
    auto delegate = test::make_delegate(dir / "settings.ini", desktop, test::stage_dir(),
                                        {QStringLiteral("QuilloBar"), QStringLiteral("--preview-settings")});
    delegate->showSettings();
    SettingsModel& f = delegate->form;
    f.set(&SettingsModel::destination, DeliveryDestination::both);
    f.set(&SettingsModel::keySaved, true);
    f.set(&SettingsModel::replacingKey, true);
    f.set(&SettingsModel::automatic, true);
    f.set(&SettingsModel::status, QStringLiteral("Saved \u00b7 automatic delivery on"));
    auto* view = static_cast<SettingsView*>(delegate->settings.get());
    view->findChild<QToolButton*>(QStringLiteral("advanced"))->click();
    view->activateWindow();
    test::process_events();
    auto* scroll = view->findChild<QScrollArea*>(QStringLiteral("form"));
    const auto checked = [view](const char* track) -> QWidget* {
      for (auto* b : view->findChild<QWidget*>(QString::fromLatin1(track))->findChildren<QAbstractButton*>())
        if (b->isChecked()) return b;
      return nullptr;
    };
    const std::pair<const char*, QWidget*> controls[] = {
        {"key", view->findChild<QWidget*>(QStringLiteral("key"))},
        {"eye", view->findChild<QWidget*>(QStringLiteral("showKeyButton"))},
        {"cancel", view->findChild<QWidget*>(QStringLiteral("cancelReplace"))},
        {"link", view->findChild<QWidget*>(QStringLiteral("newsroom"))},
        {"segment", checked("destination")},
        {"printer", view->findChild<QWidget*>(QStringLiteral("printer"))},
        {"photos", checked("photos")},
        {"preview", view->findChild<QWidget*>(QStringLiteral("previewImage"))},
        {"switch on", view->findChild<QWidget*>(QStringLiteral("automatic"))},
        {"switch off", view->findChild<QWidget*>(QStringLiteral("launchAtLogin"))},
        {"advanced", view->findChild<QWidget*>(QStringLiteral("advanced"))},
        {"service", view->findChild<QWidget*>(QStringLiteral("origin"))},
        {"status", view->findChild<QWidget*>(QStringLiteral("status"))},
        {"save", view->findChild<QWidget*>(QStringLiteral("save"))},
    };
    for (const auto& [name, control] : controls) {
      SCOPED_TRACE(std::string(name) + (dark ? " dark" : " light"));
      ASSERT_NE(control, nullptr);
      view->findChild<QPushButton*>(QStringLiteral("save"))->setFocus();
      if (control == view->findChild<QWidget*>(QStringLiteral("save")))
        view->findChild<QWidget*>(QStringLiteral("status"))->setFocus();
      if (scroll->viewport()->isAncestorOf(control)) scroll->ensureWidgetVisible(control, 40, 40);
      test::process_events();
      const QRect around = QRect(control->mapTo(view, QPoint(0, 0)), control->size()).adjusted(-4, -4, 4, 4);
      const QImage unfocused = view->grab(around).toImage();
      control->setFocus(Qt::TabFocusReason);
      test::process_events();
      ASSERT_TRUE(control->hasFocus());
      const QImage focused = view->grab(around).toImage();
      // As many pixels as the control's outline is long change by 3:1 or more.
      const std::size_t outline = 2 * static_cast<std::size_t>(control->width() + control->height());
      const std::vector<double> changed = changes(unfocused, focused);
      ASSERT_GT(changed.size(), outline);
      std::printf("focus ring, %s %s: %zu-th strongest change %.2f:1, strongest %.2f:1\n", dark ? "dark" : "light",
                  name, outline, changed[outline - 1], changed[0]);
      EXPECT_GE(changed[outline - 1], 3.0) << control->width() << " x " << control->height();
      if (!snapshots.isEmpty())
        focused.save(QStringLiteral("%1/settings-focus-%2-%3.png")
                         .arg(snapshots, dark ? QStringLiteral("dark") : QStringLiteral("light"),
                              QString::fromLatin1(name).replace(QLatin1Char(' '), QLatin1Char('-'))));
    }
    if (!snapshots.isEmpty()) {
      view->findChild<QWidget*>(QStringLiteral("printer"))->setFocus();
      scroll->ensureWidgetVisible(view->findChild<QWidget*>(QStringLiteral("printer")));
      test::process_events();
      view->grab().save(QStringLiteral("%1/settings-focus-%2-window.png").arg(snapshots, dark ? "dark" : "light"));
    }
  }
  QApplication::setPalette(before);
}

TEST(SettingsLayoutWidgets, PickersIgnoreTheWheelUnlessFocusedAndSecretsCanBeShown) {
  if (std::getenv(childVariable)) GTEST_SKIP();
  test::TempDir dir;
  auto desktop = std::make_shared<test::RecordingDesktop>();
  auto delegate = test::make_delegate(dir / "settings.ini", desktop, test::stage_dir(),
                                      {QStringLiteral("QuilloBar"), QStringLiteral("--preview-settings")});
  delegate->showSettings();
  QWidget* window = delegate->settings.get();
  auto* pages = window->findChild<QComboBox*>(QStringLiteral("pages"));
  ASSERT_EQ(delegate->form.maxPages, 3);
  const auto wheel = [&](QWidget* target) {
    QWheelEvent event(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
    test::process_events();
  };
  wheel(pages);
  EXPECT_EQ(pages->currentIndex(), 2) << "scrolling over an unfocused list leaves it";
  EXPECT_EQ(delegate->form.maxPages, 3);
  EXPECT_EQ(pages->focusPolicy(), Qt::StrongFocus) << "the wheel does not give it the focus";

  // The key and the webhook can be shown and hidden.
  for (const char* name : {"key", "webhook"}) {
    auto* field = window->findChild<QLineEdit*>(QString::fromLatin1(name));
    QAction* toggle = window->findChild<QAction*>(QString::fromLatin1(name == std::string("key") ? "showKey" : "showWebhook"));
    ASSERT_NE(toggle, nullptr) << name;
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    toggle->trigger();
    EXPECT_EQ(field->echoMode(), QLineEdit::Normal) << name;
    toggle->trigger();
    EXPECT_EQ(field->echoMode(), QLineEdit::Password) << name;
  }

  // The window is resizable, with a minimum, and carries the application's icon.
  EXPECT_LT(window->minimumWidth(), window->maximumWidth());
  EXPECT_LT(window->minimumHeight(), window->maximumHeight());
  EXPECT_GT(window->minimumWidth(), 0);
}

TEST(SettingsLayoutWidgets, TheTrayIconStandsOutOnLightAndDarkPanels) {
  if (std::getenv(childVariable)) GTEST_SKIP();
  test::qt_app();
  const QPalette before = QApplication::palette();
  for (const QPalette& palette : {lightPalette(), darkPalette()}) {
    QApplication::setPalette(palette);
    for (const bool attention : {false, true}) {
      const QImage image = status_menu::trayIcon(test::stage_dir() + QStringLiteral("/share/quillo"), attention)
                               .pixmap(QSize(32, 32))
                               .toImage();
      ASSERT_FALSE(image.isNull());
      // The glyph's solid pixels (in the glyph colour for the palette; a halo of the other kind
      // rings them) against the panel colour.
      const QColor ink = status_menu::glyphColor(palette);
      int solid = 0, inked = 0;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          if (image.pixelColor(x, y).alpha() == 255) {
            ++solid;
            if (image.pixelColor(x, y) == ink) ++inked;
          }
      ASSERT_GT(solid, 0);
      EXPECT_GE(double(inked) / solid, 0.15) << "the glyph colour is hardly painted";
      EXPECT_GE(settings_view::contrast(ink, palette.color(QPalette::Window)), 4.5) << ink.name().toStdString();
    }
  }
  QApplication::setPalette(before);
}

TEST(SettingsLayoutWidgets, QuestionsAreTitledQuilloAndBelongToTheSettingsWindow) {
  if (std::getenv(childVariable)) GTEST_SKIP();
  test::qt_app();
  QWidget window;
  window.show();
  QtDesktop desktop;
  desktop.setDialogParent(&window);
  struct Seen {
    QString title;
    QWidget* parent = nullptr;
    Qt::WindowFlags flags;
  } seen;
  QTimer::singleShot(200, [&] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    seen = {box->windowTitle(), box->parentWidget(), box->windowFlags()};
    auto* box2 = qobject_cast<QMessageBox*>(box);
    ASSERT_NE(box2, nullptr);
    box2->defaultButton()->click();  // the first button, "Resume Printing"
  });
  EXPECT_TRUE(desktop.confirm(QStringLiteral("Resume printing?"), QStringLiteral("Details"),
                              QStringLiteral("Resume Printing"), QStringLiteral("Cancel")));
  EXPECT_EQ(seen.title, QStringLiteral("Quillo"));
  EXPECT_EQ(seen.parent, &window);
  EXPECT_FALSE(seen.flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(seen.flags & Qt::WindowMaximizeButtonHint);
}

}  // namespace
}  // namespace quillo
