#include "CZQX11Display.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <set>

// Last: it defines min and max as macros.
#include <X11/Xlibint.h>

namespace {

// Never destroyed: lost displays stay allocated until the process ends, and
// a thread may mark one while the process exits.
std::mutex &sLostLock = *new std::mutex;
std::set<Display *> &sLost = *new std::set<Display *>;

int ignoreError(Display *, XErrorEvent *) { return 0; }
int ignoreIOError(Display *) { return 0; }
// Replaces Xlib's exit: the display stays dead, the process goes on.
void lostExit(Display *display, void *) { CZQX11Display::markLost(display); }

// Whether the server closed its end of the connection. Looked at on the
// socket itself, without a request: Xlib's own way to find out (its I/O error
// path inside a locked call) unlocks the display twice when our exit handler
// returns, so a connection to a server that is gone must never be closed or
// used through Xlib. A server that ended reports a hang-up even while replies
// it sent before are unread (POLLRDHUP: a TCP peer that shut down sending).
bool peerHungUp(Display *display)
{
    pollfd entry{ConnectionNumber(display), POLLIN | POLLRDHUP, 0};
    int ready;
    do
        ready = poll(&entry, 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    if (entry.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))
        return true;
    char byte;
    const ssize_t got = recv(entry.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

struct ThreadConnection
{
    Display *display = nullptr;
    ~ThreadConnection()
    {
        if (display && CZQX11Display::usable(display))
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

void CZQX11Display::markLost(_XDisplay *display)
{
    // What Xlib's own I/O error sets first: every request, flush and read
    // path returns early from then on. Set by the display's own thread.
    display->flags = display->flags | XlibDisplayIOError; // a volatile field
    std::lock_guard<std::mutex> lock(sLostLock);
    sLost.insert(display);
}

bool CZQX11Display::usable(_XDisplay *display)
{
    if (isLost(display))
        return false;
    if (!peerHungUp(display))
        return true;
    markLost(display);
    return false;
}

bool CZQX11Display::isLost(_XDisplay *display)
{
    std::lock_guard<std::mutex> lock(sLostLock);
    return sLost.count(display) != 0;
}

_XDisplay *CZQX11Display::forThisThread()
{
    installHandlers();
    if (tConnection.display && !CZQX11Display::usable(tConnection.display))
        tConnection.display = nullptr; // left open: Xlib may still refer to it
    if (!tConnection.display) {
        tConnection.display = XOpenDisplay(nullptr);
        if (tConnection.display)
            XSetIOErrorExitHandler(tConnection.display, &lostExit, nullptr);
    }
    return tConnection.display;
}
