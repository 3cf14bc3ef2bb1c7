#include "CZQX11Display.h"

#include <X11/Xlib.h>

#include <mutex>

namespace {

int ignoreError(Display *, XErrorEvent *) { return 0; }

struct ThreadConnection
{
    Display *display = nullptr;
    ~ThreadConnection()
    {
        if (display)
            XCloseDisplay(display);
    }
};

thread_local ThreadConnection tConnection;

} // namespace

_XDisplay *CZQX11Display::forThisThread()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(&ignoreError);
    });
    if (!tConnection.display)
        tConnection.display = XOpenDisplay(nullptr);
    return tConnection.display;
}
