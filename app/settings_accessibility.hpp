#pragma once
// What the settings window tells screen readers beyond what Qt's own widgets say: the segmented
// control's track is a group named by its heading, Advanced is a button that is expanded or
// collapsed (said as well), an eye is a check box named by what it does ("Show key"), checked
// while the secret shows, each status line is a notification that is announced when its text changes, and
// the window is a frame.
//
// Qt 6.4 has no call that makes a screen reader speak a text. Orca 43 speaks an object of the
// notification role when it reports "showing" (the AT-SPI event object:state-changed:showing);
// it ignores a name change of a label or of anything without the focus. So a status line is a
// notification: a change of its text sends the name change (the new text, for readers that
// follow it) and then the showing event, which Orca speaks with that name.
//
// A hidden secret: Qt's line edit reports every inserted and removed piece of text to assistive
// technology as it is, whatever its echo mode. While a QuietSecrets lives, such reports about a
// line edit that hides its text carry one mask character per character instead.

#include <QString>

class QWidget;

namespace quillo::settings_view {

// Installs the interfaces above once; the window calls it before it builds its widgets.
void installAccessibility();

// Tells screen readers that the status line `line` now reads its new text (nothing while it is
// hidden or empty).
void announceStatus(QWidget* line);

// Tells screen readers that the disclosure button `button` opened or closed.
void announceExpanded(QWidget* button);

// Speaks `text` once, as a notification of the window of `near`; the same text again is spoken
// again.
void announce(QWidget* near, const QString& text);
// Makes the notification that announce() speaks through before `window` shows (made later, it
// would announce its own showing).
void prepareAnnouncer(QWidget* window);

// While one lives (on the GUI thread), no text of a line edit in password mode reaches assistive
// technology: inserted and removed text is reported as mask characters. Nests.
class QuietSecrets {
 public:
  QuietSecrets();
  ~QuietSecrets();
  QuietSecrets(const QuietSecrets&) = delete;
  QuietSecrets& operator=(const QuietSecrets&) = delete;
};

}  // namespace quillo::settings_view
