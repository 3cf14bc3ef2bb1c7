#pragma once
// Socket bookkeeping shared by every copy of the library in a process.
//
// Some descriptor numbers are "held": a program reserves them (for example
// numbers it passes on to children) and make_socket never hands one out:
// while the system gives a held number, that socket is set aside and another
// made; the set-aside ones are closed before returning. Bound to a host, the
// host's bookkeeping serves every call.
#include "mirn_api.h"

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
