#pragma once
// platform::console login environment: what a program of a user's login
// needs to reach that login's desktop (DISPLAY, XAUTHORITY,
// DBUS_SESSION_BUS_ADDRESS) when it was not handed them: a job its user's
// manager started without them, or a program root starts as the console
// user. Taken from the login's Display, the session leader's environment
// when the caller may read it, else the user's ~/.Xauthority, and the user
// bus in the runtime folder.
#include "console_user.h"

#include <functional>
#include <map>
#include <string>

namespace platform::console {

struct session_sources {
    std::map<std::string, std::string> leader_environment;
    std::string home;
    std::string runtime_dir; // "/run/user/<uid>"
    std::function<bool(const std::string &path)> exists;
};
// The variables for `l` (DISPLAY, XDG_SESSION_ID, XAUTHORITY,
// DBUS_SESSION_BUS_ADDRESS), each only when it can be known.
std::map<std::string, std::string> session_environment(const login &l, const session_sources &from);

// This machine's sources for `l`: its leader's /proc environment (empty
// when unreadable), its user's home and runtime folder, the file system.
session_sources sources_of(const login &l);

// The variables for a program of `uid` at the console: from seat0's active
// login when it is that user's, else from the user's own files alone.
std::map<std::string, std::string> console_environment(uid_t uid);

} // namespace platform::console
