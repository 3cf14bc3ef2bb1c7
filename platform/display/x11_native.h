#pragma once
// The Xlib display behind a connection, for this layer's own X11 files only:
// nothing outside platform/display includes it.
#include "x11_display.h"

#include <X11/Xlib.h>

namespace platform::display {

Display *native_display(connection &c);

// Makes Xlib thread-safe and sets the process-wide error handlers of this
// layer, once: X errors are logged and counted, and the I/O error handler
// returns, as Xlib's default one ends the process before any display's exit
// handler is reached. Every connection of this layer calls it before its
// XOpenDisplay.
void install_handlers();

// Whether the server has closed its end of `dpy`'s connection, seen on the
// socket alone, without a request. Xlib itself finds a lost server only
// inside a call, and when the display's I/O error exit handler returns,
// libX11 unlocks that call's display lock a second time on its way out; so
// each connection looks here before it enters Xlib.
bool server_gone(Display *dpy);

// Puts `dpy` in the state Xlib's own I/O error leaves it in: every later
// call returns at once without touching the socket, and XCloseDisplay only
// frees it. For the thread that uses `dpy`, once server_gone() said so.
void mark_io_error(Display *dpy);

} // namespace platform::display
