#include "session_environment.h"

#include <platform/process_info/process_info.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/system_root.h>

#include <systemd/sd-login.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform::launchd {

namespace {

constexpr size_t environ_limit = 1 << 20;

bool graphical(const systemd::login_record &r)
{
    return (r.type == "x11" || r.type == "wayland" || r.type == "mir") && r.klass == "user" && r.state != "closing" &&
           !r.display.empty();
}

std::map<std::string, std::string> read_environ(pid_t pid)
{
    std::map<std::string, std::string> out;
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    std::string all;
    char block[8192];
    ssize_t n = 0;
    while (all.size() < environ_limit && (n = ::read(fd, block, sizeof block)) > 0)
        all.append(block, size_t(n));
    ::close(fd);
    for (const std::string &entry : split_cmdline(all)) {
        const size_t eq = entry.find('=');
        if (eq != std::string::npos && eq > 0)
            out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

} // namespace

const systemd::login_record *graphical_login_of(const std::vector<systemd::login_record> &records, uid_t uid)
{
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

std::map<std::string, std::string> session_environment(const systemd::login_record &login, const session_sources &from)
{
    std::map<std::string, std::string> out;
    const auto leader = [&](const char *name) {
        const auto it = from.leader_environment.find(name);
        return it == from.leader_environment.end() ? std::string() : it->second;
    };
    out["DISPLAY"] = login.display;
    out["XDG_SESSION_ID"] = login.session;
    // The leader's authority file is the one its X server was given; a
    // leader of another display says nothing about ours.
    const std::string leader_display = leader("DISPLAY");
    if (!leader("XAUTHORITY").empty() && (leader_display.empty() || leader_display == login.display))
        out["XAUTHORITY"] = leader("XAUTHORITY");
    else if (!from.home.empty() && from.exists(from.home + "/.Xauthority"))
        out["XAUTHORITY"] = from.home + "/.Xauthority";
    if (!leader("DBUS_SESSION_BUS_ADDRESS").empty())
        out["DBUS_SESSION_BUS_ADDRESS"] = leader("DBUS_SESSION_BUS_ADDRESS");
    else if (!from.runtime_dir.empty() && from.exists(from.runtime_dir + "/bus"))
        out["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + from.runtime_dir + "/bus";
    return out;
}

std::string adopt_session_environment(bool wait)
{
    const mirn::fmt_dbg log("session_environment");
    const char *display = std::getenv("DISPLAY");
    if (display && *display)
        return std::string();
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
    session_sources from;
    from.leader_environment = login->leader > 0 ? read_environ(login->leader) : std::map<std::string, std::string>();
    passwd entry{};
    passwd *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        from.home = found->pw_dir;
    from.runtime_dir = "/run/user/" + std::to_string(uid);
    from.exists = [](const std::string &path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0;
    };
    for (const auto &[name, value] : session_environment(*login, from)) {
        const char *now = std::getenv(name.c_str());
        if (!now || !*now)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    log.fmt_verbose("display %1% of session %2%", login->display, login->session);
    return std::string();
}

} // namespace platform::launchd
