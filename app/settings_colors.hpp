#pragma once
// The settings window's colours, derived from the palette so that light and dark desktops both
// work, and the WCAG contrast they are checked with.

#include <QColor>
#include <QPalette>
#include <QString>

namespace quillo::settings_view {

// WCAG contrast ratio of two colours (1 to 21).
double contrast(const QColor& a, const QColor& b);

// `a` moved towards `b` by `amountOfB` (0 to 1).
QColor mix(const QColor& a, const QColor& b, double amountOfB);

// The colour as a style sheet writes it.
QString css(const QColor& c);

struct Colors {
  QColor window, card, text, secondary, separator, field, accent, accentText, link, track, selected, bar, green, amber,
      red, invalid, focus;
  bool dark = false;

  static Colors from(const QPalette& p);
};

}  // namespace quillo::settings_view
