/*
 * Reads the delivery history on a worker thread and skips the read when nothing changed since the
 * last one. `signature` strings together the modification times of printed/, the displays folder,
 * the print marker, and each connection's receipt, upload folder and sync marker.
 * `History::refresh` compares that signature with the last reading's and calls `read` only when
 * they differ. Only one reading runs at a time, and calls made meanwhile queue a single rerun.
 */
#include "history.hpp"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "common/records.hpp"
#include "common/state_layout.hpp"

namespace quillo::history {

namespace {

// A folder's or file's modification time in nanoseconds; 0 when it is not there.
qint64 modifiedNs(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  // Seconds and nanoseconds folded into one count: 2 s and 5 ns give 2000000005.
  return static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

QString displaysFolder(const QString& state) {
  return state + QLatin1Char('/') + QString::fromUtf8(state_layout::displays_dir.data(), state_layout::displays_dir.size());
}

}  // namespace

std::vector<ReceiptFile> newestFirst(const QString& folder) {
  std::vector<ReceiptFile> files;
  const QDir dir(folder);
  for (const QFileInfo& file : dir.entryInfoList({QStringLiteral("*.json")}, QDir::Files))
    files.push_back(ReceiptFile{file.filePath(), file.completeBaseName(), file.lastModified()});
  std::sort(files.begin(), files.end(), [](const ReceiptFile& a, const ReceiptFile& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name > b.name;
  });
  return files;
}

bool settled(const std::vector<QDateTime>& orders, int count, const QDateTime& next) {
  if (count <= 0) return true;
  if (static_cast<int>(orders.size()) < count) return false;
  // A copy, because nth_element reorders its range.
  std::vector<QDateTime> latest = orders;
  // With greater<>, the count-th latest time lands at index count-1. For times 10, 30, 20 and
  // count 2, that is 20; a next of 15 settles them, and a next of 20 does not.
  std::nth_element(latest.begin(), latest.begin() + (count - 1), latest.end(), std::greater<>());
  return next < latest[static_cast<std::size_t>(count - 1)];
}

QByteArray signature(const QString& state) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const qint64 nowNs = static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
  QByteArray out;
  const auto add = [&out, nowNs](const QString& path) {
    const qint64 at = modifiedNs(path);
    // A change within the clock tick of the last one would not show: such a time tells nothing yet.
    if (at > nowNs - 1000000000) return false;
    out += QByteArray::number(at) + ' ';
    return true;
  };
  // The receipts, the upload records and the markers of held issues.
  const QString printMarker =
      state + QLatin1Char('/') + QString::fromUtf8(state_layout::print_marker.data(), state_layout::print_marker.size());
  // Any time that is too recent empties the whole signature, so refresh reads everything rather
  // than trusting it.
  if (!add(state + QStringLiteral("/printed")) || !add(displaysFolder(state)) || !add(printMarker)) return {};
  const QDir displays(displaysFolder(state));
  const QString syncMarker = QLatin1Char('/') + QString::fromUtf8(state_layout::sync_marker.data(), state_layout::sync_marker.size());
  const QString uploaded = QLatin1Char('/') + QString::fromUtf8(records::uploaded_dir.data(), records::uploaded_dir.size());
  // Sorted by name so the same folders always give the same bytes to compare.
  for (const QString& connection : displays.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    const QString folder = displays.filePath(connection);
    if (!add(folder + QStringLiteral("/last-synced.json")) || !add(folder + uploaded) || !add(folder + syncMarker))
      return {};
  }
  return out;
}

Reading read(const QString& state) {
  Reading reading;
  reading.signature = signature(state);
  reading.latest = deliveries::read(state);
  // The newest printed issue is most often among the latest; otherwise it is looked for.
  for (const deliveries::Delivery& delivery : reading.latest)
    if (delivery.printed) {
      reading.latestPrinted = delivery.issue;
      break;
    }
  // The search of all receipts runs only when none of the latest deliveries was printed.
  if (!reading.latestPrinted)
    if (const auto printed = deliveries::latestPrinted(state)) reading.latestPrinted = printed->issue;
  return reading;
}

History::History(std::function<QString()> stateFolder, QObject* parent) : QObject(parent), state(std::move(stateFolder)) {}

History::~History() = default;

void History::refresh() {
  if (running) {
    again = true;
    return;
  }
  running = true;
  again = false;
  auto* watcher = new QFutureWatcher<std::optional<Reading>>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    // An empty result means the folders were unchanged, so `last` is kept as it is.
    std::optional<Reading> reading = watcher->result();
    watcher->deleteLater();
    running = false;
    if (reading) last = std::move(*reading);
    // Rerun before emitting, so `reading()` is already true again during the signal when a call
    // came in meanwhile.
    if (again) refresh();
    emit read();
  });
  // The folder and the known signature are taken on the GUI thread at the call; the worker uses
  // only these copies.
  watcher->setFuture(QtConcurrent::run([folder = state(), known = last.signature] {
    // Nothing changed since the last reading: it stands.
    if (!known.isEmpty() && signature(folder) == known) return std::optional<Reading>();
    return std::optional<Reading>(history::read(folder));
  }));
}

}  // namespace quillo::history
