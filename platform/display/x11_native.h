#pragma once
// The Xlib display behind a connection, for this layer's own X11 files only:
// nothing outside platform/display includes it.
#include "x11_display.h"

#include <X11/Xlib.h>

namespace platform::display {

Display *native_display(connection &c);

} // namespace platform::display
