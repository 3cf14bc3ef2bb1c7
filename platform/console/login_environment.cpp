#include "login_environment.h"

#include <platform/process_info/process_info.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::console {

namespace {

constexpr size_t environ_limit = 1 << 20;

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

std::map<std::string, std::string> session_environment(const login &l, const session_sources &from)
{
    std::map<std::string, std::string> out;
    const auto leader = [&](const char *name) {
        const auto it = from.leader_environment.find(name);
        return it == from.leader_environment.end() ? std::string() : it->second;
    };
    if (!l.display.empty())
        out["DISPLAY"] = l.display;
    if (!l.session.empty())
        out["XDG_SESSION_ID"] = l.session;
    // The leader's authority file is the one its X server was given; a
    // leader of another display says nothing about ours.
    const std::string leader_display = leader("DISPLAY");
    if (!leader("XAUTHORITY").empty() && (leader_display.empty() || leader_display == l.display))
        out["XAUTHORITY"] = leader("XAUTHORITY");
    else if (!from.home.empty() && from.exists(from.home + "/.Xauthority"))
        out["XAUTHORITY"] = from.home + "/.Xauthority";
    if (!leader("DBUS_SESSION_BUS_ADDRESS").empty())
        out["DBUS_SESSION_BUS_ADDRESS"] = leader("DBUS_SESSION_BUS_ADDRESS");
    else if (!from.runtime_dir.empty() && from.exists(from.runtime_dir + "/bus"))
        out["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + from.runtime_dir + "/bus";
    return out;
}

session_sources sources_of(const login &l)
{
    session_sources from;
    if (l.leader > 0)
        from.leader_environment = read_environ(l.leader);
    passwd entry{};
    passwd *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(l.uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        from.home = found->pw_dir;
    from.runtime_dir = "/run/user/" + std::to_string(l.uid);
    from.exists = [](const std::string &path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0;
    };
    return from;
}

std::map<std::string, std::string> console_environment(uid_t uid)
{
    std::optional<login> l = active_login();
    if (!l || l->uid != uid) {
        l = login();
        l->uid = uid;
    }
    return session_environment(*l, sources_of(*l));
}

} // namespace platform::console
