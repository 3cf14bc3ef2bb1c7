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
    // Whether `display` may still be used through Xlib: false once it is
    // lost, or once its server has closed the socket (looked at without a
    // request), which marks it lost. Asked before each call that reaches
    // the server: Xlib's own way to find a lost server, its I/O error path
    // inside a locked call, unlocks the display twice when the exit handler
    // returns.
    static bool usable(_XDisplay *display);
    // Records that the server dropped `display`: it is kept, never closed,
    // until the process ends, and every later Xlib call on it returns at
    // once without touching the socket.
    static void markLost(_XDisplay *display);
};
