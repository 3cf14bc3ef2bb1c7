#pragma once
// platform::console: who is at the computer's graphical console (the
// stand-in for the console user of the system configuration and the owner
// of /dev/console).
//
// Under a system root (QEL_SYSTEM_ROOT) the answer is the owner of
// <root>/dev/console, a plain file a test can chown; no such file: unknown.
// On a real machine: the user of seat0's active session from logind, where
// a greeter counts as nobody; when logind gives no answer, the non-root
// owner of the lowest X display socket; else unknown.
#include <string>

#include <sys/types.h>

namespace platform::console {

struct console_user {
    enum class kind { user, nobody, unknown };
    kind state = kind::unknown;
    uid_t uid = 0; // for kind::user
};

console_user current();

// The X display of seat0's active session as logind knows it (":0"), "" when
// there is none or it cannot be told; under a system root always "".
std::string active_display();

// Whether `uid` is the user at the console; unknown when nobody can tell
// (under a system root: no <root>/dev/console). A greeter's console is
// nobody's.
enum class on_console { yes, no, unknown };
on_console user_on_console(uid_t uid);

// The real-machine rule over one seat answer and an X socket folder
// (/tmp/.X11-unix), for tests.
struct seat_answer {
    enum class kind { none, user, greeter };
    kind state = kind::none;
    uid_t uid = 0;
};
console_user from_seat(const seat_answer &seat, const std::string &x_socket_dir);

} // namespace platform::console
