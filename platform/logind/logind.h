#pragma once
// platform::logind: the login manager's sleep inhibitors and session locks,
// asked over the system bus (org.freedesktop.login1). The stand-in of the
// power assertions' and the screen lock's system side.
//
// Guarantees:
// - Under a system root (QEL_SYSTEM_ROOT) the bus is used only when
//   DBUS_SYSTEM_BUS_ADDRESS names one (a test's private bus), so a test
//   never reaches the machine's login manager; bus_in_use() says which.
// - Every call opens its own connection and closes it before it returns;
//   any thread may call. A call that gets no answer gives up after
//   call_timeout_ms; a missing bus, a login manager that answers with an
//   error or a session that no longer exists is a failed result with the
//   reason in `error`, never an exception.
// - The session of a user is seat0's active session when it is that
//   user's, else the user's first session on seat0, else the user's first
//   session anywhere.
#include <string>

#include <sys/types.h>

namespace platform::logind {

constexpr int call_timeout_ms = 3000;

bool bus_in_use();

struct result {
    bool ok = false;
    std::string error; // why not, when !ok
};

// An inhibitor lock (Manager.Inhibit): the descriptor the caller now owns;
// the lock holds until every copy of it is closed (also by the process's
// end). -1 with `why_not` set when there is none.
int inhibit(const std::string &what, const std::string &who, const std::string &why, const std::string &mode,
            std::string &why_not);

// Manager.LockSession of `uid`'s session.
result lock_session_of(uid_t uid);

// Whether `uid`'s session is locked (its LockedHint); unknown when there is
// no bus, no such session or no answer. The session's owner can set the
// hint himself: it says what the session claims, never that the screen is
// locked.
enum class lock_state { locked, unlocked, unknown };
lock_state session_lock_state(uid_t uid);

// Whether the screen of seat0 shows the login manager's greeter or lock
// screen: locked when seat0's active session is of class "greeter" or
// "lock-screen" (sessions only the login manager makes), unlocked when it
// is another session or none, unknown when there is no bus or no answer.
// This is what a lock before a session waits for.
lock_state seat_lock_state();

} // namespace platform::logind
