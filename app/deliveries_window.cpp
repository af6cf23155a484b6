/*
 * Builds and fills the Deliveries window from a list of deliveries::Delivery values. The static
 * row() turns each delivery into four cell texts and one sentence to be read aloud. show()
 * rebuilds the table from those rows, updates the count note, sizes the window on its first call
 * and selects and focuses the first row. The describe callback is kept in describe_ and names
 * every printer. show() arms announceSelection_, which eventFilter consumes on the table's next
 * focus-in to send one accessibility focus event for the chosen cell.
 */
#include "deliveries_window.hpp"

#include <QAccessible>
#include <QHeaderView>
#include <QTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <algorithm>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace quillo {

namespace {

// "Tue 15 Dec, 6:35 AM" as this desktop writes dates and times.
QString when(const std::optional<QDateTime>& at) {
  // A missing time gets a phrase instead of an empty string, so the cell and the spoken sentence
  // still read sensibly.
  if (!at) return QStringLiteral("time not recorded");
  const QLocale locale;
  // The locale's short time format may include seconds, and removing ":ss" drops them; for example
  // "h:mm:ss AP" becomes "h:mm AP", and a format without ":ss" is left as it is.
  QString time = locale.timeFormat(QLocale::ShortFormat);
  time.remove(QStringLiteral(":ss"));
  return locale.toString(at->toLocalTime(), QStringLiteral("ddd d MMM, ") + time);
}

QString jobText(const deliveries::Job& job, const std::function<QString(const QString&)>& describe) {
  QString text = job.printer.isEmpty() ? QStringLiteral("a printer") : describe(job.printer);
  // CUPS's job id is the queue's name and a number: the number, so the printer is named once.
  if (!job.jobId.isEmpty()) {
    // Example: for "Office_Laser-7" the last dash is at index 12, so number is "7" and the text
    // ends " · job 7". When there is no dash (-1), the dash is first (0), or nothing follows it,
    // the whole id is kept.
    const qsizetype dash = job.jobId.lastIndexOf(QLatin1Char('-'));
    const QString number = job.jobId.mid(dash + 1);
    text += QStringLiteral(" · job ") + (dash > 0 && !number.isEmpty() ? number : job.jobId);
  }
  return text;
}

}  // namespace

DeliveriesWindow::Row DeliveriesWindow::row(const deliveries::Delivery& delivery,
                                            const std::function<QString(const QString&)>& describe) {
  Row made;
  made.issue = delivery.issue;
  // Phrases are gathered here and joined with commas, with a full stop added at the end.
  QStringList spoken{delivery.issue};
  if (delivery.printed) {
    // The two lists get one line per job, first print then each reprint in list order, so that
    // once joined with newlines the Printed and Printer columns line up line by line.
    QStringList printed{when(delivery.printed->at)};
    QStringList printers{jobText(*delivery.printed, describe)};
    spoken << QStringLiteral("printed %1 on %2").arg(printed.front(), printers.front());
    for (const deliveries::Job& again : delivery.reprints) {
      printed << QStringLiteral("again ") + when(again.at);
      printers << jobText(again, describe);
      spoken << QStringLiteral("printed again %1 on %2").arg(when(again.at), jobText(again, describe));
    }
    made.printed = printed.join(QLatin1Char('\n'));
    made.printer = printers.join(QLatin1Char('\n'));
  } else if (delivery.printHeld) {
    made.printed = delivery.printRefused ? QStringLiteral("on hold: refused") : QStringLiteral("on hold: unsure");
    spoken << (delivery.printRefused ? QStringLiteral("printing on hold: the printer refused it")
                                     : QStringLiteral("printing on hold: it may or may not have printed"));
  } else {
    made.printed = QStringLiteral("not printed");
    spoken << made.printed;
  }
  // A display hold only shows while no upload time is known; once shown has a value, the time is
  // displayed even if a marker remains.
  if (delivery.displayHeld && !delivery.shown) {
    made.shown = QStringLiteral("on hold");
    spoken << QStringLiteral("display on hold: may or may not have been shown");
  } else {
    made.shown = delivery.shown ? when(delivery.shown) : QStringLiteral("—");
    spoken << (delivery.shown ? QStringLiteral("shown on the display %1").arg(made.shown)
                              : QStringLiteral("not shown on the display"));
  }
  made.spoken = spoken.join(QStringLiteral(", ")) + QLatin1Char('.');
  return made;
}

DeliveriesWindow::DeliveriesWindow(std::function<QString(const QString&)> describe, QWidget* parent)
    : QWidget(parent), describe_(std::move(describe)) {
  // The desktop shows "Deliveries — Quillo": Qt adds the application's display name.
  setWindowTitle(QStringLiteral("Deliveries"));
  setObjectName(QStringLiteral("deliveries"));
  resize(640, 420);
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(QStringLiteral("Deliveries"), this);
  QFont font = heading->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.3);
  heading->setFont(font);
  heading->setAccessibleName(QStringLiteral("Deliveries"));
  layout->addWidget(heading);
  note_ = new QLabel(this);
  note_->setObjectName(QStringLiteral("deliveriesNote"));
  note_->setWordWrap(true);
  layout->addWidget(note_);
  QLabel* note = note_;

  table_ = new QTreeWidget(this);
  table_->setObjectName(QStringLiteral("deliveryList"));
  table_->setAccessibleName(QStringLiteral("Deliveries"));

  table_->setRootIsDecorated(false);
  table_->setUniformRowHeights(false);
  table_->setAlternatingRowColors(true);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setHeaderLabels({QStringLiteral("Issue"), QStringLiteral("Printed"), QStringLiteral("Printer and job"),
                           QStringLiteral("Display")});
  table_->header()->setStretchLastSection(true);
  note->setBuddy(table_);
  // The filter lets eventFilter see the table's focus-in, which triggers the one-time announcement
  // of the chosen row.
  table_->installEventFilter(this);
  layout->addWidget(table_, 1);
  empty_ = new QLabel(QStringLiteral("Nothing delivered yet."), this);
  empty_->hide();
  layout->addWidget(empty_);

  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("closeDeliveries"));
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  buttons->addWidget(close);
  layout->addLayout(buttons);
  // Tab moves from the table straight to Close; the labels take no focus.
  setTabOrder(table_, close);
}

void DeliveriesWindow::show(const std::vector<deliveries::Delivery>& list) {
  // Each call rebuilds the rows from scratch, so calling show() again with a new list replaces
  // what was there.
  table_->clear();
  for (const deliveries::Delivery& delivery : list) {
    const Row cells = row(delivery, describe_);
    auto* item = new QTreeWidgetItem(table_, {cells.issue, cells.printed, cells.printer, cells.shown});
    // Each cell is read as itself, its lines as one phrase; the column headers come from the
    // table. The row's sentence is the tool tip of its first cell.
    for (int column = 0; column < 4; ++column) {
      // The accessible text differs from the visible text: multi-line cells are read as one
      // comma-separated phrase, the dash of an issue never shown is read as "not shown", and an
      // empty printer cell (no print receipt) is read as "none".
      QString text = item->text(column);
      text.replace(QLatin1Char('\n'), QStringLiteral(", "));
      if (column == 3 && !delivery.shown) text = QStringLiteral("not shown");
      if (column == 2 && text.isEmpty()) text = QStringLiteral("none");
      item->setData(column, Qt::AccessibleTextRole, text);
    }
    item->setToolTip(0, cells.spoken);
  }
  // What is shown, counted.
  const auto count = static_cast<int>(list.size());
  // Example: 14 entries (shownIssues) give "The latest 14 issues…", 1 gives "1 issue…", and 3 give
  // "3 issues…". With 0 the note is hidden and empty_ is shown instead.
  note_->setText(count == deliveries::shownIssues
                     ? QStringLiteral("The latest %1 issues, newest first, as Quillo's receipts record them.").arg(count)
                 : count == 1 ? QStringLiteral("1 issue, as Quillo's receipts record it.")
                              : QStringLiteral("%1 issues, newest first, as Quillo's receipts record them.").arg(count));
  note_->setVisible(count > 0);
  table_->setAccessibleDescription(note_->text());
  // Room between the columns, as between the settings window's rows; the window opens as wide
  // as they need (within the screen), so that none is cut. (Measured once it is shown and
  // polished: its style sets the font the columns are measured in.)
  const bool first = !sized_;
  // The first call shows the window before measuring, because column widths depend on the font the
  // style sets when it polishes the window. Later calls skip the resize and keep whatever width
  // the window has.
  if (first) {
    QWidget::show();
    sized_ = true;
  }
  int needed = 0;
  for (int column = 0; column < 4; ++column) {
    table_->resizeColumnToContents(column);
    // Every column but the last gets 16 extra pixels of spacing; the last one stretches to fill
    // the row.
    if (column < 3) table_->setColumnWidth(column, table_->columnWidth(column) + 16);
    needed += table_->columnWidth(column);
  }
  if (first) {
    // What is around the table's columns: the window's margins, the table's frame and a
    // scroll bar.
    const int around = width() - table_->viewport()->width() +
                       table_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, table_) + 4;
    // Example: columns needing 700 pixels with 40 around give 740, capped at the screen's
    // available width; a total under 640 still opens at 640.
    int wanted = std::max(640, needed + around);
    if (const QScreen* screen = this->screen()) wanted = std::min(wanted, screen->availableGeometry().width());
    resize(wanted, height());
  }
  empty_->setVisible(list.empty());
  // Selecting the first row gives the keyboard a starting point; with no rows nothing is selected.
  if (table_->topLevelItemCount() > 0) table_->setCurrentItem(table_->topLevelItem(0));
  QWidget::show();
  raise();
  activateWindow();
  table_->setFocus();
  // Armed here and consumed by eventFilter on the table's next focus-in.
  announceSelection_ = true;
}

bool DeliveriesWindow::eventFilter(QObject* watched, QEvent* event) {
  // The table that gets the focus as the window opens says which row is chosen: its own focus
  // event names only the table.
  if (watched == table_ && event->type() == QEvent::FocusIn && announceSelection_) {
    // The flag is cleared at once, so each show() produces at most one announcement.
    announceSelection_ = false;
    // Deferred to a later pass of the event loop, so this focus event follows the table's own,
    // which names only the table.
    QTimer::singleShot(0, this, [this] {
      QTreeWidgetItem* current = table_->currentItem();
      QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(table_);
      // The conditions are checked again when the deferred call runs, because the row may be gone
      // or focus may have left the table by then.
      if (!current || !tree || !tree->tableInterface() || !table_->hasFocus()) return;
      QAccessibleInterface* cell = tree->tableInterface()->cellAt(table_->indexOfTopLevelItem(current), 0);
      if (!cell) return;
      QAccessibleEvent focus(table_, QAccessible::Focus);
      focus.setChild(tree->indexOfChild(cell));
      QAccessible::updateAccessibility(&focus);
    });
  }
  return QWidget::eventFilter(watched, event);
}

void DeliveriesWindow::keyPressEvent(QKeyEvent* event) {
  // The modifiers must equal Control exactly, so Ctrl+Shift+W is passed on rather than closing the
  // window.
  if (event->key() == Qt::Key_Escape || (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier)) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace quillo
