#pragma once
// platform::launchd session environment: what a LaunchAgent of the
// graphical sessions needs to reach its login's desktop (DISPLAY,
// XAUTHORITY, DBUS_SESSION_BUS_ADDRESS) when the user manager that started
// it was not told (a login whose session never imported them): the rules
// of platform/console/login_environment.h over the user's graphical login
// from logind's description of the logins.
#include "systemd.h"

#include <string>
#include <vector>

namespace platform::launchd {

// The user's graphical login on seat0 with a display: seat0's active one
// first, then the first on seat0, then the first anywhere; null when none.
const systemd::login_record *graphical_login_of(const std::vector<systemd::login_record> &records, uid_t uid);

// Sets the variables this process lacks from its user's graphical login
// (no system root, DISPLAY unset). "" when the process has a display
// afterwards, else why not (also logged). With `wait`, a user who has no
// graphical login yet (a user manager started by another kind of login) is
// waited for until one appears, logind's changes watched, not polled.
std::string adopt_session_environment(bool wait = false);

} // namespace platform::launchd
