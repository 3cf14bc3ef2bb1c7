#pragma once
// The calling thread's own connection to the X display of $DISPLAY, opened
// on first use and closed when the thread ends: Xlib connections are not
// shared between threads here. Protocol errors (a window that vanished
// between two requests) are ignored instead of ending the process; callers
// check each reply. A connection the server dropped (the session ended) is
// marked lost instead of ending the process, and the next call opens a new
// one; so is one whose server has closed the socket, found without asking
// Xlib, which must not close or use it any more.
struct _XDisplay;

class CZQX11Display
{
public:
    // Null when no display can be opened (tried again on the next call).
    static _XDisplay *forThisThread();
    // Installs the error handlers once; every X connection of the process
    // relies on them.
    static void installHandlers();
    // Whether the server dropped `display`; such a display is never closed.
    static bool isLost(_XDisplay *display);
    // Records that the server dropped `display`: it is kept, never closed,
    // until the process ends.
    static void markLost(_XDisplay *display);
};
