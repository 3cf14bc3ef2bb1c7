#include "CZQX11Display.h"

#include <X11/Xlib.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <set>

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
// used through Xlib.
bool peerHungUp(Display *display)
{
    pollfd entry{ConnectionNumber(display), POLLIN, 0};
    if (poll(&entry, 1, 0) <= 0)
        return false;
    if (entry.revents & (POLLHUP | POLLERR | POLLNVAL))
        return true;
    char byte;
    const ssize_t got = recv(entry.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// A display whose server is gone is marked lost and kept from Xlib.
bool usable(Display *display)
{
    if (CZQX11Display::isLost(display))
        return false;
    if (!peerHungUp(display))
        return true;
    CZQX11Display::markLost(display);
    return false;
}

struct ThreadConnection
{
    Display *display = nullptr;
    ~ThreadConnection()
    {
        if (display && usable(display))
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
    std::lock_guard<std::mutex> lock(sLostLock);
    sLost.insert(display);
}

bool CZQX11Display::isLost(_XDisplay *display)
{
    std::lock_guard<std::mutex> lock(sLostLock);
    return sLost.count(display) != 0;
}

_XDisplay *CZQX11Display::forThisThread()
{
    installHandlers();
    if (tConnection.display && !usable(tConnection.display))
        tConnection.display = nullptr; // left open: Xlib may still refer to it
    if (!tConnection.display) {
        tConnection.display = XOpenDisplay(nullptr);
        if (tConnection.display)
            XSetIOErrorExitHandler(tConnection.display, &lostExit, nullptr);
    }
    return tConnection.display;
}
