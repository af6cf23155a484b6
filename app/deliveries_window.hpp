#pragma once
// The Deliveries window: the latest issues delivered, newest first, one row each: when it was
// printed (and printed again), on which printer with CUPS's job id, and when the display last
// took its frame. A table the keyboard walks row by row; screen readers read each cell once
// under its column header, and the chosen row when the window opens. Escape and Ctrl+W close it.

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "deliveries.hpp"

class QKeyEvent;
class QLabel;
class QTreeWidget;

namespace quillo {

class DeliveriesWindow : public QWidget {
  Q_OBJECT

 public:
  // `describe` gives a queue's description (its name when it has none).
  explicit DeliveriesWindow(std::function<QString(const QString&)> describe, QWidget* parent = nullptr);

  // Shows `list` (as deliveries::read gives it).
  void show(const std::vector<deliveries::Delivery>& list);

  // The cells of one row: issue, printed, printer, display; and the sentence read aloud.
  struct Row {
    QString issue, printed, printer, shown, spoken;
  };
  static Row row(const deliveries::Delivery& delivery, const std::function<QString(const QString&)>& describe);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<QString(const QString&)> describe_;
  QTreeWidget* table_ = nullptr;
  QLabel* empty_ = nullptr;
  bool announceSelection_ = false;
  QLabel* note_ = nullptr;  // how many issues are shown
  bool sized_ = false;      // the window was given its width when first shown
};

}  // namespace quillo
