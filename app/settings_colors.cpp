#include "settings_colors.hpp"

#include <algorithm>
#include <cmath>

namespace quillo::settings_view {
namespace {

// Relative luminance of a colour (WCAG 2).
double luminance(const QColor& c) {
  const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// `color` moved towards `text` until it stands out from `ground` by `ratio` (WCAG contrast).
QColor readableOn(const QColor& color, const QColor& ground, const QColor& text, double ratio = 4.6) {
  QColor result = color;
  for (int step = 1; step <= 20 && contrast(result, ground) < ratio; ++step) result = mix(color, text, step / 20.0);
  return result;
}

}  // namespace

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor mix(const QColor& a, const QColor& b, double amountOfB) {
  const double t = std::clamp(amountOfB, 0.0, 1.0);
  return QColor::fromRgbF(static_cast<float>(a.redF() * (1 - t) + b.redF() * t),
                          static_cast<float>(a.greenF() * (1 - t) + b.greenF() * t),
                          static_cast<float>(a.blueF() * (1 - t) + b.blueF() * t));
}

QString css(const QColor& c) { return c.name(QColor::HexRgb); }

Colors Colors::from(const QPalette& p) {
  Colors c;
  c.window = p.color(QPalette::Window);
  c.text = p.color(QPalette::WindowText);
  c.dark = c.window.lightness() < 128;
  c.card = c.dark ? c.window.lighter(135) : mix(p.color(QPalette::Base), c.window, 0.15);
  if (!c.dark && c.card.lightness() <= c.window.lightness()) c.card = c.window.lighter(106);
  c.secondary = mix(c.text, c.window, 0.42);
  c.separator = mix(c.card, c.text, c.dark ? 0.16 : 0.11);
  c.field = c.dark ? mix(c.card, c.window, 0.55) : QColor(Qt::white);
  c.accent = p.color(QPalette::Highlight);
  c.accentText = p.color(QPalette::HighlightedText);
  c.link = c.dark ? c.accent.lighter(135) : c.accent.darker(110);
  c.track = mix(c.window, c.text, c.dark ? 0.14 : 0.09);
  c.selected = c.dark ? mix(c.card, c.text, 0.22) : QColor(Qt::white);
  c.bar = c.dark ? c.window.darker(115) : mix(c.window, c.text, 0.035);
  c.green = c.dark ? QColor(0x30, 0xd1, 0x58) : QColor(0x28, 0xa7, 0x45);
  c.amber = c.dark ? QColor(0xff, 0xb3, 0x40) : QColor(0xc2, 0x6a, 0x00);
  c.red = c.dark ? QColor(0xff, 0x6b, 0x60) : QColor(0xd0, 0x2b, 0x20);
  // Secondary text and links stay readable on the window and on the footer bar.
  c.secondary = readableOn(readableOn(c.secondary, c.window, c.text), c.bar, c.text);
  c.link = readableOn(readableOn(c.link, c.card, c.text), c.window, c.text);
  c.invalid = readableOn(c.red, c.field, c.text, 3.0);
  // Focus rings: the accent, moved towards the text until it stands out by 3:1 from every ground
  // a focused control sits on or fills itself with (window, card, footer, field, segment track,
  // chosen segment).
  const auto weakest = [&c](const QColor& ring) {
    double least = 21;
    for (const QColor& ground : {c.window, c.card, c.bar, c.field, c.track, c.selected})
      least = std::min(least, contrast(ring, ground));
    return least;
  };
  c.focus = c.accent;
  for (int step = 1; step <= 20 && weakest(c.focus) < 3.2; ++step) c.focus = mix(c.accent, c.text, step / 20.0);
  return c;
}

}  // namespace quillo::settings_view
