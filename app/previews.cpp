/*
 * Finds the newest cached issue of the unlocked feed, then either opens its PDF or renders a
 * display-frame preview of it in the background. feedDirectory derives the feed's state folder
 * from origin and key using state_layout's naming. latestIssuePdf reads the feed's bounded latest
 * record and accepts its pdf path only when it exists directly inside that folder. previewDisplay
 * runs renderFrame on the thread pool, then opens the PNG written beside the PDF or reports the
 * failure as a remark; previewFinished is emitted on every path.
 */
#include "previews.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QUrl>
#include <QtConcurrent>
#include <nlohmann/json.hpp>

#include "app_delegate.hpp"
#include "bounded_read.hpp"
#include "byte_view.hpp"
#include "common/state_layout.hpp"
#include "desktop.hpp"
#include "bundle_paths.hpp"
#include "kit/render_sandbox.hpp"

namespace quillo {

// Leading slashes are stripped first, so "//news" and "news" name the same folder.
QString feedDirectory(const QString& home, const QString& origin, const QString& key) {
  // The stored origin also loses every "/" at its start; the name's own rule trims the end.
  qsizetype first = 0;
  while (first < origin.size() && origin[first] == QLatin1Char('/')) ++first;
  const QByteArray trimmed = origin.mid(first).toUtf8();
  const QByteArray secret = key.toUtf8();
  const std::string feed =
      std::string(state_layout::state_dir) + '/' + std::string(state_layout::feeds_dir) + '/' +
      state_layout::feed_dir_name(byteView(trimmed), byteView(secret));
  return home + QLatin1Char('/') + QString::fromStdString(feed);
}

std::optional<QString> latestIssuePdf(const QString& feedDirectory) {
  const auto bytes =
      readBounded(feedDirectory + QLatin1Char('/') + QString::fromStdString(std::string(state_layout::latest_record)),
                  stateRecordLimit);
  if (!bytes) return std::nullopt;
  // With exceptions off, invalid JSON yields a discarded value rather than an object, so it is
  // rejected by the next check.
  const auto json = nlohmann::json::parse(bytes->constData(), bytes->constData() + bytes->size(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto pdf = json.find("pdf");
  if (pdf == json.end() || !pdf->is_string()) return std::nullopt;

  // A relative path resolves against the current directory, and cleanPath collapses ".." before
  // the folder comparison.
  const QString location = QDir::cleanPath(QFileInfo(QString::fromStdString(pdf->get<std::string>())).absoluteFilePath());
  // The PDF must sit directly in the feed folder; a subfolder, or a path that leaves the folder
  // through "..", is rejected.
  if (QFileInfo(location).path() != QDir::cleanPath(feedDirectory)) return std::nullopt;
  if (!QFileInfo::exists(location)) return std::nullopt;
  return location;
}

QString framePath(const QString& pdf, const QString& extension) {
  const QFileInfo file(pdf);
  // completeBaseName drops only the last suffix: "/f/issue.pdf" with "preview.png" gives
  // "/f/issue.preview.png".
  return file.path() + QLatin1Char('/') + file.completeBaseName() + QLatin1Char('.') + extension;
}

// The result is inverted: nullopt means the frame was written, and a string is the renderer's
// error description.
std::optional<QString> renderFrame(const QString& renderer, const QString& pdf, const QString& to, DisplayModel model,
                                   DisplayPhotos photos, DisplayLayout layout) {
  // encodeName gives the file-system encoding of each name.
  const auto path = [](const QString& name) { return std::filesystem::path(QFile::encodeName(name).toStdString()); };
  const auto rendered = renderSandboxed(path(renderer), path(pdf), path(to), model, photos, layout);
  if (rendered) return std::nullopt;
  return QString::fromStdString(rendered.error().errorDescription());
}

std::optional<QString> AppDelegate::cachedPDF() const {
  // While locked there is no token, so there is no folder to look in.
  if (!unlockedToken) return std::nullopt;
  return latestIssuePdf(feedDirectory(QDir::homePath(), origin(), *unlockedToken));
}

void AppDelegate::preview() {
  // With no cached PDF this does nothing.
  if (const auto pdf = cachedPDF()) desktop->open(QUrl::fromLocalFile(*pdf));
}

void AppDelegate::previewDisplay() {
  const auto pdf = cachedPDF();
  if (!pdf) {
    // A remark keeps the current health and standing failure, and previewFinished still fires.
    report(remark(QStringLiteral("Check for an issue first"), health));
    emit previewFinished();
    return;
  }
  const QString output = framePath(*pdf, QStringLiteral("preview.png"));
  const DisplayModel chosen = form.display;  // the window's choices, saved or not
  const DisplayPhotos photos = form.photos;
  const DisplayLayout layout = form.layout;
  const QString renderer = bundle::renderer(bundlePath());

  // Each preview has its own watcher; two previews may be in flight and each reports itself.
  auto* watcher = new QFutureWatcher<std::optional<QString>>(this);
  // output is captured by value because the worker's result carries only the failure.
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, output] {
    const std::optional<QString> failure = watcher->result();
    watcher->deleteLater();
    if (failure) {
      report(remark(*failure, health));
    } else {
      desktop->open(QUrl::fromLocalFile(output));
    }
    emit previewFinished();
  });
  // The worker lambda holds its own copies of every value, so it reads nothing from the delegate
  // or the form.
  watcher->setFuture(QtConcurrent::run(
      [renderer, source = *pdf, output, chosen, photos, layout] {
        return renderFrame(renderer, source, output, chosen, photos, layout);
      }));
}

}  // namespace quillo
