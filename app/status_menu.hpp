#pragma once
// Fixed texts and addresses of the tray menu and its actions.

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <QUrl>
#include <optional>

namespace quillo::status_menu {

// The menu shows this many user-perceived characters of the status line.
inline constexpr int statusCharacters = 90;

// The tray icon. With a light palette, the theme's "quillo-symbolic" (or
// "quillo-attention-symbolic" while something needs the user) when it has one, for panels that
// tint it. Otherwise the bundled glyph from `resources` in glyphColor, ringed by haloColor,
// with an accent dot for attention.
QIcon trayIcon(const QString& resources, bool attention);

// The glyph's colour for a palette: dark on a light window colour, light on a dark one. The
// halo is the other one, so that the glyph reads on a panel of either kind.
QColor glyphColor(const QPalette& palette);
QColor haloColor(const QPalette& palette);

// The print queue: the CUPS web interface's job list.
QUrl printQueue();

// The display vendor's help article on its Webhook Image plugin.
QUrl displayGuide();

// `origin` followed by `path` (after dropping the origin's trailing "/" when a path follows),
// when that is a valid https address with a host; otherwise none.
std::optional<QUrl> servicePage(const QString& origin, const QString& path);

}  // namespace quillo::status_menu
