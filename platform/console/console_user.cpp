#include "console_user.h"

#include <mirn-rpt/core/system_root.h>

#include <systemd/sd-login.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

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

seat_answer active_seat_session()
{
    seat_answer answer;
    char *session = nullptr;
    if (sd_seat_get_active("seat0", &session, nullptr) < 0 || !session) {
        std::free(session);
        return answer;
    }
    uid_t uid = 0;
    char *cls = nullptr;
    if (sd_session_get_uid(session, &uid) >= 0) {
        const bool greeter = sd_session_get_class(session, &cls) >= 0 && cls && std::strcmp(cls, "greeter") == 0;
        answer.state = greeter ? seat_answer::kind::greeter : seat_answer::kind::user;
        answer.uid = uid;
    }
    std::free(cls);
    std::free(session);
    return answer;
}

} // namespace

std::string active_display()
{
    if (!mirn::system_root().empty())
        return {};
    char *session = nullptr;
    std::string out;
    if (sd_seat_get_active("seat0", &session, nullptr) >= 0 && session) {
        char *display = nullptr;
        if (sd_session_get_display(session, &display) >= 0 && display)
            out = display;
        std::free(display);
    }
    std::free(session);
    return out;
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
    return from_seat(active_seat_session(), "/tmp/.X11-unix");
}

on_console user_on_console(uid_t uid)
{
    const console_user c = current();
    if (c.state == console_user::kind::unknown)
        return on_console::unknown;
    return c.state == console_user::kind::user && c.uid == uid ? on_console::yes : on_console::no;
}

} // namespace platform::console
