#pragma once
// The latest validated issue as the companion left it in its feed directory, and the frame files
// the application renders beside it.

#include <QString>
#include <optional>

#include "kit/display_model.hpp"

namespace quillo {

// `home`/.config/quillo/feeds/ followed by state_layout::feed_dir_name of the origin, trimmed of
// every "/" at both ends, and the key: the directory quillo-print keeps for them.
QString feedDirectory(const QString& home, const QString& origin, const QString& key);

// The PDF named by "pdf" in `feedDirectory`/latest.json, when that path (with "." and ".."
// resolved) lies directly in the feed directory and exists.
std::optional<QString> latestIssuePdf(const QString& feedDirectory);

// `pdf` with its last extension replaced by `extension`, in the same directory:
// "/feeds/d/A1.pdf" and "display.png" give "/feeds/d/A1.display.png".
QString framePath(const QString& pdf, const QString& extension);

// Renders the front page of `pdf` into the frame `to` for `model`, photographs drawn as `photos`,
// the page laid out as `layout`, in the sandboxed program `renderer` (quillo-render); on failure
// the error's user-facing description.
std::optional<QString> renderFrame(const QString& renderer, const QString& pdf, const QString& to, DisplayModel model,
                                   DisplayPhotos photos, DisplayLayout layout = DisplayLayout::whole);

}  // namespace quillo
