#include "deliveries.hpp"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "bounded_read.hpp"
#include "common/records.hpp"
#include "common/state_layout.hpp"
#include "held_delivery.hpp"
#include "history.hpp"

namespace quillo::deliveries {

namespace {

std::optional<nlohmann::json> readObject(const QString& path) {
  const auto bytes = readBounded(path, stateRecordLimit);
  if (!bytes) return std::nullopt;
  auto json = nlohmann::json::parse(bytes->constData(), bytes->constData() + bytes->size(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  return json;
}

QString text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return QString::fromStdString(found->get<std::string>());
}

std::optional<QDateTime> time(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(found->get<std::uint64_t>()));
}

Job job(const nlohmann::json& object, const char* timeKey) {
  return Job{time(object, timeKey), text(object, "printer"), jobId(text(object, "receipt"))};
}

struct Found {
  Delivery delivery;
  QDateTime order;  // when it was delivered, or the receipt's file time
};

}  // namespace

QString jobId(const QString& answer) {
  static const QRegularExpression requestId(QStringLiteral("request id is (\\S+)"));
  const QRegularExpressionMatch match = requestId.match(answer);
  return match.hasMatch() ? match.captured(1) : QString();
}

QString stateFolder(const QString& home) {
  return home + QLatin1Char('/') + QString::fromUtf8(state_layout::state_dir.data(), state_layout::state_dir.size());
}

namespace {

// The receipts of the state folder, read as far as the latest `count` issues need: every
// display connection's last upload record and the markers, then the print receipts and the
// per-issue upload records together, newest file first, until the rest cannot be among the
// latest. Whatever a record holds orders its issue no later than its file's time (a record is
// written after the time it records), so that time bounds what the unread ones can hold. Each
// issue met has its other records read by name, so that it is shown whole. With `printedOnly`
// only issues with a print receipt count.
std::vector<Found> latest(const QString& state, int count, bool printedOnly) {
  std::map<QString, Found> found;
  std::set<QString> read;
  const QString printedFolder = state + QStringLiteral("/printed");
  const auto addPrinted = [&](const QString& path, const QString& name, const QDateTime& modified) -> QString {
    if (!read.insert(path).second) return {};
    const auto receipt = readObject(path);
    if (!receipt) return {};
    QString issue = text(*receipt, "issue");
    if (issue.isEmpty()) issue = name;
    Found& entry = found[issue];
    entry.delivery.issue = issue;
    entry.delivery.printed = job(*receipt, "printedAt");
    if (const auto reprints = receipt->find("reprints"); reprints != receipt->end() && reprints->is_array())
      for (const auto& reprint : *reprints)
        if (reprint.is_object()) entry.delivery.reprints.push_back(job(reprint, "printedAt"));
    const QDateTime at = entry.delivery.printed->at.value_or(modified);
    if (!entry.order.isValid() || entry.order < at) entry.order = at;
    return issue;
  };
  // Each display keeps one upload record per issue (uploaded/{issue}.json); an older companion
  // kept only the last upload (last-synced.json): both are read, the latest time wins.
  const auto addShown = [&](const QString& path, const QString& named, const QDateTime& modified) -> QString {
    if (!read.insert(path).second) return {};
    const auto receipt = readObject(path);
    if (!receipt) return {};
    QString issue = text(*receipt, records::issue);
    if (issue.isEmpty()) issue = named;
    if (issue.isEmpty()) return {};
    const QDateTime at = time(*receipt, records::uploaded_at).value_or(modified);
    Found& entry = found[issue];
    entry.delivery.issue = issue;
    if (!entry.delivery.shown || *entry.delivery.shown < at) entry.delivery.shown = at;
    if (!entry.order.isValid() || entry.order < at) entry.order = at;
    return issue;
  };
  const QDir displays(state + QLatin1Char('/') + QString::fromUtf8(state_layout::displays_dir.data()));
  const QStringList connections = displays.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  std::vector<QString> uploadedFolders;
  for (const QString& connection : connections) {
    uploadedFolders.push_back(displays.filePath(connection) + QLatin1Char('/') +
                              QString::fromUtf8(records::uploaded_dir.data(), records::uploaded_dir.size()));
    const QString last = displays.filePath(connection) + QStringLiteral("/last-synced.json");
    addShown(last, QString(), QFileInfo(last).lastModified());
  }
  // Issues held by a marker, with the state it records.
  const auto held = [&found](const held_delivery::Look& look, bool print) {
    if (!look.hold || look.hold->issue.isEmpty()) return;
    Found& entry = found[look.hold->issue];
    entry.delivery.issue = look.hold->issue;
    (print ? entry.delivery.printHeld : entry.delivery.displayHeld) = true;
    if (print) entry.delivery.printRefused = look.hold->refused;
    if (!entry.order.isValid() || entry.order < look.hold->started) entry.order = look.hold->started;
  };
  held(held_delivery::look(state + QLatin1Char('/') + QString::fromUtf8(state_layout::print_marker.data(),
                                                                         state_layout::print_marker.size())),
       true);
  for (const QString& connection : connections)
    held(held_delivery::look(displays.filePath(connection) + QLatin1Char('/') +
                             QString::fromUtf8(state_layout::sync_marker.data(), state_layout::sync_marker.size())),
         false);
  // An issue met may have been printed or shown long before the other latest ones: its other
  // records are read by their names (a name that is not one file's is not looked for).
  const auto readNamed = [&](const QString& issue) {
    if (issue.isEmpty() || issue.contains(QLatin1Char('/'))) return;
    const QString name = issue + QStringLiteral(".json");
    const QFileInfo printed(printedFolder + QLatin1Char('/') + name);
    if (printed.isFile()) addPrinted(printed.filePath(), issue, printed.lastModified());
    for (const QString& folder : uploadedFolders) {
      const QFileInfo uploaded(folder + QLatin1Char('/') + name);
      if (uploaded.isFile()) addShown(uploaded.filePath(), issue, uploaded.lastModified());
    }
  };
  {
    std::vector<QString> named;
    for (const auto& [issue, entry] : found) named.push_back(issue);
    for (const QString& issue : named) readNamed(issue);
  }
  // The print receipts and the upload records, newest file first.
  struct Next {
    history::ReceiptFile file;
    bool printed;
  };
  std::vector<Next> files;
  for (history::ReceiptFile& file : history::newestFirst(printedFolder)) files.push_back({std::move(file), true});
  for (const QString& folder : uploadedFolders)
    for (history::ReceiptFile& file : history::newestFirst(folder)) files.push_back({std::move(file), false});
  std::stable_sort(files.begin(), files.end(),
                   [](const Next& a, const Next& b) { return a.file.modified > b.file.modified; });
  for (const Next& next : files) {
    std::vector<QDateTime> orders;
    orders.reserve(found.size());
    for (const auto& [issue, entry] : found)
      if (!printedOnly || entry.delivery.printed) orders.push_back(entry.order);
    if (history::settled(orders, count, next.file.modified)) break;
    readNamed(next.printed ? addPrinted(next.file.path, next.file.name, next.file.modified)
                           : addShown(next.file.path, next.file.name, next.file.modified));
  }
  std::vector<Found> all;
  for (auto& [issue, entry] : found)
    if (!printedOnly || entry.delivery.printed) all.push_back(std::move(entry));
  std::sort(all.begin(), all.end(), [](const Found& a, const Found& b) {
    if (a.order != b.order) return a.order > b.order;
    return a.delivery.issue > b.delivery.issue;
  });
  if (static_cast<int>(all.size()) > count) all.resize(static_cast<std::size_t>(count));
  return all;
}

}  // namespace

std::vector<Delivery> read(const QString& state, int count) {
  std::vector<Delivery> out;
  for (Found& entry : latest(state, count, false)) out.push_back(std::move(entry.delivery));
  return out;
}

std::optional<Delivery> latestPrinted(const QString& state) {
  for (Found& entry : latest(state, 1, true)) return std::move(entry.delivery);
  return std::nullopt;
}

}  // namespace quillo::deliveries
