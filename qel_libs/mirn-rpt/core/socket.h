#pragma once
// Socket bookkeeping shared by every copy of the library in a process.
//
// Some descriptor numbers are "held": a program reserves them (for example
// numbers it passes on to children) and make_socket never hands one out:
// while the system gives a held number, that socket is set aside and another
// made; the set-aside ones are closed before returning. Bound to a host, the
// host's bookkeeping serves every call.
#include "exception.h"
#include "mirn_api.h"

#include <string>

namespace mirn {

// Creates the held-number set and its lock; the start-up calls it once.
void init_make_socket();
// A new socket whose number is not held, or -1 (errno from the socket call).
int make_socket(int domain, int type, int protocol, mirn_socket_fn socket_fn = nullptr,
                mirn_close_fn close_fn = nullptr);
// A new socket whose number becomes held, or -1.
int make_forbidden_socket(int domain, int type, int protocol, mirn_socket_fn socket_fn = nullptr);
// Stops holding a number; unknown numbers are ignored.
void remove_forbidden_socket(int socket);
bool is_forbidden_socket(int socket);

// Waits with poll for at most timeout_s seconds (negative: no limit) for what
// is asked: readable (input or hang-up), writable, error (error or invalid
// descriptor). All stay false on time-out. A signal restarts the wait for the
// time that is left; another poll failure throws system_error.
void wait_for_event(int fd, bool *readable, bool *writable, bool *error, long timeout_s);

} // namespace mirn

namespace mirn {

// A socket object of the process-wide socket list, with the TCP no-delay
// switch and the library's socket exceptions. No part of this system adds
// objects to the list, so socket_foreach finds it empty.
class socket {
public:
    explicit socket(int fd) : m_fd(fd) {}
    int fd() const { return m_fd; }

    // The process-wide no-delay default (false until a program sets it; the
    // session host does). Set at start-up, before other threads read it.
    static bool g_nodelay;

    // TCP_NODELAY on or off; throws "set_nodelay"/"setsockopt(TCP_NODELAY)".
    static void set_tcp_no_delay(int fd, bool on);
    // TCP_NODELAY on when g_nodelay is set; otherwise the socket is left
    // alone.
    static void set_nodelay(int fd);
    // Calls f with the descriptor of each listed socket, in order, under the
    // library's global lock; an exception from f is dropped.
    static void socket_foreach(void (*f)(int));
    // system_error(function, call) for the current errno, logged as
    // "exception: <description>" under "socket" before it is returned.
    static exception get_socket_exception(const std::string &function, const char *call);
    static exception get_socket_exception(const char *function, const char *call);

private:
    int m_fd;
};

namespace fd_utils {
// FIONBIO on (true) or off; throws "set_nonblocking"/"ioctl_FIONBIO".
void set_nonblocking(int fd, bool on);
} // namespace fd_utils

} // namespace mirn
