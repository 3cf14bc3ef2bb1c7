#pragma once
// qel_jox::gui: the process-wide settings window of the whole computer,
// which is also the parent of the settings dialogs.
//
// - gui(false) returns the window when one exists, else null, and makes
//   nothing.
// - gui(true) returns the existing window as it is; when none exists it
//   makes a qel_jox::ConnectionInfo for the system store (no grid, empty
//   client id) without parent, with delete-on-close and quit-on-close, and
//   brings it to the front unless qel_jox::g_silent_run is set.
// - The pointer is cleared when the window is destroyed, so a later
//   gui(false) returns null again.
// Callers use the result as their dialogs' parent and may get null in a
// silent run (which asks with create false).
//
// GUI thread only.
#include <functional>

class QWidget;

namespace qel_jox {

QWidget *gui(bool create);

// How the new window is brought to the front (QtUtils::putInFront); tests
// count the calls. An empty hook restores the default.
std::function<void(QWidget *)> &gui_put_in_front_hook();

} // namespace qel_jox
