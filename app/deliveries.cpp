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
// display connection's receipt, the print receipts of the issues they name, then the print
// receipts newest first until the rest cannot be among the latest. With `printedOnly` only
// issues with a print receipt count.
std::vector<Found> latest(const QString& state, int count, bool printedOnly) {
  std::map<QString, Found> found;
  std::set<QString> read;
  const QString printedFolder = state + QStringLiteral("/printed");
  const auto addPrinted = [&](const QString& path, const QString& name, const QDateTime& modified) {
    if (!read.insert(path).second) return;
    const auto receipt = readObject(path);
    if (!receipt) return;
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
  };
  const QDir displays(state + QLatin1Char('/') + QString::fromUtf8(state_layout::displays_dir.data()));
  {
    // Each display keeps one upload record per issue (uploaded/{issue}.json); an older companion
    // kept only the last upload (last-synced.json): both are read, the latest time wins.
    const auto shown = [&found](const nlohmann::json& receipt, const QString& path, const QString& named) {
      QString issue = text(receipt, records::issue);
      if (issue.isEmpty()) issue = named;
      if (issue.isEmpty()) return;
      const QDateTime at = time(receipt, records::uploaded_at).value_or(QFileInfo(path).lastModified());
      Found& entry = found[issue];
      entry.delivery.issue = issue;
      if (!entry.delivery.shown || *entry.delivery.shown < at) entry.delivery.shown = at;
      if (!entry.order.isValid() || entry.order < at) entry.order = at;
    };
    for (const QString& connection : displays.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      const QString last = displays.filePath(connection) + QStringLiteral("/last-synced.json");
      if (const auto receipt = readObject(last)) shown(*receipt, last, QString());
      const QDir uploaded(displays.filePath(connection) + QLatin1Char('/') +
                          QString::fromUtf8(records::uploaded_dir.data(), records::uploaded_dir.size()));
      for (const QFileInfo& file : uploaded.entryInfoList({QStringLiteral("*.json")}, QDir::Files))
        if (const auto receipt = readObject(file.filePath())) shown(*receipt, file.filePath(), file.completeBaseName());
    }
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
  for (const QString& connection : displays.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    held(held_delivery::look(displays.filePath(connection) + QLatin1Char('/') +
                             QString::fromUtf8(state_layout::sync_marker.data(), state_layout::sync_marker.size())),
         false);
  {
    // An issue shown on a display or held may have been printed long before the other latest ones.
    std::vector<QString> named;
    for (const auto& [issue, entry] : found) named.push_back(issue);
    for (const QString& issue : named) {
      const QString path = printedFolder + QLatin1Char('/') + issue + QStringLiteral(".json");
      const QFileInfo file(path);
      if (file.isFile()) addPrinted(path, issue, file.lastModified());
    }
  }
  for (const history::ReceiptFile& file : history::newestFirst(printedFolder)) {
    std::vector<QDateTime> orders;
    orders.reserve(found.size());
    for (const auto& [issue, entry] : found)
      if (!printedOnly || entry.delivery.printed) orders.push_back(entry.order);
    if (history::settled(orders, count, file.modified)) break;
    addPrinted(file.path, file.name, file.modified);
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
