#pragma once
// Restart and resume and admin mode of one desktop socket: having the host
// session write the connect record into the restart helper's runtime folder
// and the helper start a session host from it after a restart, watching the
// host's "restart_enabled" value, and making sure the helper is installed
// before the current stream restarts elevated.
//
// Guarantees:
// - The enabled flag, the watcher and every host session call change or run
//   on the socket executor only; everything that talks to the helper
//   (check, install, package check) runs on the scheduler pool, except the
//   helper's version check of admin mode, which runs on the calling thread.
//   Each posted step holds a reference to the socket.
// - A failure leaves restart and resume disabled and announces nothing;
//   once the host has written the connect file, any failure clears it. The
//   peer hears "restart_active" false only when the host turned
//   "restart_enabled" to 0.
// - Credentials reach the helper's installer and nothing else: no log line
//   and no state key holds them.
// - After the socket closed the steps do nothing; the connect file is left.
#include "desktop_socket.h"

#include <string>

namespace desktop {

// "restart_init" and the start option "restart".
void enable_restart_resume(const socket_ref &socket);
// notify: tell the peer and the chat (the host's own turn-off only).
void disable_restart_resume(const socket_ref &socket, bool notify);
// "admin_pwd"; the texts are cleared when no_credentials is set.
void admin_mode(const socket_ref &socket, const std::string &user, const std::string &domain,
                const std::string &password, bool no_credentials);
// The socket closes: the watcher's registration goes, the watcher too.
void drop_restart_watcher(desktop_socket &socket);

} // namespace desktop
