// The latest issue as the application finds it in the companion's feed directory, and the
// display preview rendered beside it.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <cstdlib>

#include "app/tests/app_test_support.hpp"
#include "previews.hpp"
#include "tests/support/pdf_builder.hpp"

namespace quillo {
namespace {

class Previews : public ::testing::Test {
 protected:
  // The token and its origin are set so that the delegate looks in the same feed directory that
  // feed holds. mkpath also creates feed itself, plus the sub folder the escape cases need.
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    delegate = test::make_delegate(home / "settings.ini", desktop);
    delegate->defaults->setValue("origin", "https://news.example");
    delegate->unlockedToken = QStringLiteral("key-1");
    delegate->keyOrigin = delegate->origin();
    feed = feedDirectory(QString::fromStdString(home.path()), QStringLiteral("https://news.example"),
                         QStringLiteral("key-1"));
    ASSERT_TRUE(QDir().mkpath(feed + "/sub"));
  }

  // The record is written as raw text, so cases can hand the reader broken or wrongly shaped JSON.
  void writeRecord(const std::string& json) { test::write_file((feed + "/latest.json").toStdString(), json); }
  // The path is pasted into the JSON without escaping. That works for these temporary paths, which
  // contain no quote or backslash.
  void pointAt(const QString& pdf) { writeRecord(R"({"issue":"A1","pdf":")" + pdf.toStdString() + "\"}"); }

  test::TempDir home;
  std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
  std::unique_ptr<AppDelegate> delegate;
  QString feed;
};

// The expected digest comes from sha256sum in a shell, not from the code under test. cut keeps the
// 64 hex characters and drops the trailing " -" that sha256sum adds.
TEST(FeedDirectory, IsTheConnectionDigestUnderTheHomeFolder) {
  // SHA-256 of "https://news.example\nkey-1".
  EXPECT_EQ(feedDirectory("/home/ann", "https://news.example", "key-1"),
            QString("/home/ann/.config/quillo/feeds/") +
                QString::fromStdString(test::run_process({"/bin/sh", "-c",
                                                         "printf 'https://news.example\\nkey-1' | sha256sum | cut -c1-64"})
                                           .out)
                    .trimmed());
  // Slashes around the origin are ignored, so both spellings map to one directory; a different key
  // gives a different one.
  EXPECT_EQ(feedDirectory("/h", "https://news.example/", "k"), feedDirectory("/h", "https://news.example", "k"));
  EXPECT_EQ(feedDirectory("/h", "//https://news.example//", "k"), feedDirectory("/h", "https://news.example", "k"));
  EXPECT_NE(feedDirectory("/h", "https://news.example", "k"), feedDirectory("/h", "https://news.example", "k2"));
}

TEST_F(Previews, CachedIssueMustLieDirectlyInTheFeedDirectory) {
  // Three real PDFs are placed: one directly in the feed directory, one in its sub folder and one
  // in its parent. Only the first may ever be found.
  const QString parent = QFileInfo(feed).path();
  for (const QString& file : {feed + "/A1.pdf", feed + "/sub/B1.pdf", parent + "/C1.pdf"})
    test::write_file(file.toStdString(), "%PDF-1.7\n");

  struct Case {
    std::optional<std::string> record;  // none: no latest.json
    std::optional<QString> found;
  } cases[] = {
      {R"({"pdf":")" + (feed + "/A1.pdf").toStdString() + "\"}", feed + "/A1.pdf"},
      {R"({"pdf":")" + (feed + "/./A1.pdf").toStdString() + "\"}", feed + "/A1.pdf"},
      {R"({"pdf":")" + (feed + "/sub/../A1.pdf").toStdString() + "\"}", feed + "/A1.pdf"},
      {R"({"pdf":")" + (feed + "/sub/B1.pdf").toStdString() + "\"}", std::nullopt},     // a subfolder
      {R"({"pdf":")" + (feed + "/../C1.pdf").toStdString() + "\"}", std::nullopt},      // climbs out
      {R"({"pdf":")" + (parent + "/C1.pdf").toStdString() + "\"}", std::nullopt},       // the parent
      {R"({"pdf":")" + (feed + "/gone.pdf").toStdString() + "\"}", std::nullopt},       // deleted
      {R"({"pdf":")" + feed.toStdString() + "\"}", std::nullopt},                       // the folder itself
      {R"({"pdf":"A1.pdf"})", std::nullopt},                                            // relative
      {R"({"pdf":5})", std::nullopt},
      {R"(["pdf"])", std::nullopt},
      {R"({"pdf":")" + (feed + "/A1.pdf").toStdString() + "\"} trailing", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // latest.json is removed before each case, so a record from the previous case cannot answer for
  // this one.
  for (const Case& c : cases) {
    QFile::remove(feed + "/latest.json");
    if (c.record) writeRecord(*c.record);
    // The record text is printed on failure so the failing case can be told apart.
    EXPECT_EQ(delegate->cachedPDF(), c.found) << c.record.value_or("(no latest.json)");
  }

  // Even a valid record is not used once the key is locked again: cachedPDF returns nothing
  // without an unlocked token.
  pointAt(feed + "/A1.pdf");
  delegate->unlockedToken.reset();
  EXPECT_EQ(delegate->cachedPDF(), std::nullopt);
}

TEST_F(Previews, OriginWithATrailingSlashFindsTheSameIssue) {
  test::write_file((feed + "/A1.pdf").toStdString(), "%PDF-1.7\n");
  pointAt(feed + "/A1.pdf");
  // Only the saved origin changes; the lookup still resolves to the same directory because
  // feedDirectory ignores the trailing slash.
  delegate->defaults->setValue("origin", "https://news.example/");
  EXPECT_EQ(delegate->cachedPDF(), feed + "/A1.pdf");
}

TEST_F(Previews, ReadLatestIssueOpensThePdf) {
  // With no record there is nothing to open, and no call reaches the desktop.
  delegate->preview();
  EXPECT_TRUE(desktop->opened.empty());

  test::write_file((feed + "/A1.pdf").toStdString(), "%PDF-1.7\n");
  pointAt(feed + "/A1.pdf");
  delegate->preview();
  ASSERT_EQ(desktop->opened.size(), 1u);
  EXPECT_EQ(desktop->opened[0], QUrl::fromLocalFile(feed + "/A1.pdf"));
}

TEST_F(Previews, DisplayPreviewWithoutAnIssueAsksForACheck) {
  delegate->previewDisplay();
  EXPECT_EQ(delegate->status, QStringLiteral("Check for an issue first"));
  const auto items = test::menu_items(*delegate);
  EXPECT_EQ(items[0].first, QStringLiteral("Check for an issue first"));
  // The third menu item keeps its text but is disabled while there is no issue.
  EXPECT_EQ(items[2], std::pair(QStringLiteral("Read latest issue"), false));
  EXPECT_TRUE(desktop->opened.empty());
}

TEST_F(Previews, DisplayPreviewRendersTheModelChosenInTheWindow) {
  test::write_file((feed + "/A1.pdf").toStdString(), test::letter_pdf(2, "0 g 72 600 468 120 re f"));
  pointAt(feed + "/A1.pdf");
  delegate->defaults->setValue("displayModel", "og");
  // The saved model is og and the window's model is x. The preview must follow the window, and the
  // frame size then shows which model was used.
  delegate->form.set(&SettingsModel::display, DisplayModel(DisplayModel::x));  // chosen, not saved
  delegate->status = QStringLiteral("Saved · automatic delivery off");

  delegate->previewDisplay();
  ASSERT_TRUE(test::wait_for_preview(*delegate));
  // The preview frame is written beside the PDF, named after it.
  const QString frame = feed + "/A1.preview.png";
  ASSERT_EQ(desktop->opened.size(), 1u);
  EXPECT_EQ(desktop->opened[0], QUrl::fromLocalFile(frame));
  const QImage image(frame);
  EXPECT_EQ(image.size(), QSize(1872, 1404));
  EXPECT_FALSE(QFileInfo::exists(feed + "/A1.display.png"));  // never the delivery frame
  // A successful preview leaves the status line as it was.
  EXPECT_EQ(delegate->status, QStringLiteral("Saved · automatic delivery off"));
}

TEST_F(Previews, DisplayPreviewDrawsPhotosAsChosenInTheWindow) {
  // A grey picture: black under the threshold, a halftone when dithered.
  test::write_file((feed + "/A1.pdf").toStdString(),
                   test::letter_pdf(1, "q 300 0 0 200 150 300 cm BI /W 2 /H 2 /BPC 8 /CS /G /F /AHx ID 80808080> EI Q"));
  pointAt(feed + "/A1.pdf");
  delegate->defaults->setValue("displayModel", "og");
  delegate->defaults->setValue("displayPhotos", "threshold");
  delegate->form.set(&SettingsModel::photos, DisplayPhotos(DisplayPhotos::dithered));  // chosen, not saved

  delegate->previewDisplay();
  ASSERT_TRUE(test::wait_for_preview(*delegate));
  ASSERT_EQ(desktop->opened.size(), 1u);
  const QString expected = feed + "/expected.png";
  // The expected frame is rendered separately by the same renderer binary, where nullopt means no
  // error. Matching the dithered render and differing from the threshold render shows that the
  // window's unsaved choice was used.
  ASSERT_EQ(renderFrame(QString::fromStdString(test::quillo_render_bin), feed + "/A1.pdf", expected, DisplayModel::og, DisplayPhotos::dithered), std::nullopt);
  EXPECT_EQ(test::read_file((feed + "/A1.preview.png").toStdString()), test::read_file(expected.toStdString()));
  ASSERT_EQ(renderFrame(QString::fromStdString(test::quillo_render_bin), feed + "/A1.pdf", expected, DisplayModel::og, DisplayPhotos::threshold), std::nullopt);
  EXPECT_NE(test::read_file((feed + "/A1.preview.png").toStdString()), test::read_file(expected.toStdString()));

  // The page's top at full width, chosen and not saved either.
  delegate->form.set(&SettingsModel::layout, DisplayLayout(DisplayLayout::top));
  // The second preview overwrites the same A1.preview.png, so its comparison concerns the top
  // layout only.
  delegate->previewDisplay();
  ASSERT_TRUE(test::wait_for_preview(*delegate));
  ASSERT_EQ(renderFrame(QString::fromStdString(test::quillo_render_bin), feed + "/A1.pdf", expected, DisplayModel::og, DisplayPhotos::dithered, DisplayLayout::top),
            std::nullopt);
  EXPECT_EQ(test::read_file((feed + "/A1.preview.png").toStdString()), test::read_file(expected.toStdString()));
}

TEST_F(Previews, DisplayPreviewReportsTheRenderersError) {
  test::PdfLayout landscape;
  test::PdfPage page;
  // The media box is wider than it is tall, which the renderer refuses.
  page.media_box = test::PdfBox{0, 0, 792, 612};
  landscape.pages.push_back(page);
  test::write_file((feed + "/A1.pdf").toStdString(), test::build_pdf(landscape));
  pointAt(feed + "/A1.pdf");

  delegate->previewDisplay();
  ASSERT_TRUE(test::wait_for_preview(*delegate));
  // The renderer's message becomes both the delegate's status and the form's status, and no frame
  // is opened.
  EXPECT_EQ(delegate->status, QStringLiteral("The issue must contain portrait US Letter pages."));
  EXPECT_EQ(delegate->form.status, delegate->status);
  EXPECT_TRUE(desktop->opened.empty());
}

}  // namespace
}  // namespace quillo
