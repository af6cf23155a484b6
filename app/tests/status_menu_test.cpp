// The tray menu: its items and enabled states for each state of the application, the status
// line's cut between user-perceived characters, the "Sync now…" confirmation and the openers.

#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <cstdlib>

#include "app/tests/app_test_support.hpp"
#include "delivery_run.hpp"
#include "previews.hpp"
#include "settings_colors.hpp"
#include "status_menu.hpp"

namespace quillo {
namespace {

using test::menu_items;

// Each test gets its own temporary HOME and a delegate built on a settings file inside it. The
// delegate uses a recording desktop and a companion path that does not exist.
class StatusMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    // No companion in this layout: a confirmed run fails at once instead of reaching a service.
    delegate = test::make_delegate(home / "settings.ini", desktop, QString::fromStdString(home / "no-bundle"));
  }
  // Waits for a run a test may have started before the delegate and the temporary directory go
  // away.
  void TearDown() override { test::wait_for_run(*delegate); }

  QSettings& defaults() { return *delegate->defaults; }

  // Marks the delegate as unlocked with `token` and records the current origin as the key's
  // origin.
  void unlock(const QString& token) {
    delegate->unlockedToken = token;
    delegate->keyOrigin = delegate->origin();
  }

  // Leaves an issue where the companion keeps it for the delegate's origin and key.
  void plantIssue() {
    // The feed path is built from HOME, the origin and the unlocked key, so this dereferences
    // unlockedToken. Call it only after unlock().
    const QString feed = feedDirectory(QString::fromStdString(home.path()), delegate->origin(), *delegate->unlockedToken);
    ASSERT_TRUE(QDir().mkpath(feed));
    test::write_file((feed + "/A1.pdf").toStdString(), "%PDF-1.7\n");
    // latest.json names the planted PDF by its absolute path: {"pdf":"<feed>/A1.pdf"}.
    test::write_file((feed + "/latest.json").toStdString(), R"({"pdf":")" + (feed + "/A1.pdf").toStdString() + "\"}");
  }

  // Matches the exact menu text and returns nullptr if nothing matches. Callers dereference the
  // result directly, so a renamed item crashes the test instead of failing an expectation.
  QAction* action(const QString& title) {
    for (QAction* candidate : delegate->menu->actions())
      if (candidate->text() == title) return candidate;
    return nullptr;
  }

  test::TempDir home;
  std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
  std::unique_ptr<AppDelegate> delegate;
};

// Eleven entries with "-" as separators. Only the Read and Sync states vary. The status line,
// separators and "Print again…" are always disabled; the other four items are always enabled.
std::vector<std::pair<QString, bool>> expectedMenu(const QString& status, bool read, bool sync) {
  return {{status, false},
          {QStringLiteral("-"), false},
          {QStringLiteral("Read latest issue"), read},
          {QStringLiteral("Sync now…"), sync},
          {QStringLiteral("Print again…"), false},
          {QStringLiteral("Deliveries…"), true},
          {QStringLiteral("-"), false},
          {QStringLiteral("Settings…"), true},
          {QStringLiteral("Open Quillo"), true},
          {QStringLiteral("-"), false},
          {QStringLiteral("Quit Quillo"), true}};
}

TEST_F(StatusMenu, ItemsAndEnabledStatesFollowTheState) {
  delegate->refreshMenu();
  // A fresh delegate has no key, so it shows the connect prompt with Read and Sync off.
  EXPECT_EQ(menu_items(*delegate), expectedMenu(QStringLiteral("Connect your newspaper in Settings"), false, false));
  EXPECT_FALSE(delegate->form.connected);

  // The status is set by hand here: unlocking alone does not change it.
  unlock(QStringLiteral("key-1"));
  delegate->status = QStringLiteral("Connected · automatic delivery off");
  delegate->refreshMenu();
  EXPECT_EQ(menu_items(*delegate), expectedMenu(QStringLiteral("Connected · automatic delivery off"), false, true));
  EXPECT_TRUE(delegate->form.connected);
  EXPECT_EQ(delegate->form.status, QStringLiteral("Connected · automatic delivery off"));

  // A planted issue turns Read on; Sync already is.
  plantIssue();
  delegate->refreshMenu();
  EXPECT_EQ(menu_items(*delegate), expectedMenu(QStringLiteral("Connected · automatic delivery off"), true, true));

  // A busy run turns Sync off but leaves Read on.
  delegate->busy = true;
  delegate->status = QStringLiteral("Delivering your newspaper…");
  delegate->refreshMenu();
  EXPECT_EQ(menu_items(*delegate), expectedMenu(QStringLiteral("Delivering your newspaper…"), true, false));
  delegate->busy = false;

  // A key that is present but empty still counts as unlocked for the menu; the run refuses it.
  delegate->unlockedToken = QString();
  // Read goes off as well, because the planted issue lies under key-1's feed and not the empty
  // key's. refreshMenu keeps showing the status as it was last set.
  delegate->refreshMenu();
  EXPECT_EQ(menu_items(*delegate), expectedMenu(QStringLiteral("Delivering your newspaper…"), false, true));

  // With no key at all, both items are off and the form reports not connected.
  delegate->unlockedToken.reset();
  delegate->refreshMenu();
  EXPECT_EQ(menu_items(*delegate), expectedMenu(QStringLiteral("Delivering your newspaper…"), false, false));
  EXPECT_FALSE(delegate->form.connected);
}

TEST_F(StatusMenu, StatusLineIsCutAtAWordWithinNinetyUserPerceivedCharacters) {
  const QString combining = QStringLiteral("e\u0301");                                   // é as e + accent
  const QString family = QStringLiteral("\U0001F469\u200D\U0001F469\u200D\U0001F467");  // one emoji of five code points
  const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");                          // one flag, two code points
  const QString ellipsis = QStringLiteral("\u2026");
  // Worked cuts: 120 unbroken x's form one word longer than half the line, so 89 x's plus "…" make
  // 90. For 88 a's + é + family + flag + "tail", the 89th character is é, so é stays whole before
  // "…" and the five-code-point emoji is never split. 89 b's + two flags is 91 characters, cut
  // after the 89th. Exactly 90 c's and the empty string pass unchanged, and "&" is doubled so it
  // shows as written.
  struct Case {
    QString status;
    QString shown;
  } cases[] = {
      // Longer than 90: 89 characters at most and an ellipsis; a word longer than half the line
      // is cut where it must be.
      {QString(120, QLatin1Char('x')), QString(89, QLatin1Char('x')) + ellipsis},
      {QString(88, QLatin1Char('a')) + combining + family + flag + QStringLiteral("tail"),
       QString(88, QLatin1Char('a')) + combining + ellipsis},
      {QString(89, QLatin1Char('b')) + flag + flag, QString(89, QLatin1Char('b')) + ellipsis},
      // Otherwise at the end of the last whole word, without the punctuation before the cut.
      {QStringLiteral("Printing is on hold: Office laser (hall) is not accepting jobs; 2026-12-16-morning was not "
                      "queued. Check the printer, then choose Print it now in Settings."),
       QStringLiteral("Printing is on hold: Office laser (hall) is not accepting jobs; 2026-12-16-morning was") +
           ellipsis},
      {QStringLiteral("Printing is on hold: Office laser (hall) is not accepting jobs; the issue was not queued, "
                      "so check it"),
       QStringLiteral("Printing is on hold: Office laser (hall) is not accepting jobs; the issue was not queued") +
           ellipsis},
      {QStringLiteral("Sent to print queue · Uploaded to TRMNL · awaiting screen refresh"),
       QStringLiteral("Sent to print queue · Uploaded to TRMNL · awaiting screen refresh")},
      {QString(90, QLatin1Char('c')), QString(90, QLatin1Char('c'))},
      {QString(), QString()},
      // Shown as written: "&" would otherwise mark a keyboard mnemonic and vanish.
      {QStringLiteral("Print stopped: Office & Home"), QStringLiteral("Print stopped: Office && Home")},
  };
  for (const Case& c : cases) {
    delegate->status = c.status;
    delegate->refreshMenu();
    // The status line is the menu's first action.
    EXPECT_EQ(delegate->menu->actions().first()->text(), c.shown);
    EXPECT_EQ(delegate->form.status, c.status);  // the settings window gets the whole text
  }
}

// firstCharacters(text, n) counts user-perceived characters. The letter plus its combining accent
// is one, and the thumbs-up plus skin-tone modifier is another. A count past the end returns the
// whole text, and zero returns an empty string.
TEST(StatusCut, CountsGraphemeClustersNotCodeUnits) {
  const QString text = QStringLiteral("a\u0301\U0001F44D\U0001F3FDz");  // á, 👍🏽, z
  EXPECT_EQ(firstCharacters(text, 1), QStringLiteral("a\u0301"));
  EXPECT_EQ(firstCharacters(text, 2), QStringLiteral("a\u0301\U0001F44D\U0001F3FD"));
  EXPECT_EQ(firstCharacters(text, 3), text);
  EXPECT_EQ(firstCharacters(text, 400), text);
  EXPECT_EQ(firstCharacters(text, 0), QString());
}

TEST_F(StatusMenu, SyncNowAsksWithTheDeliveryAheadAndDeliversOnlyWhenConfirmed) {
  unlock(QStringLiteral("key-1"));
  const QString printParagraph = QStringLiteral(
      "Print one copy to Office_Laser, up to %1 US Letter pages. Previously printed issues are not printed twice.");
  const QString uploadParagraph = QStringLiteral(
      "Upload a monochrome image of the front page to TRMNL’s cloud. It may include private issue content. The "
      "display updates on its next Wi-Fi refresh. Remaining pages stay in the PDF.");
  // Worked cases: with no destination stored the delivery is to the printer, and a stored limit of
  // 0 is skipped, giving the default of 3. "both" with a webhook asks both paragraphs and shows 3
  // pages even though 7 are stored. "both" without a webhook, or "printer" without a printer,
  // opens Settings instead of asking. "Both" in another case is not recognised and falls back to
  // the printer.
  struct Case {
    const char* destination;
    const char* printer;
    int maxPages;
    bool webhook;
    QString question;  // empty: no question, the settings window opens instead
  } cases[] = {
      {"printer", "Office_Laser", 2, false, printParagraph.arg(2)},
      {nullptr, "Office_Laser", 0, false, printParagraph.arg(3)},  // nothing stored: printer, limit 3
      {"both", "Office_Laser", 7, true, printParagraph.arg(3) + "\n\n" + uploadParagraph},
      {"display", nullptr, 1, true, uploadParagraph},
      {"both", "Office_Laser", 2, false, QString()},
      {"printer", nullptr, 2, true, QString()},
      {"Both", "Office_Laser", 4, false, printParagraph.arg(4)},  // not a raw value: printer
  };
  for (const Case& c : cases) {
    // Each case starts from empty defaults. Resetting settings keeps a window opened by an earlier
    // case from satisfying this one's check.
    defaults().clear();
    if (c.destination) defaults().setValue("destination", c.destination);
    if (c.printer) defaults().setValue("printer", c.printer);
    if (c.maxPages) defaults().setValue("maxPages", c.maxPages);
    delegate->unlockedWebhook = c.webhook ? std::optional(QStringLiteral("https://trmnl.com/api/custom_plugins/x"))
                                          : std::nullopt;
    delegate->settings.reset();
    desktop->questions.clear();
    // false answers the question with Cancel.
    desktop->answer = false;

    delegate->syncNow();
    if (c.question.isEmpty()) {
      EXPECT_TRUE(desktop->questions.empty());
      EXPECT_TRUE(delegate->settings) << "Settings should open instead";
    } else {
      ASSERT_EQ(desktop->questions.size(), 1u);
      EXPECT_EQ(desktop->questions[0].message, QStringLiteral("Deliver your latest newspaper?"));
      EXPECT_EQ(desktop->questions[0].informativeText, c.question);
      EXPECT_EQ(desktop->questions[0].accept, QStringLiteral("Deliver"));
      EXPECT_EQ(desktop->questions[0].cancel, QStringLiteral("Cancel"));
    }
    // Cancel starts nothing and leaves the status as it was.
    EXPECT_FALSE(delegate->busy);
    // The status is still the initial prompt because nothing in these cases refreshes it.
    EXPECT_EQ(delegate->status, QStringLiteral("Connect your newspaper in Settings"));
  }

  // "Deliver" starts a delivery run (here without a companion, so it fails at once).
  defaults().clear();
  defaults().setValue("printer", "Office_Laser");
  desktop->answer = true;
  // No stored destination means printer with limit 3. With "Deliver" answered, busy and the status
  // are set before syncNow returns, and Sync (index 3) is off.
  delegate->syncNow();
  EXPECT_TRUE(delegate->busy);
  EXPECT_EQ(delegate->status, QStringLiteral("Delivering your newspaper…"));
  EXPECT_EQ(menu_items(*delegate)[3], std::pair(QStringLiteral("Sync now…"), false));
  // The run fails on the missing companion. The failure becomes the status, and Sync is enabled
  // again once busy clears.
  ASSERT_TRUE(test::wait_for_run(*delegate));
  EXPECT_EQ(delegate->status, QStringLiteral("Check failed: Quillo's helper program is missing: ") +
                                  delegate->companionPath() + QStringLiteral(". Reinstall Quillo."));
  EXPECT_EQ(menu_items(*delegate)[3], std::pair(QStringLiteral("Sync now…"), true));
}

TEST_F(StatusMenu, SyncNowDoesNothingInPreviewMode) {
  // Replaces the fixture's delegate with one started with --preview-settings, using its own
  // settings file.
  delegate = test::make_delegate(home / "preview.ini", desktop, QString::fromStdString(home / "no-bundle"),
                                 {QStringLiteral("QuilloBar"), QStringLiteral("--preview-settings")});
  ASSERT_TRUE(delegate->previewMode);
  unlock(QStringLiteral("key-1"));
  defaults().setValue("printer", "Office_Laser");
  // In preview mode syncNow asks nothing, opens no Settings and starts no run, even with a key and
  // a printer.
  delegate->syncNow();
  EXPECT_TRUE(desktop->questions.empty());
  EXPECT_FALSE(delegate->settings);
  EXPECT_FALSE(delegate->busy);
}

TEST_F(StatusMenu, MenuItemsRunTheirActions) {
  delegate->refreshMenu();
  action(QStringLiteral("Quit Quillo"))->trigger();
  action(QStringLiteral("Open Quillo"))->trigger();
  // Triggering only queues Quit and Open. Both run on the next event processing, and Open uses the
  // default page because no origin is stored.
  EXPECT_EQ(desktop->quits, 0);  // queued: they run once the menu has closed
  test::process_events();
  EXPECT_EQ(desktop->quits, 1);
  ASSERT_EQ(desktop->opened.size(), 1u);
  EXPECT_EQ(desktop->opened[0], QUrl(QStringLiteral("https://quillo.news")));

  unlock(QStringLiteral("key-1"));
  defaults().setValue("printer", "Office_Laser");
  // The question is cancelled, so triggering Sync only adds one question and starts no run.
  desktop->answer = false;
  delegate->refreshMenu();
  action(QStringLiteral("Sync now…"))->trigger();
  test::process_events();
  EXPECT_EQ(desktop->questions.size(), 1u);

  action(QStringLiteral("Settings…"))->trigger();
  test::process_events();
  EXPECT_TRUE(delegate->settings);
}

// Only https origins are opened, with the path appended. A trailing slash on the origin is not
// doubled, and the default origin applies only when none is stored. An stored but empty or
// unparsable origin, or another scheme, opens nothing.
TEST_F(StatusMenu, OpensOnlyHttpsServicePages) {
  struct Case {
    const char* origin;  // nullptr: nothing stored
    const char* path;
    const char* opened;  // nullptr: nothing opened
  } cases[] = {
      {nullptr, "", "https://quillo.news"},
      {"https://news.example:8443", "", "https://news.example:8443"},
      {"https://news.example/", "/onboarding", "https://news.example/onboarding"},
      {nullptr, "/onboarding", "https://quillo.news/onboarding"},
      {"http://news.example", "", nullptr},
      {"file:///etc/passwd", "", nullptr},
      {"javascript:alert(1)", "", nullptr},
      {"ssh://news.example", "", nullptr},
      {"HTTPS://news.example", "", "https://news.example"},  // the parser lower-cases the scheme
      {"not a url", "", nullptr},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    defaults().clear();
    if (c.origin) defaults().setValue("origin", c.origin);
    desktop->opened.clear();
    delegate->openServicePage(QString::fromUtf8(c.path));
    if (c.opened) {
      ASSERT_EQ(desktop->opened.size(), 1u) << (c.origin ? c.origin : "(none)");
      EXPECT_EQ(desktop->opened[0], QUrl(QString::fromUtf8(c.opened)));
    } else {
      EXPECT_TRUE(desktop->opened.empty()) << (c.origin ? c.origin : "(none)");
    }
  }
}

TEST_F(StatusMenu, OpensThePrintQueueAndTheDisplayGuide) {
  // The queue opens as the local print-server page over plain http on port 631.
  delegate->openQueue();
  delegate->openDisplayGuide();
  ASSERT_EQ(desktop->opened.size(), 2u);
  EXPECT_EQ(desktop->opened[0], QUrl(QStringLiteral("http://localhost:631/jobs/")));
  EXPECT_EQ(desktop->opened[1], QUrl(QStringLiteral("https://help.trmnl.com/en/articles/13213669-webhook-image")));
}

TEST_F(StatusMenu, StatusItemCarriesTheMenuWithoutATray) {
  // The status item has a tool tip of "Quillo", a newline and the full status. It shares the
  // delegate's menu, which holds the eleven entries of expectedMenu.
  delegate->createStatusItem();
  ASSERT_TRUE(delegate->item);
  EXPECT_EQ(delegate->item->toolTip(), QStringLiteral("Quillo\n") + delegate->status);
  EXPECT_EQ(delegate->item->contextMenu(), delegate->menu.get());
  EXPECT_FALSE(delegate->item->icon().isNull());
  EXPECT_EQ(delegate->menu->actions().size(), 11);
  // The tool tip holds the whole status, whatever the menu cuts.
  delegate->status = QStringLiteral("Print stopped: ") + QString(120, u'x');
  delegate->refreshMenu();
  EXPECT_EQ(delegate->item->toolTip(), QStringLiteral("Quillo\n") + delegate->status);
  // The 120 x's form a word longer than half the line, so the menu cuts after 89 characters and
  // adds "…": 90 UTF-16 units here, since every character is in the BMP.
  EXPECT_EQ(test::menu_items(*delegate)[0].first.size(), 90);
}

// The share of an icon's solid pixels that stand out on `panel` (WCAG contrast 4.5:1 or more).
double shareReadingOn(const QImage& icon, const QColor& panel) {
  // Only fully opaque pixels count, so antialiased edges neither help nor hurt. An icon with no
  // opaque pixel scores 0 and fails any threshold above it.
  int solid = 0, reading = 0;
  for (int y = 0; y < icon.height(); ++y)
    for (int x = 0; x < icon.width(); ++x)
      if (qAlpha(icon.pixel(x, y)) == 255) {
        ++solid;
        if (settings_view::contrast(QColor::fromRgb(icon.pixel(x, y)), panel) >= 4.5) ++reading;
      }
  return solid == 0 ? 0 : double(reading) / solid;
}

// The share of an icon's solid pixels painted in `colour`.
double shareOf(const QImage& icon, const QColor& colour) {
  int solid = 0, painted = 0;
  for (int y = 0; y < icon.height(); ++y)
    for (int x = 0; x < icon.width(); ++x)
      if (qAlpha(icon.pixel(x, y)) == 255) {
        ++solid;
        // Exact colour equality, so blended edge pixels of the glyph are not counted.
        if (QColor::fromRgb(icon.pixel(x, y)) == colour) ++painted;
      }
  return solid == 0 ? 0 : double(painted) / solid;
}

// Copies the current application palette and changes only its Window colour.
QPalette paletteWithWindow(const QColor& window) {
  QPalette palette = QApplication::palette();
  palette.setColor(QPalette::Window, window);
  return palette;
}

// For each palette, attention state and size, at least 15% of the icon's opaque pixels must be the
// glyph colour. That colour must reach 4.5:1 on every panel of its own palette. At least 15% of
// opaque pixels must also reach 4.5:1 on every light and every dark panel.
TEST(TrayIcon, ReadsOnLightAndDarkPanelsInBothStates) {
  test::qt_app();
  // The palette is restored after the loops so later tests see the original.
  const QPalette before = QApplication::palette();
  const std::vector<QColor> light = {QColor(0xff, 0xff, 0xff), QColor(0xf6, 0xf5, 0xf4), QColor(0xde, 0xde, 0xde)};
  const std::vector<QColor> dark = {QColor(0x00, 0x00, 0x00), QColor(0x24, 0x24, 0x24), QColor(0x2b, 0x30, 0x3b),
                                    QColor(0x3a, 0x3a, 0x3c)};
  const QString resources = QStringLiteral(QUILLO_SOURCE_DIR "/app/resources");
  for (const bool darkPalette : {false, true}) {
    QApplication::setPalette(paletteWithWindow(darkPalette ? QColor(0x24, 0x24, 0x24) : QColor(0xf6, 0xf5, 0xf4)));
    for (const bool attention : {false, true}) {
      for (const int size : {16, 22, 32}) {
        // The icon is rendered at each size the loop lists, 16, 22 and 32 px.
        const QImage icon = status_menu::trayIcon(resources, attention).pixmap(QSize(size, size)).toImage();
        ASSERT_FALSE(icon.isNull());
        const std::string what = std::string(darkPalette ? "dark" : "light") + " palette, " +
                                 (attention ? "attention, " : "") + std::to_string(size) + " px";
        // The glyph is painted in its colour, which reads on the panels of its palette...
        const QColor glyph = status_menu::glyphColor(QApplication::palette());
        EXPECT_GE(shareOf(icon, glyph), 0.15) << what;
        for (const QColor& panel : darkPalette ? dark : light)
          EXPECT_GE(settings_view::contrast(glyph, panel), 4.5) << what << " on " << panel.name().toStdString();
        // ...and a good part of the icon (glyph or halo: its outline) reads on every panel.
        for (const auto& panels : {light, dark})
          for (const QColor& panel : panels)
            EXPECT_GE(shareReadingOn(icon, panel), 0.15) << what << " on " << panel.name().toStdString();
      }
    }
  }
  QApplication::setPalette(before);

  // The themed symbolic glyphs as a panel that does not tint them shows them.
  for (const char* name : {"quillo-symbolic.svg", "quillo-attention-symbolic.svg"}) {
    // The symbolic SVGs are drawn as-is at 22 px, with no tint applied.
    QSvgRenderer svg(QStringLiteral(QUILLO_SOURCE_DIR "/packaging/icons/symbolic/") + QString::fromLatin1(name));
    ASSERT_TRUE(svg.isValid()) << name;
    // The image is cleared to transparent so that unpainted pixels have alpha 0 and are never
    // counted as solid.
    QImage icon(22, 22, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    svg.render(&painter);
    // Painting is finished before the pixels are read.
    painter.end();
    // #2e3436, the colour that tinting panels replace, reads on light panels; its halo on dark.
    EXPECT_GE(shareOf(icon, QColor(0x2e, 0x34, 0x36)), 0.15) << name;
    for (const QColor& panel : light) EXPECT_GE(settings_view::contrast(QColor(0x2e, 0x34, 0x36), panel), 4.5) << name;
    for (const auto& panels : {light, dark})
      for (const QColor& panel : panels)
        EXPECT_GE(shareReadingOn(icon, panel), 0.15) << name << " on " << panel.name().toStdString();
  }
}

}  // namespace
}  // namespace quillo
