#include "console_user.h"

#include <mirn-rpt/core/system_root.h>

#include <systemd/sd-login.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace platform::console {

namespace {

// "X0" -> 0; anything else -> -1.
long display_number(const char *name)
{
    if (name[0] != 'X' || name[1] == '\0' || std::strlen(name) > 7)
        return -1;
    long n = 0;
    for (const char *p = name + 1; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

// seat0's active session: its id, and whose it is.
struct seat_session {
    seat_answer answer;
    std::string id;
};

seat_session active_seat_session()
{
    seat_session out;
    char *session = nullptr;
    if (sd_seat_get_active("seat0", &session, nullptr) < 0 || !session) {
        std::free(session);
        return out;
    }
    out.id = session;
    std::free(session);
    uid_t uid = 0;
    char *cls = nullptr;
    if (sd_session_get_uid(out.id.c_str(), &uid) >= 0) {
        const bool greeter = sd_session_get_class(out.id.c_str(), &cls) >= 0 && cls && std::strcmp(cls, "greeter") == 0;
        out.answer.state = greeter ? seat_answer::kind::greeter : seat_answer::kind::user;
        out.answer.uid = uid;
    }
    std::free(cls);
    return out;
}

// The session's leader as logind records it: this libsystemd has no call for
// it, and its own calls read the same record. 0 when it cannot be told.
pid_t session_leader(const std::string &session)
{
    if (session.empty() || session.size() > 64 ||
        !std::all_of(session.begin(), session.end(), [](unsigned char c) { return std::isalnum(c); }))
        return 0;
    std::ifstream record(mirn::system_path("/run/systemd/sessions/" + session));
    std::string line;
    for (int lines = 0; lines < 200 && std::getline(record, line); ++lines) {
        if (line.rfind("LEADER=", 0) != 0)
            continue;
        const char *digits = line.c_str() + 7;
        char *end = nullptr;
        errno = 0;
        const long pid = std::strtol(digits, &end, 10);
        return end != digits && *end == '\0' && errno == 0 && pid > 0 && pid <= INT_MAX ? pid_t(pid) : 0;
    }
    return 0;
}

std::mutex g_root_login_mutex;
std::optional<login> g_root_login;

} // namespace

std::optional<login> active_login()
{
    if (!mirn::system_root().empty()) {
        std::lock_guard l(g_root_login_mutex);
        return g_root_login;
    }
    const seat_session seat = active_seat_session();
    if (seat.answer.state != seat_answer::kind::user)
        return std::nullopt;
    login out;
    out.session = seat.id;
    out.uid = seat.answer.uid;
    char *display = nullptr;
    if (sd_session_get_display(out.session.c_str(), &display) >= 0 && display)
        out.display = display;
    std::free(display);
    out.leader = session_leader(out.session);
    return out;
}

void set_system_root_login(std::optional<login> l)
{
    std::lock_guard lock(g_root_login_mutex);
    g_root_login = std::move(l);
}

console_user from_seat(const seat_answer &seat, const std::string &x_socket_dir)
{
    console_user out;
    if (seat.state == seat_answer::kind::user) {
        out.state = console_user::kind::user;
        out.uid = seat.uid;
        return out;
    }
    if (seat.state == seat_answer::kind::greeter) {
        out.state = console_user::kind::nobody;
        return out;
    }
    // No seat answer: an X server hands its socket to the user who started
    // it; a root-run server keeps it root's, which tells nothing.
    DIR *d = ::opendir(x_socket_dir.c_str());
    if (!d)
        return out;
    long lowest = -1;
    int entries = 0;
    while (const dirent *e = ::readdir(d)) {
        if (++entries > 1000)
            break;
        const long n = display_number(e->d_name);
        struct stat st{};
        if (n < 0 || (lowest >= 0 && n >= lowest) ||
            ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
            st.st_uid == 0)
            continue;
        lowest = n;
        out.state = console_user::kind::user;
        out.uid = st.st_uid;
    }
    ::closedir(d);
    return out;
}

console_user current()
{
    if (!mirn::system_root().empty()) {
        console_user out;
        struct stat st{};
        if (::stat(mirn::system_path("/dev/console").c_str(), &st) == 0) {
            out.state = console_user::kind::user;
            out.uid = st.st_uid;
        }
        return out;
    }
    return from_seat(active_seat_session().answer, "/tmp/.X11-unix");
}

on_console user_on_console(uid_t uid)
{
    const console_user c = current();
    if (c.state == console_user::kind::unknown)
        return on_console::unknown;
    return c.state == console_user::kind::user && c.uid == uid ? on_console::yes : on_console::no;
}

} // namespace platform::console
