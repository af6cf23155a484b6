#pragma once
// Fixed texts and addresses of the tray menu and its actions.

#include <QIcon>
#include <QString>
#include <QUrl>
#include <optional>

namespace quillo::status_menu {

// The menu shows this many user-perceived characters of the status line.
inline constexpr int statusCharacters = 90;

// The tray icon: the theme's "quillo-symbolic" (or "quillo-attention-symbolic" while something
// needs the user) when it has one, else the bundled glyph from `resources` in the palette's
// text colour, with an accent dot for attention.
QIcon trayIcon(const QString& resources, bool attention);

// The print queue: the CUPS web interface's job list.
QUrl printQueue();

// The display vendor's help article on its Webhook Image plugin.
QUrl displayGuide();

// `origin` followed by `path` (after dropping the origin's trailing "/" when a path follows),
// when that is a valid https address with a host; otherwise none.
std::optional<QUrl> servicePage(const QString& origin, const QString& path);

}  // namespace quillo::status_menu
