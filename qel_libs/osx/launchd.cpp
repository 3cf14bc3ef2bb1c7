#include "launchd.h"

#include "launchd_exec.h"
#include "osx_utils.h"

#include <mirn-rpt/app/plist.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/process.h>

#include <platform/launchd/sessions.h>
#include <platform/launchd/systemd.h>

#include <fcntl.h>
#include <glob.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace osx {

namespace {

namespace sd = platform::launchd::systemd;

// launchctl's own work is not waited for beyond this: the pause after each
// start is what the callers rely on.
constexpr long long launchctl_limit_s = 30;
constexpr long long rm_limit_s = 1000;
constexpr long long in_session_limit_s = 5;

void sleep_pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::atomic<pause_fn> g_pause{&sleep_pause};

std::string launchctl()
{
    return mirn::system_path("/bin/launchctl");
}

// A folder root may write into: no link, root's (or this process's user's
// when not root), and writable by nobody else unless it is sticky.
bool safe_folder(const std::string &dir)
{
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (st.st_uid != ::geteuid())
        return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// The folder and the missing ones above it, 0755: a Linux machine has no
// /Library until the product makes it. Throws "write_file".
void make_folders(const std::string &dir)
{
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST)
        return;
    const size_t slash = dir.rfind('/');
    if (errno != ENOENT || slash == 0 || slash == std::string::npos)
        throw mirn::exception::system_error_context("write_file", "mkdir", dir);
    make_folders(dir.substr(0, slash));
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        throw mirn::exception::system_error_context("write_file", "mkdir", dir);
}

std::string temp_name(const std::string &path)
{
    // Unguessable, so nobody can plant the name ahead of us.
    uint32_t r[2] = {0, 0};
    if (::getrandom(r, sizeof r, 0) != ssize_t(sizeof r))
        throw mirn::exception::system_error("write_file", "getrandom");
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", r[0], r[1]);
    const size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + suffix;
}

// Writes `bytes` as the whole file: temporary name, final mode from
// creation, root's, then renamed over the target. Throws "write_file".
void write_root_file(const std::string &path, const std::string &bytes, mode_t mode)
{
    const std::string dir = path.substr(0, path.rfind('/'));
    make_folders(dir);
    if (!safe_folder(dir))
        throw mirn::exception("folder is not trusted: " + dir);
    const std::string temp = temp_name(path);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        throw mirn::exception::system_error_context("write_file", "open", temp);
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += size_t(n);
    }
    ok = ok && ::fchmod(fd, mode) == 0 && (::geteuid() != 0 || ::fchown(fd, 0, 0) == 0);
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        throw mirn::exception::system_error_context("write_file", "rename", path);
    }
}

// Whether the file is gone afterwards.
bool remove_file(const std::string &path)
{
    try {
        mirn::process::system(mirn::system_path("/bin/rm"), {"-fr", "--", path}, rm_limit_s);
    } catch (...) {
    }
    pause_ms(100);
    struct stat st{};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void run_launchctl(const std::vector<std::string> &args)
{
    try {
        mirn::process::system(launchctl(), args, launchctl_limit_s);
    } catch (const mirn::exception &e) {
        // What launchctl does is not seen, as with a detached start; that
        // it could not even start is.
        mirn::fmt_dbg("launchctl").fmt_verbose("cannot run %1%: %2%", launchctl(), e.description());
    }
}

void for_each_session(const std::string &label, bool start)
{
    const std::map<uint32_t, std::string> sessions = get_sessions();
    if (is_os_version_or_later(10, 10)) {
        for (const auto &[pid, user] : sessions)
            launchd_agent_start_v2(pid, user, label, start);
        return;
    }
    const bool attached = attached_to_console();
    const uint32_t console = get_console();
    for (const auto &entry : sessions)
        launchd_agent_start(entry.first, label, start, attached && entry.first == console);
}

std::mutex g_utmp_mutex;

} // namespace

pause_fn set_pause(pause_fn replacement)
{
    return g_pause.exchange(replacement ? replacement : &sleep_pause);
}

void pause_ms(int ms)
{
    g_pause.load()(ms);
}

bool plain_user_name(const std::string &name)
{
    if (name.empty() || name[0] == '-')
        return false;
    for (unsigned char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

std::string launchd_agent_path(const std::string &label)
{
    return mirn::system_path("/Library/LaunchAgents/" + label + ".plist");
}

std::string launchd_daemon_path(const std::string &label)
{
    return mirn::system_path("/Library/LaunchDaemons/" + label + ".plist");
}

std::string launchd_agent_plist(const std::string &label, const std::vector<std::string> &args,
                                const std::string &watch_path)
{
    const bool watch = !watch_path.empty();
    std::vector<mirn::plist_elem> e = {{"Label", label},
                                       {"LimitLoadToSessionType", std::vector<std::string>{"Aqua", "LoginWindow"}},
                                       {"ProgramArguments", args},
                                       {"KeepAlive", !watch},
                                       {"RunAtLoad", !watch}};
    if (watch) {
        e.emplace_back("Debug", true);
        e.emplace_back("WatchPaths", std::vector<std::string>{watch_path});
    }
    return mirn::get_plist(e);
}

std::string launchd_daemon_plist(const std::string &label, const std::vector<std::string> &args)
{
    return mirn::get_plist({{"Label", label}, {"ProgramArguments", args}, {"RunAtLoad", true}, {"OnDemand", false}});
}

bool launchd_agent_install_only(const std::string &label, const std::vector<std::string> &args,
                                const std::string &watch_path)
{
    const mirn::fmt_dbg log("launchd_agent_install_only");
    const std::string path = launchd_agent_path(label);
    try {
        const std::string doc = launchd_agent_plist(label, args, watch_path);
        log.fmt_verbose("writing pinfo: %1%", path);
        write_root_file(path, doc, 0644);
        return true;
    } catch (const mirn::exception &e) {
        log.fmt_verbose("unable to write pinfo");
        return false;
    }
}

bool launchd_agent_install(const std::string &label, const std::vector<std::string> &args,
                           const std::string &watch_path)
{
    if (!launchd_agent_install_only(label, args, watch_path))
        return false;
    if (sd::in_use()) {
        const std::string why = sd::install_agent(launchd_agent_path(label));
        if (!why.empty())
            throw mirn::exception("the agent cannot be installed: " + why);
    }
    for_each_session(label, true);
    if (!watch_path.empty()) {
        try {
            launchd_agent_touch(watch_path);
        } catch (const mirn::exception &) {
            mirn::fmt_dbg("launchd_agent_install").fmt_verbose("unable to touch: %1%", watch_path);
        }
    }
    return true;
}

void launchd_agent_touch(const std::string &path)
{
    write_root_file(path, mirn::current_timestamp(), 0664);
}

void launchd_agent_uninstall(const std::string &label)
{
    const std::string path = launchd_agent_path(label);
    mirn::fmt_dbg("launchd_agent_uninstall").fmt_verbose("stopping %1%...", path);
    for_each_session(label, false);
    pause_ms(3000);
    // A list that remains is logged, not thrown: launchd no longer runs a
    // job it has unloaded, and the removal goes on with its other steps.
    if (!remove_file(path))
        mirn::fmt_dbg("launchd_agent_uninstall").fmt_verbose("cannot delete %1%", path);
    if (sd::in_use()) {
        const std::string why = sd::remove_agent(label);
        if (!why.empty())
            throw mirn::exception("the agent cannot be removed: " + why);
    }
}

void launchd_agent_start_v2(uint32_t pid, const std::string &user, const std::string &label, bool start)
{
    const mirn::fmt_dbg log("launchd_agent_start_v2");
    log.fmt_verbose("agent in %1% update (start=%2%) for %3%", static_cast<unsigned long long>(pid),
                    start ? "true" : "false", label);
    const std::string path = launchd_agent_path(label);
    if (!plain_user_name(user)) {
        log.fmt_verbose("failed to retrieve effective user id, will not load for user %1%", "(not a plain name)");
        return;
    }
    if (sd::in_use()) {
        // The user's own manager runs the agent; its failure is logged there.
        sd::start_agent(user, label, start);
        return;
    }
    if (is_os_version_or_later(10, 11)) {
        std::string uid;
        try {
            long long code = 0;
            uid = mirn::process::system_immediate(mirn::system_path("/usr/bin/id"), {"-u", user}, &code, 30);
            if (code > 0) {
                log.fmt_verbose("err: %1%", mirn::system_error_string());
                uid.clear();
            }
        } catch (const mirn::exception &) {
            uid.clear();
        }
        while (!uid.empty() && (uid.back() == '\n' || uid.back() == '\r'))
            uid.pop_back();
        if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos) {
            log.fmt_verbose("failed to retrieve effective user id, will not load for user %1%", user);
            return;
        }
        run_launchctl({start ? "bootstrap" : "bootout", "gui/" + uid, path});
    } else {
        run_launchctl({"bsexec", std::to_string(pid), mirn::system_path("/usr/bin/sudo"), "-u", user, launchctl(),
                       start ? "load" : "unload", path});
    }
    pause_ms(100);
}

void launchd_agent_start(uint32_t uid, const std::string &label, bool load, bool in_session)
{
    const mirn::fmt_dbg log("launchd_agent_start");
    log.fmt_verbose("agent in %1% update (start=%2%) for %3% %4%", static_cast<unsigned long long>(uid),
                    load ? "true" : "false", label, in_session ? "true" : "false");
    const std::vector<std::string> words = {launchctl(), load ? "load" : "unload", "-S", "Aqua",
                                            launchd_agent_path(label)};
    if (!in_session) {
        launchd_exec(uid, words);
        return;
    }
    log.fmt_verbose("trying in session");
    const std::string sudo = mirn::system_path("/usr/bin/sudo");
    const std::string as_user = "#" + std::to_string(uid);
    std::vector<std::string> args = {"-u", as_user};
    args.insert(args.end(), words.begin(), words.end());
    try {
        mirn::process::system(sudo, args, in_session_limit_s);
    } catch (const mirn::exception &e) {
        log.fmt_verbose("failed to run launctl: %1%", e.description());
    }
    if (load) {
        launchd_agent_start(uid, label, true, false);
        return;
    }
    log.fmt_verbose("calling remove");
    try {
        mirn::process::system(sudo, {"-u", as_user, launchctl(), "remove", label}, in_session_limit_s);
    } catch (const mirn::exception &e) {
        log.fmt_verbose("failed to run launctl remove: %1%", e.description());
    }
}

void launchd_daemon_install(const std::string &label, const std::vector<std::string> &args)
{
    const std::string path = launchd_daemon_path(label);
    const std::string doc = launchd_daemon_plist(label, args);
    mirn::fmt_dbg("launchd_daemon_install").fmt_verbose("writing pinfo: %1%", path);
    write_root_file(path, doc, 0644);
    const std::string why = launchd_daemon_start(label, true);
    if (!why.empty())
        throw mirn::exception("the service cannot be started: " + why);
}

std::string launchd_daemon_start(const std::string &label, bool load)
{
    mirn::fmt_dbg("launchd_daemon_start").fmt_verbose("launching %1%", load ? "true" : "false");
    if (sd::in_use())
        return load ? sd::load_daemon(launchd_daemon_path(label)) : sd::unload_daemon(label);
    if (::access(launchctl().c_str(), X_OK) != 0) {
        const std::string why = "no launchctl at " + launchctl() + ": " + std::strerror(errno);
        mirn::fmt_dbg("launchd_daemon_start").fmt_verbose("%1%", why);
        return why;
    }
    run_launchctl({load ? "load" : "unload", "-w", launchd_daemon_path(label)});
    pause_ms(100);
    return std::string();
}

void launchd_daemon_uninstall(const std::string &label)
{
    const std::string why = launchd_daemon_start(label, false);
    const std::string path = launchd_daemon_path(label);
    if (!remove_file(path))
        mirn::fmt_dbg("launchd_daemon_uninstall").fmt_verbose("cannot delete %1%", path);
    if (!why.empty())
        throw mirn::exception("the service cannot be stopped: " + why);
}

std::string login_records_path()
{
    return platform::launchd::login_records_path();
}

std::map<uint32_t, std::string> get_sessions()
{
    return is_os_version_or_later(10, 10) ? get_sessions_v2() : get_launchd_folders();
}

std::map<uint32_t, std::string> get_launchd_folders()
{
    std::map<uint32_t, std::string> out;
    glob_t found{};
    if (::glob(mirn::system_path("/tmp/launchd-*").c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            struct stat st{};
            // A link is not a launchd folder, whatever it points at.
            if (::lstat(found.gl_pathv[i], &st) == 0 && S_ISDIR(st.st_mode))
                out[uint32_t(st.st_uid)] = found.gl_pathv[i];
        }
    }
    ::globfree(&found);
    return out;
}

std::map<uint32_t, std::string> get_sessions_v2()
{
    if (sd::in_use())
        return sd::graphical_logins(sd::sessions());
    std::map<uint32_t, std::string> out;
    std::lock_guard l(g_utmp_mutex);
    const std::string path = login_records_path();
    if (::utmpxname(path.c_str()) != 0)
        return out;
    ::setutxent();
    while (const utmpx *r = ::getutxent()) {
        if (r->ut_type != USER_PROCESS)
            continue;
        const std::string line(r->ut_line, strnlen(r->ut_line, sizeof r->ut_line));
        if (line != "console")
            continue;
        out[uint32_t(r->ut_pid)] = std::string(r->ut_user, strnlen(r->ut_user, sizeof r->ut_user));
    }
    ::endutxent();
    return out;
}

} // namespace osx
