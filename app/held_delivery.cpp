#include "held_delivery.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include "app_delegate.hpp"
#include "byte_view.hpp"
#include "common/state_layout.hpp"
#include "common/url.hpp"
#include "desktop.hpp"

namespace quillo {

namespace held_delivery {

std::optional<QString> markerPath(status_text::Held kind, const QString& home, const QString& webhook) {
  const std::string state = std::string(state_layout::state_dir) + '/';
  if (kind == status_text::Held::print) {
    return home + QLatin1Char('/') + QString::fromStdString(state + std::string(state_layout::print_marker));
  }
  if (kind != status_text::Held::display) return std::nullopt;
  const QByteArray address = webhook.toUtf8();
  const auto url = parse_url(byteView(address));
  if (!url) return std::nullopt;
  const std::string marker = state + std::string(state_layout::displays_dir) + '/' +
                             state_layout::display_dir_name(url->href()) + '/' + std::string(state_layout::sync_marker);
  return home + QLatin1Char('/') + QString::fromStdString(marker);
}

RemoveOutcome removeUnlessLocked(const QString& marker) {
  const QByteArray path = QFile::encodeName(marker);
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Nothing there, or a link or other thing that no run can hold: removed by name.
    if (errno == ENOENT) return {RemoveOutcome::removed, {}};
    if (::unlink(path.constData()) == 0 || errno == ENOENT) return {RemoveOutcome::removed, {}};
    return {RemoveOutcome::failed, QString::fromLocal8Bit(std::strerror(errno))};
  }
  // A run that is still delivering holds its marker locked; such a marker stays.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {RemoveOutcome::in_use, {}};
    return {RemoveOutcome::failed, QString::fromLocal8Bit(std::strerror(err))};
  }
  const bool gone = ::unlink(path.constData()) == 0 || errno == ENOENT;
  const int err = errno;
  ::close(fd);
  if (gone) return {RemoveOutcome::removed, {}};
  return {RemoveOutcome::failed, QString::fromLocal8Bit(std::strerror(err))};
}

}  // namespace held_delivery

void AppDelegate::resumeHeld() {
  if (previewMode || busy) return;
  const status_text::Held kind = status_text::held(status);
  if (kind == status_text::Held::none) return;
  const bool print = kind == status_text::Held::print;
  const std::optional<QString> marker =
      held_delivery::markerPath(kind, QDir::homePath(), unlockedWebhook.value_or(QString()));
  if (!marker) {
    status = QStringLiteral("Unlock your webhook in Settings to resume the display");
    refreshMenu();
    return;
  }
  const bool confirmed =
      print ? desktop->confirm(QStringLiteral("Resume printing?"),
                               QStringLiteral("Resume only if the issue is not in the print queue and did not come out "
                                              "of the printer. The next delivery prints the current issue once."),
                               QStringLiteral("Resume Printing"), QStringLiteral("Cancel"))
            : desktop->confirm(QStringLiteral("Resume the display?"),
                               QStringLiteral("Resume only if the TRMNL screen does not show the current issue and no "
                                              "other upload is running. The next delivery uploads the front page once."),
                               QStringLiteral("Resume Display"), QStringLiteral("Cancel"));
  if (!confirmed) return;
  const held_delivery::RemoveOutcome removed = held_delivery::removeUnlessLocked(*marker);
  if (removed.kind == held_delivery::RemoveOutcome::in_use) {
    status = print ? QStringLiteral("A print run is still going on; nothing was changed. Try again when it has finished.")
                   : QStringLiteral("A display sync is still going on; nothing was changed. Try again when it has finished.");
    refreshMenu();
    return;
  }
  if (removed.kind == held_delivery::RemoveOutcome::failed) {
    status = QStringLiteral("Could not resume: ") + removed.reason;
    refreshMenu();
    return;
  }
  status = print ? QStringLiteral("Printing resumed · the next delivery prints the current issue")
                 : QStringLiteral("Display resumed · the next delivery uploads the front page");
  refreshMenu();
}

}  // namespace quillo
