#pragma once
// One delivery run's work, apart from the delegate: the companion steps in order, and the
// reading of their outputs into one status line. It works only on its own copies of the run
// settings and may run on any thread.

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

#include "command.hpp"
#include "outcome.hpp"
#include "kit/display_model.hpp"

namespace quillo {

// The settings of one run, copied when it starts.
struct RunSettings {
  bool delivery = false;
  QString token;
  std::optional<QString> webhook;
  QString origin;
  DeliveryDestination destination = DeliveryDestination::printer;
  DisplayModel model = DisplayModel::og;
  DisplayPhotos photos = DisplayPhotos::threshold;
  DisplayLayout layout = DisplayLayout::whole;
  QString printer;
  int pageLimit = 3;
  bool automatic = false;
  QString companion;  // path of quillo-print
  QString renderer;   // path of quillo-render
  QString home;       // where the companion keeps its state (.config/quillo)
  // How long one companion run may take before it is ended.
  std::chrono::milliseconds limit = std::chrono::minutes(10);
};

// The run's effects, so that each can be watched or replaced.
struct RunEffects {
  // Runs quillo-print with the arguments and the variables to set in its environment.
  std::function<CommandResult(const QString& companion, const QStringList&, const QHash<QString, QString>&)> companion;
  // Renders the display frame; on failure the error's description.
  std::function<std::optional<QString>(const QString& pdf, const QString& frame, DisplayModel, DisplayPhotos,
                                           DisplayLayout)>
      render;
  // Reads a whole file of at most `limit` bytes; none when it cannot be read or is larger.
  std::function<std::optional<QByteArray>(const QString& path, qint64 limit)> readFile;
  // A print queue's description, as CUPS gives it; the name when it has none.
  std::function<QString(const QString& queue)> printerTitle;
  // The clock.
  std::function<QDateTime()> now;
};

// command() with `limit`, renderFrame(), libcups, the file system and the system clock.
RunEffects standardRunEffects(std::chrono::milliseconds limit = std::chrono::minutes(10), QString renderer = {});

// Checks for the latest issue and, for a delivery, prints it and/or uploads its front page.
// Returns how the run ended, with its status text (not yet cut to length).
Outcome deliveryCycle(const RunSettings& run, const RunEffects& effects);

// The notification for what a run delivered (told only with "Notify on delivery"); none when it
// delivered nothing new.
std::optional<Notice> deliveredNotice(const Outcome& outcome);

// How a successful "print" run ended, judged by its quiet outcomes, each a whole output line.
enum class PrintOutcome { submitted, alreadyPrinted, permissionChanged };
PrintOutcome judgePrint(const QString& output);

// Whether a successful "sync" run's JSON result says the frame was uploaded before.
bool alreadySynced(const QString& output);

// The first `count` user-perceived characters (grapheme clusters) of `text`.
QString firstCharacters(const QString& text, int count);

}  // namespace quillo
