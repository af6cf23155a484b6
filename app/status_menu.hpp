#pragma once
// Fixed texts and addresses of the tray menu and its actions.

#include <QString>
#include <QUrl>
#include <optional>

namespace quillo::status_menu {

// The menu shows this many user-perceived characters of the status line.
inline constexpr int statusCharacters = 90;

// The print queue: the CUPS web interface's job list.
QUrl printQueue();

// The display vendor's help article on its Webhook Image plugin.
QUrl displayGuide();

// `origin` followed by `path` (after dropping the origin's trailing "/" when a path follows),
// when that is a valid https address with a host; otherwise none.
std::optional<QUrl> servicePage(const QString& origin, const QString& path);

}  // namespace quillo::status_menu
