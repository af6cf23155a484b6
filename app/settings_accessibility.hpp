#pragma once
// What the settings window tells screen readers beyond what Qt's own widgets say: the segmented
// control's track is a group named by its heading, Advanced is a button that is expanded or
// collapsed, an eye is a push button named by what it does ("Show key", "Hide key"), and each
// status line is a notification that is announced when its text changes.
//
// Qt 6.4 has no call that makes a screen reader speak a text. Orca 43 speaks an object of the
// notification role when it reports "showing" (the AT-SPI event object:state-changed:showing);
// it ignores a name change of a label or of anything without the focus. So a status line is a
// notification: a change of its text sends the name change (the new text, for readers that
// follow it) and then the showing event, which Orca speaks with that name.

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

}  // namespace quillo::settings_view
