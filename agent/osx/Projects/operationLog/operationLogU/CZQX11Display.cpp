#include "CZQX11Display.h"

#include <X11/Xlib.h>

#include <mutex>
#include <set>

namespace {

std::mutex sLostLock;
std::set<Display *> sLost;

int ignoreError(Display *, XErrorEvent *) { return 0; }
int ignoreIOError(Display *) { return 0; }
// Replaces Xlib's exit: the display stays dead, the process goes on.
void markLost(Display *display, void *)
{
    std::lock_guard<std::mutex> lock(sLostLock);
    sLost.insert(display);
}

struct ThreadConnection
{
    Display *display = nullptr;
    ~ThreadConnection()
    {
        if (display && !CZQX11Display::isLost(display))
            XCloseDisplay(display);
    }
};

thread_local ThreadConnection tConnection;

} // namespace

void CZQX11Display::installHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(&ignoreError);
        XSetIOErrorHandler(&ignoreIOError);
    });
}

bool CZQX11Display::isLost(_XDisplay *display)
{
    std::lock_guard<std::mutex> lock(sLostLock);
    return sLost.count(display) != 0;
}

_XDisplay *CZQX11Display::forThisThread()
{
    installHandlers();
    if (tConnection.display && isLost(tConnection.display))
        tConnection.display = nullptr; // left open: Xlib may still refer to it
    if (!tConnection.display) {
        tConnection.display = XOpenDisplay(nullptr);
        if (tConnection.display)
            XSetIOErrorExitHandler(tConnection.display, &markLost, nullptr);
    }
    return tConnection.display;
}
