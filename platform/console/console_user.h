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
#include <optional>
#include <string>

#include <sys/types.h>

namespace platform::console {

struct console_user {
    enum class kind { user, nobody, unknown };
    kind state = kind::unknown;
    uid_t uid = 0; // for kind::user
};

console_user current();

// A login as logind describes it, with what its programs' environment is
// found from.
struct login {
    std::string session; // logind's id ("c7")
    uid_t uid = 0;
    std::string display; // ":0"; "" for a login without an X display
    pid_t leader = 0;    // 0 when it cannot be told
};

// seat0's active login when it is not a greeter's; none when there is none
// or logind cannot tell. Under a system root logind is not asked: the login
// a test set with set_system_root_login(), none until then.
std::optional<login> active_login();
void set_system_root_login(std::optional<login> l);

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
