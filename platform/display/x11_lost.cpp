// The lost-server checks of this layer's X11 connections. Kept apart: the
// Xlib internals header defines min and max as macros.
#include "x11_native.h"

#include <X11/Xlibint.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform::display {

bool server_gone(Display *dpy)
{
    if (dpy->flags & XlibDisplayIOError)
        return true;
    // A server that ended closes its end: the socket reports a hang-up (a
    // peer that only shut down its sending side, over TCP, reports
    // POLLRDHUP), even while replies it sent before are still unread.
    pollfd entry{ConnectionNumber(dpy), POLLIN | POLLRDHUP, 0};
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

void mark_io_error(Display *dpy)
{
    // What _XIOError sets first; every request, flush and read path of Xlib
    // returns early once it is set.
    dpy->flags = dpy->flags | XlibDisplayIOError; // a volatile field
}

} // namespace platform::display
