#include "socket.h"

#include "exception.h"
#include "fmt_dbg.h"
#include "host_hooks.h"
#include "lock.h"
#include "timebase.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>
#include <vector>

namespace mirn {

namespace {

struct held_numbers {
    rec_mutex mutex;
    std::set<int> numbers;
};

held_numbers *g_held = nullptr;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void make_held()
{
    g_held = new held_numbers;
}

held_numbers &held()
{
    pthread_once(&g_once, make_held);
    return *g_held;
}

int plain_close(int fd)
{
    return ::close(fd);
}

int plain_socket(int domain, int type, int protocol)
{
    return ::socket(domain, type, protocol);
}

} // namespace

void init_make_socket()
{
    held();
}

int make_socket(int domain, int type, int protocol, mirn_socket_fn socket_fn, mirn_close_fn close_fn)
{
    if (x_make_socket3)
        return x_make_socket3(domain, type, protocol, socket_fn ? socket_fn : plain_socket,
                              close_fn ? close_fn : plain_close);
    if (x_make_socket2)
        return x_make_socket2(domain, type, protocol, socket_fn ? socket_fn : plain_socket);
    if (x_make_socket)
        return x_make_socket(domain, type, protocol);

    if (!socket_fn)
        socket_fn = plain_socket;
    if (!close_fn)
        close_fn = plain_close;
    held_numbers &h = held();
    rec_lock l(h.mutex);
    std::vector<int> set_aside;
    int fd = socket_fn(domain, type, protocol);
    while (fd >= 0 && h.numbers.count(fd)) {
        set_aside.push_back(fd);
        fd = socket_fn(domain, type, protocol);
    }
    const int saved = errno;
    for (int s : set_aside)
        close_fn(s);
    errno = saved;
    return fd;
}

int make_forbidden_socket(int domain, int type, int protocol, mirn_socket_fn socket_fn)
{
    if (x_make_forbidden_socket2)
        return x_make_forbidden_socket2(domain, type, protocol, socket_fn ? socket_fn : plain_socket);
    if (x_make_forbidden_socket)
        return x_make_forbidden_socket(domain, type, protocol);
    held_numbers &h = held();
    rec_lock l(h.mutex);
    const int fd = make_socket(domain, type, protocol, socket_fn, nullptr);
    if (fd >= 0)
        h.numbers.insert(fd);
    return fd;
}

void remove_forbidden_socket(int socket)
{
    if (x_remove_forbidden_socket) {
        x_remove_forbidden_socket(socket);
        return;
    }
    held_numbers &h = held();
    rec_lock l(h.mutex);
    h.numbers.erase(socket);
}

bool is_forbidden_socket(int socket)
{
    held_numbers &h = held();
    rec_lock l(h.mutex);
    return h.numbers.count(socket) != 0;
}

void wait_for_event(int fd, bool *readable, bool *writable, bool *error, long timeout_s)
{
    if (readable)
        *readable = false;
    if (writable)
        *writable = false;
    if (error)
        *error = false;
    pollfd p{};
    p.fd = fd;
    if (readable)
        p.events |= POLLIN;
    if (writable)
        p.events |= POLLOUT;
    const bool forever = timeout_s < 0;
    const int64_t limit = forever ? 0 : static_cast<int64_t>(timeout_s) * 1000;
    const int64_t start = relative_time();
    for (;;) {
        int wait_ms = -1;
        if (!forever) {
            int64_t left = limit - (relative_time() - start);
            if (left < 0)
                left = 0;
            wait_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        p.revents = 0;
        const int rc = ::poll(&p, 1, wait_ms);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            throw exception::system_error("wait_for_event", "poll");
        }
        if (rc == 0) {
            // A limit beyond what one poll can wait goes on waiting.
            if (!forever && relative_time() - start < limit)
                continue;
            return;
        }
        if (readable && (p.revents & (POLLIN | POLLHUP)))
            *readable = true;
        if (writable && (p.revents & POLLOUT))
            *writable = true;
        if (error && (p.revents & (POLLERR | POLLNVAL)))
            *error = true;
        return;
    }
}

} // namespace mirn

namespace mirn {

bool socket::g_nodelay = false;

namespace {

// The socket list; nothing in this system fills it.
std::set<socket *> &socket_list()
{
    static std::set<socket *> *list = new std::set<socket *>;
    return *list;
}

} // namespace

void socket::set_tcp_no_delay(int fd, bool on)
{
    const int value = on ? 1 : 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0)
        throw get_socket_exception("set_nodelay", "setsockopt(TCP_NODELAY)");
}

void socket::set_nodelay(int fd)
{
    if (g_nodelay)
        set_tcp_no_delay(fd, true);
}

void socket::socket_foreach(void (*f)(int))
{
    // The global lock exists once the library has started.
    const bool locked = mirn_lock != nullptr;
    if (locked)
        mirn_lock();
    for (socket *s : socket_list()) {
        try {
            f(s->fd());
        } catch (...) {
        }
    }
    if (locked)
        mirn_unlock();
}

exception socket::get_socket_exception(const std::string &function, const char *call)
{
    return get_socket_exception(function.c_str(), call);
}

exception socket::get_socket_exception(const char *function, const char *call)
{
    exception e = exception::system_error(function, call);
    fmt_dbg("socket").fmt_verbose("exception: %1%", e.description());
    return e;
}

namespace fd_utils {

void set_nonblocking(int fd, bool on)
{
    int value = on ? 1 : 0;
    if (::ioctl(fd, FIONBIO, &value) != 0)
        throw exception::system_error("set_nonblocking", "ioctl_FIONBIO");
}

} // namespace fd_utils

} // namespace mirn
