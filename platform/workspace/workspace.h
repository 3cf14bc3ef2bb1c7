#pragma once
// platform::workspace: the user's workspace session notices (another user
// switched to, this user's session active again, the computer powering off)
// delivered to one process-wide handler on the main queue
// (platform::dispatch::main_queue), so the handler runs on the thread that
// runs the main run loop.
//
// On a machine without a system root the notices come from the login
// manager (platform::logind::session_watch for this process's uid): seat0's
// active session turning to this user's own is "became active", turning to
// another user's, a greeter's or a lock screen's is "resigned active", and
// its power-off notice is "will power off".
//
// Under a system root the backend is a fixture: a datagram socket
// "<system root>/tmp/workspace_<pid>.notice" (0600, this user only) on
// which each datagram "0", "1" or "2" is one notice; anything else is
// ignored. send_notice is the sending side for tests and tools.
//
// Guarantees:
// - install_user_session_handler with the handler already installed does
//   nothing; another handler replaces the registration (one socket, one
//   listener at a time).
// - remove_user_session_handler stops the listener (or the watch) and
//   removes the socket; the stored handler stays, as does a notice already
//   queued.
// - Notices are delivered in arrival order, each once.
#include <string>

namespace platform::workspace {

enum class session_notice : int { resigned_active = 0, became_active = 1, will_power_off = 2 };

using session_handler = void (*)(session_notice);

// False when the listening socket could not be made or the login manager
// cannot be watched (logged once; the handler is stored all the same, so a
// second call does not retry).
bool install_user_session_handler(session_handler handler);
void remove_user_session_handler();

// The socket of process `pid`'s listener under the current system root.
std::string notice_socket_path(int pid);
// Sends one notice to process `pid`; false when nobody listens.
bool send_notice(int pid, session_notice notice);

} // namespace platform::workspace
