/*
 * Fills in the desktop variables this process lacks from its user's graphical login. sessions()
 * supplies the login records, graphical_login_of picks one, and the console rules turn that login
 * into variables to set. Without a login the caller gets the reason, or, with wait, the call
 * blocks on logind's monitor and looks again after each change. It alters the process environment,
 * so call it before other threads read that.
 */
#include "session_environment.h"

#include <platform/console/login_environment.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/system_root.h>

#include <systemd/sd-login.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform::launchd {

namespace {

bool graphical(const systemd::login_record &r)
{
    return (r.type == "x11" || r.type == "wayland" || r.type == "mir") && r.klass == "user" && r.state != "closing" &&
           !r.display.empty();
}

} // namespace

const systemd::login_record *graphical_login_of(const std::vector<systemd::login_record> &records, uid_t uid)
{
    // The loop returns at once only for an active seat0 login; weaker matches are kept aside, so a
    // later active one still wins. The result points into records.
    const systemd::login_record *on_seat = nullptr, *any = nullptr;
    for (const systemd::login_record &r : records) {
        if (r.uid != uid || !graphical(r))
            continue;
        if (r.seat == "seat0" && r.state == "active")
            return &r;
        if (r.seat == "seat0" && !on_seat)
            on_seat = &r;
        if (!any)
            any = &r;
    }
    return on_seat ? on_seat : any;
}

std::string adopt_session_environment(bool wait)
{
    const mirn::fmt_dbg log("session_environment");
    const char *display = std::getenv("DISPLAY");
    if (display && *display)
        return std::string();
    // Under a system root the real machine's logins are not consulted.
    if (!mirn::system_root().empty()) {
        log.fmt_verbose("no DISPLAY");
        return "no DISPLAY";
    }
    const uid_t uid = ::getuid();
    std::vector<systemd::login_record> records = systemd::sessions();
    const systemd::login_record *login = graphical_login_of(records, uid);
    if (!login) {
        const std::string why = "no DISPLAY and no graphical login of uid " + std::to_string(uid);
        log.fmt_verbose("%1%", why);
        if (!wait)
            return why;
        sd_login_monitor *monitor = nullptr;
        if (sd_login_monitor_new("session", &monitor) < 0) {
            log.fmt_verbose("cannot watch the logins");
            return why;
        }
        log.fmt_verbose("waiting for a graphical login");
        while (!login) {
            // flush below empties the monitor; otherwise its descriptor would stay readable and
            // poll would return at once. EINTR just causes another look.
            pollfd p{sd_login_monitor_get_fd(monitor), short(sd_login_monitor_get_events(monitor)), 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR)
                break;
            sd_login_monitor_flush(monitor);
            records = systemd::sessions();
            login = graphical_login_of(records, uid);
        }
        sd_login_monitor_unref(monitor);
        if (!login)
            return why;
    }
    platform::console::login l;
    l.session = login->session;
    l.uid = login->uid;
    l.display = login->display;
    l.leader = login->leader;
    // Variables that already have a value are kept; an empty one counts as missing.
    for (const auto &[name, value] : platform::console::session_environment(l, platform::console::sources_of(l))) {
        const char *now = std::getenv(name.c_str());
        if (!now || !*now)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    log.fmt_verbose("display %1% of session %2%", login->display, login->session);
    return std::string();
}

} // namespace platform::launchd
