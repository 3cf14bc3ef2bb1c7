#pragma once
// The named callbacks of the session's "desktop" state through which the
// local side drives the peer ("request", "stream", "admin_enable",
// "restart_enable", "restart_stop", "req_reboot", "req_black_screen",
// "set_whiteboard_timeout"). Runs on the invoking host thread; a missing
// socket throws "get"; values of the wrong type take the defaults.
#include "desktop_socket.h"

namespace desktop {

void handle_options_callback(const socket_ref &socket, const std::string &name, const qeljson::element &value);

// The members of an object whose values are strings; empty for any other
// value.
string_map string_members(const qeljson::element &value);

} // namespace desktop
