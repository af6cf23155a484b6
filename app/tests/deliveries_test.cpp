// The Deliveries list, built from a folder of receipts as the companion writes them (per-issue
// print receipts of the current and of earlier versions, reprints, display receipts), and the
// window that shows it.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QTreeWidget>

#include "app/tests/app_test_support.hpp"
#include "deliveries.hpp"
#include "deliveries_window.hpp"

namespace quillo {
namespace {

class Deliveries : public ::testing::Test {
 protected:
  // The state folder is .config/quillo inside the temporary home, and every relative path given to
  // write lands beneath it.
  QString state() const { return QString::fromStdString(home / ".config/quillo"); }

  // Missing parent folders are made first, so callers can name nested paths such as
  // displays/aaaa/uploaded/X.json. When mtime is given, the file's modification time is set to
  // those epoch seconds after writing. The reader dates time-less receipts and records by that
  // time, and for upload records it decides which files are read at all.
  void write(const QString& relative, const std::string& text, std::optional<qint64> mtime = std::nullopt) {
    const QString path = state() + QLatin1Char('/') + relative;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    test::write_file(path.toStdString(), text);
    if (mtime) {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      ASSERT_TRUE(file.setFileTime(QDateTime::fromSecsSinceEpoch(*mtime), QFileDevice::FileModificationTime));
    }
  }

  // Builds a print receipt as JSON. printedAt is left out when at is empty, which is the shape an
  // earlier version wrote, and reprints is spliced in as raw JSON when non-empty. The job number
  // is the issue without its first character, so issue must not be empty: "A3" gives a receipt
  // ending in Office_Laser-3.
  static std::string receipt(const std::string& issue, std::optional<qint64> at, const std::string& reprints = "") {
    std::string text = "{\n  \"issue\": \"" + issue + "\",\n";
    if (at) text += "  \"printedAt\": " + std::to_string(*at) + ",\n";
    text += "  \"printer\": \"Office_Laser\",\n  \"receipt\": \"request id is Office_Laser-" + issue.substr(1) +
            " (1 file(s))\"";
    if (!reprints.empty()) text += ",\n  \"reprints\": " + reprints;
    return text + "\n}";
  }

  // Each test gets a fresh home, so receipts written by one test are never seen by another.
  test::TempDir home;
};

// One day in seconds; issues in these tests are spaced by whole days from base.
constexpr qint64 day = 86400;
// Epoch seconds that every recorded time and file time in these tests is offset from.
constexpr qint64 base = 1765800000;

TEST_F(Deliveries, ListIsBuiltFromReceiptsOfEveryShapeNewestFirst) {
  // New receipts carry their time; one of an earlier version is dated by its file.
  write("printed/A3.json", receipt("A3", base + 3 * day,
                                   R"([{"printedAt": )" + std::to_string(base + 3 * day + 600) +
                                       R"j(, "printer": "Hall_Laser", "receipt": "request id is Hall_Laser-12 (1 file(s))"}])j"));
  write("printed/A2.json", receipt("A2", base + 2 * day));
  // A1 records no printedAt, so it is ordered by its file time, base + 1 day, which is older than
  // A2's base + 2 days.
  write("printed/A1.json", receipt("A1", std::nullopt), base + day);
  // The display took A3's frame and, on another display, A4's (not printed).
  write("displays/aaaa/last-synced.json", R"({"digest":"d","issue":"A3","uploadedAt":)" + std::to_string(base + 3 * day + 60) + "}");
  // A4 was only shown, never printed, yet its upload time of base + 4 days is the newest of all,
  // so it leads.
  write("displays/bbbb/last-synced.json", R"({"digest":"d","issue":"A4","uploadedAt":)" + std::to_string(base + 4 * day) + "}");
  // Not receipts: damaged, or something else.
  write("printed/A0.json", "");
  write("printed/notes.txt", "x");

  const auto list = deliveries::read(state());
  // Newest first: A4 (base + 4 days), A3 (base + 3 days), A2 (base + 2 days), then A1, dated only
  // by its file at base + 1 day.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].issue, "A4");
  EXPECT_FALSE(list[0].printed);
  EXPECT_EQ(list[0].shown, QDateTime::fromSecsSinceEpoch(base + 4 * day));

  EXPECT_EQ(list[1].issue, "A3");
  ASSERT_TRUE(list[1].printed);
  EXPECT_EQ(list[1].printed->at, QDateTime::fromSecsSinceEpoch(base + 3 * day));
  EXPECT_EQ(list[1].printed->printer, "Office_Laser");
  // The job id is cut out of the receipt's lp answer text, the same way deliveries::jobId does it.
  EXPECT_EQ(list[1].printed->jobId, "Office_Laser-3");
  ASSERT_EQ(list[1].reprints.size(), 1u);
  EXPECT_EQ(list[1].reprints[0].at, QDateTime::fromSecsSinceEpoch(base + 3 * day + 600));
  EXPECT_EQ(list[1].reprints[0].printer, "Hall_Laser");
  EXPECT_EQ(list[1].reprints[0].jobId, "Hall_Laser-12");
  EXPECT_EQ(list[1].shown, QDateTime::fromSecsSinceEpoch(base + 3 * day + 60));

  EXPECT_EQ(list[2].issue, "A2");
  // No display record names A2, so its shown time stays empty.
  EXPECT_FALSE(list[2].shown);
  // The receipt of an earlier version shows no time.
  EXPECT_EQ(list[3].issue, "A1");
  ASSERT_TRUE(list[3].printed);
  EXPECT_FALSE(list[3].printed->at);
  EXPECT_EQ(list[3].printed->jobId, "Office_Laser-1");

  // A4 leads the list but was never printed, so the latest printed issue is A3.
  EXPECT_EQ(deliveries::latestPrinted(state())->issue, "A3");
}

TEST_F(Deliveries, ShowsTheLatestFourteen) {
  // Twenty receipts, B101 to B120, printed one day apart.
  for (int i = 1; i <= 20; ++i) {
    const std::string issue = "B" + std::to_string(100 + i);
    write(QString::fromStdString("printed/" + issue + ".json"), receipt(issue, base + i * day));
  }
  const auto list = deliveries::read(state());
  // Only fourteen are kept, counting down from B120 to B107 (120 − 13).
  ASSERT_EQ(list.size(), 14u);
  EXPECT_EQ(list.front().issue, "B120");
  EXPECT_EQ(list.back().issue, "B107");
  // A state folder that does not exist gives an empty list and no latest printed issue, not an
  // error.
  EXPECT_TRUE(deliveries::read(state() + "/nothing").empty());
  EXPECT_FALSE(deliveries::latestPrinted(state() + "/nothing"));
}

// Ten years of receipts, each file written just after the time it records: the latest
// fourteen, where an old issue printed again lately keeps its place, one shown on a display
// lately comes first with its print job, and a receipt of an earlier version counts by its
// file's time.
TEST_F(Deliveries, TenYearsOfReceiptsGiveTheLatestFourteen) {
  // 3650 receipts, D0 to D3649, each recording base + i days, with its file written 60 s after
  // that time.
  for (int i = 0; i < 3650; ++i) {
    const std::string issue = "D" + std::to_string(i);
    write(QString::fromStdString("printed/" + issue + ".json"), receipt(issue, base + i * day), base + i * day + 60);
  }
  // D100 is rewritten with a reprint at the newest time, file time included; it still does not
  // appear among the expected fourteen.
  write("printed/D100.json",
        receipt("D100", base + 100 * day, R"([{"printedAt": )" + std::to_string(base + 3649 * day + 600) + "}]"),
        base + 3649 * day + 600);
  // D200 is shown an hour after the last print, which moves it to the front.
  write("displays/aaaa/last-synced.json",
        R"({"digest":"d","issue":"D200","uploadedAt":)" + std::to_string(base + 3649 * day + 3600) + "}");
  // E1 has no recorded time, and its file time is base + 3640 days + 120 s. That is after D3640's
  // recorded print and before D3641's, so it sits between them.
  write("printed/E1.json", receipt("E1", std::nullopt), base + 3640 * day + 120);

  // Expected: D200, then the nine issues D3649 down to D3641, then E1, then D3640, D3639, D3638,
  // fourteen in all.
  QStringList expected{QStringLiteral("D200")};
  for (int i = 3649; i > 3640; --i) expected << QStringLiteral("D%1").arg(i);
  expected << QStringLiteral("E1") << QStringLiteral("D3640") << QStringLiteral("D3639") << QStringLiteral("D3638");
  const auto list = deliveries::read(state());
  QStringList issues;
  for (const auto& delivery : list) issues << delivery.issue;
  EXPECT_EQ(issues, expected);
  ASSERT_FALSE(list.empty());
  ASSERT_TRUE(list[0].printed);
  // D200 leads by its display time but keeps its own print time of base + 200 days.
  EXPECT_EQ(list[0].printed->at, QDateTime::fromSecsSinceEpoch(base + 200 * day));
  EXPECT_EQ(list[0].shown, QDateTime::fromSecsSinceEpoch(base + 3649 * day + 3600));
  EXPECT_EQ(deliveries::latestPrinted(state())->issue, "D200");
  // Without the display's receipt the newest print comes first.
  QFile::remove(state() + "/displays/aaaa/last-synced.json");
  EXPECT_EQ(deliveries::latestPrinted(state())->issue, "D3649");
  EXPECT_EQ(deliveries::read(state())[0].issue, "D3649");
}

// Ten years of receipts and of one display's upload records (each issue shown half an hour after
// it was printed, each record written a minute after the time it records): the latest fourteen,
// ordered by the times the records hold.
TEST_F(Deliveries, TenYearsOfUploadRecordsGiveTheLatestFourteen) {
  const auto uploadRecord = [](const std::string& issue, qint64 at) {
    return R"({"digest":"d","issue":")" + issue + R"(","uploadedAt":)" + std::to_string(at) + "}";
  };
  // Each issue is shown 1800 s, half an hour, after its print day begins.
  const auto shownAt = [](int i) { return base + i * day + 1800; };
  for (int i = 0; i < 3650; ++i) {
    const std::string issue = "D" + std::to_string(i);
    write(QString::fromStdString("printed/" + issue + ".json"), receipt(issue, base + i * day), base + i * day + 60);
    // Every upload record is written a minute after the time it holds, like the receipts beside
    // it.
    write(QString::fromStdString("displays/aaaa/uploaded/" + issue + ".json"), uploadRecord(issue, shownAt(i)),
          shownAt(i) + 60);
  }
  // Returns n issue names counting down from D<from>; newest(3649, 3) is D3649, D3648, D3647.
  const auto newest = [](int from, int n) {
    QStringList issues;
    for (int i = from; i > from - n; --i) issues << QStringLiteral("D%1").arg(i);
    return issues;
  };
  // A file written only for one case, with the file time to give it.
  struct File {
    QString path;
    std::string text;
    qint64 mtime;
  };
  struct Case {
    const char* what;
    std::vector<File> files;  // written for the case, then put back
    QStringList expected;
    QString latestPrinted;
  };
  // Worked cases: F1 holds base + 3645 days + 7200 s, which is after D3645 was shown (+1800 s) and
  // before D3646. That gives four newer issues, F1, then nine older. G1 has no uploadedAt, so its
  // file time places it right after D3647 in the same way.
  const std::vector<Case> cases{
      {"every issue shown after it was printed", {}, newest(3649, 14), "D3649"},
      {"an old issue shown again lately comes first, with its print",
       {{"displays/aaaa/uploaded/D200.json", uploadRecord("D200", base + 3649 * day + 3600), base + 3649 * day + 3660}},
       QStringList{"D200"} + newest(3649, 13),
       "D200"},
      {"a record touched lately is ordered by the time it holds",
       {{"displays/aaaa/uploaded/D5.json", uploadRecord("D5", shownAt(5)), base + 3649 * day + 7200}},
       newest(3649, 14),
       "D3649"},
      {"a record filed before the latest fourteen is not read, whatever time it holds",
       {{"displays/aaaa/uploaded/D7.json", uploadRecord("D7", base + 3649 * day + 9000), shownAt(7) + 60}},
       newest(3649, 14),
       "D3649"},
      {"an issue shown on a second display and never printed",
       {{"displays/bbbb/uploaded/F1.json", uploadRecord("F1", base + 3645 * day + 7200), base + 3645 * day + 7260}},
       newest(3649, 4) + QStringList{"F1"} + newest(3645, 9),
       "D3649"},
      {"a record without its time is dated by its file",
       {{"displays/bbbb/uploaded/G1.json", R"({"digest":"d","issue":"G1"})", base + 3647 * day + 7200}},
       newest(3649, 2) + QStringList{"G1"} + newest(3647, 11),
       "D3649"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A case's files add to or overwrite the ten years written above, so each case differs from
    // that base set only by these files.
    for (const File& file : c.files) write(file.path, file.text, file.mtime);
    const auto list = deliveries::read(state());
    QStringList issues;
    for (const auto& delivery : list) issues << delivery.issue;
    EXPECT_EQ(issues, c.expected);
    for (const auto& delivery : list) {
      // Only D issues have receipts. F1 and G1 were only shown, and each D issue's print time is
      // base plus its number of days, so D3649 gives base + 3649 × day.
      const bool dated = delivery.issue.startsWith(QLatin1Char('D'));
      EXPECT_EQ(delivery.printed.has_value(), dated) << delivery.issue.toStdString();
      if (dated && delivery.printed) {
        EXPECT_EQ(delivery.printed->at, QDateTime::fromSecsSinceEpoch(base + delivery.issue.mid(1).toLongLong() * day));
      }
      EXPECT_TRUE(delivery.shown) << delivery.issue.toStdString();
    }
    EXPECT_EQ(deliveries::latestPrinted(state())->issue, c.latestPrinted);
    // Puts the set back for the next case. Files outside displays/aaaa/ are removed. Files inside
    // it get their original record and file time again, with the number taken from the name:
    // D200.json gives 200.
    for (const File& file : c.files) {
      if (!file.path.startsWith(QStringLiteral("displays/aaaa/"))) {
        QFile::remove(state() + QLatin1Char('/') + file.path);
        continue;
      }
      const int i = QFileInfo(file.path).completeBaseName().mid(1).toInt();
      write(file.path, uploadRecord("D" + std::to_string(i), shownAt(i)), shownAt(i) + 60);
    }
  }
}

TEST(DeliveriesJobId, IsReadFromLpsAnswer) {
  // The id is the word after "request id is"; empty text or any other wording gives an empty id
  // rather than a failure.
  EXPECT_EQ(deliveries::jobId("request id is Office_Laser-7 (1 file(s))"), "Office_Laser-7");
  EXPECT_EQ(deliveries::jobId(""), "");
  EXPECT_EQ(deliveries::jobId("Confirmed printed by hand"), "");
}

TEST_F(Deliveries, WindowShowsOneRowPerIssueReadCellByCell) {
  // A QApplication must exist before any widget is built.
  test::qt_app();
  write("printed/A1.json", receipt("A1", std::nullopt,
                                   R"([{"printedAt": )" + std::to_string(base) +
                                       R"j(, "printer": "Office_Laser", "receipt": "request id is Office_Laser-9 (1 file(s))"}])j"));
  // Maps the queue name to the label shown in cells and in speech; any other queue name passes
  // through unchanged.
  const auto describe = [](const QString& queue) {
    return queue == QLatin1String("Office_Laser") ? QStringLiteral("Office laser (hall)") : queue;
  };
  DeliveriesWindow window(describe);
  window.show(deliveries::read(state()));
  auto* table = window.findChild<QTreeWidget*>(QStringLiteral("deliveryList"));
  ASSERT_NE(table, nullptr);
  // One receipt gives one row; the reprint stays in that row as a second line in each cell.
  ASSERT_EQ(table->topLevelItemCount(), 1);
  QTreeWidgetItem* row = table->topLevelItem(0);
  EXPECT_EQ(row->text(0), "A1");
  // The receipt has no time, so the first line reads "time not recorded". The reprint's line
  // starts with "again ", and only that start is fixed here.
  EXPECT_TRUE(row->text(1).startsWith(QStringLiteral("time not recorded\nagain "))) << row->text(1).toStdString();
  // Job numbers come from the ids Office_Laser-1 and Office_Laser-9, each after the queue's label.
  EXPECT_EQ(row->text(2), QStringLiteral("Office laser (hall) · job 1\nOffice laser (hall) · job 9"));
  EXPECT_EQ(row->text(3), QStringLiteral("—"));
  // The row's sentence is its first cell's tool tip; screen readers read each cell as itself
  // (under its column header), never the whole row in every cell.
  const QString spoken = row->toolTip(0);
  EXPECT_TRUE(spoken.startsWith(QStringLiteral("A1, printed time not recorded on Office laser (hall) · job 1, "
                                               "printed again ")))
      << spoken.toStdString();
  EXPECT_TRUE(spoken.endsWith(QStringLiteral("not shown on the display."))) << spoken.toStdString();
  EXPECT_EQ(row->data(0, Qt::AccessibleTextRole).toString(), QStringLiteral("A1"));
  // For screen readers the cell's line break becomes ", ", so two lines are read as one phrase.
  EXPECT_EQ(row->data(2, Qt::AccessibleTextRole).toString(),
            QStringLiteral("Office laser (hall) · job 1, Office laser (hall) · job 9"));
  EXPECT_EQ(row->data(3, Qt::AccessibleTextRole).toString(), QStringLiteral("not shown"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(table)->text(QAccessible::Name), QStringLiteral("Deliveries"));
}

// A week of deliveries as a person would look at it; with QUILLO_SNAPSHOT_DIR set (scripts/snapshots)
// the window's picture is written there as deliveries.png.
TEST_F(Deliveries, WindowPicture) {
  test::qt_app();
  // The hour the seven issues are printed at; they are spaced by whole days before it.
  const qint64 morning = 1765782000;  // 07:00 UTC
  for (int i = 0; i < 7; ++i) {
    // i == 0 is spelled out because std::to_string(9) gives one digit, and every other issue name
    // has two.
    const std::string issue = (i == 0 ? "2026-12-09" : "2026-12-" + std::to_string(9 + i)) + "-morning";
    // Only the sixth issue (i == 5) gets a reprint, 2400 s after its print.
    const std::string reprint =
        i == 5 ? R"j([{"printedAt": )j" + std::to_string(morning - (6 - i) * day + 2400) +
                     R"j(, "printer": "Office_Laser", "receipt": "request id is Office_Laser-52 (1 file(s))"}])j"
               : "";
    std::string text = "{\n  \"issue\": \"" + issue + "\",\n";
    // The first two receipts carry no printedAt, so they are dated by their file times.
    if (i > 1) text += "  \"printedAt\": " + std::to_string(morning - (6 - i) * day) + ",\n";
    text += "  \"printer\": \"Office_Laser\",\n  \"receipt\": \"request id is Office_Laser-" + std::to_string(40 + i) +
            " (1 file(s))\"";
    if (!reprint.empty()) text += ",\n  \"reprints\": " + reprint;
    // The file time is the print time: i = 6 gives morning itself, and each earlier issue is one
    // day before the next.
    write(QString::fromStdString("printed/" + issue + ".json"), text + "\n}", morning - (6 - i) * day);
  }
  // The display took each issue's front page; the last one's record is also its last-synced.json.
  for (int i = 2; i < 7; ++i) {
    const std::string issue = "2026-12-" + std::to_string(9 + i) + "-morning";
    write(QString::fromStdString("displays/aaaa/uploaded/" + issue + ".json"),
          R"({"digest":"d","displayModel":"og","httpStatus":200,"issue":")" + issue + R"(","uploadedAt":)" +
              std::to_string(morning - (6 - i) * day + 95) + "}");
  }
  write("displays/aaaa/last-synced.json",
        R"({"digest":"d","issue":"2026-12-15-morning","uploadedAt":)" + std::to_string(morning + 95) + "}");
  // The next morning's print is held: the printer refused it.
  write("pending-print.json", R"({"diagnosis":"Destination \"Office_Laser\" is not accepting jobs.","issue":"2026-12-16-morning","outcome":"refused","printer":"Office_Laser","startedAt":)" +
                                  std::to_string(morning + day) + R"(,"state":"submitting"})");
  DeliveriesWindow window([](const QString& queue) {
    return queue == QLatin1String("Office_Laser") ? QStringLiteral("Office laser (hall)") : queue;
  });
  window.show(deliveries::read(state()));
  // Pending events are handled so the layout is final before the window is grabbed.
  test::process_events();
  const QPixmap picture = window.grab();
  ASSERT_FALSE(picture.isNull());
  auto* list = window.findChild<QTreeWidget*>(QStringLiteral("deliveryList"));
  ASSERT_EQ(list->topLevelItemCount(), 8);
  EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("on hold: refused"));
  // Rows 1 to 5 are issues i = 6 down to 2, which all have upload records, so none shows "—" in
  // the display column.
  for (int row = 1; row < 6; ++row) EXPECT_NE(list->topLevelItem(row)->text(3), QStringLiteral("—")) << row;
  // Every column fits the window as it opens: no cell is cut.
  int widths = 0;
  // Each line of each cell must be narrower than its column, so a new longer wording fails here
  // before it is cut on screen.
  for (int column = 0; column < list->columnCount(); ++column) {
    widths += list->columnWidth(column);
    for (int row = 0; row < list->topLevelItemCount(); ++row)
      for (const QString& line : list->topLevelItem(row)->text(column).split('\n'))
        EXPECT_LT(list->fontMetrics().horizontalAdvance(line), list->columnWidth(column))
            << line.toStdString() << " in a column " << list->columnWidth(column) << " wide";
  }
  // The columns together fit the viewport, allowing one pixel.
  EXPECT_LE(widths, list->viewport()->width() + 1);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Deliveries"));
  const QByteArray folder = qgetenv("QUILLO_SNAPSHOT_DIR");
  // The picture is saved only when the variable is set; otherwise the test checks the layout
  // alone.
  if (!folder.isEmpty()) {
    ASSERT_TRUE(picture.save(QString::fromLocal8Bit(folder) + QStringLiteral("/deliveries.png")));
  }
}

}  // namespace
}  // namespace quillo
