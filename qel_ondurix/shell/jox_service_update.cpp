#include "jox_service_update.h"

#include "jox_flags.h"
#include "jox_utils.h"

#include <qel_ondurix/control/jox_control_rpc.h>

#include <osx/launchd.h>
#include <osx/osx_utils.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>

#include <mirn-rpt/core/system_root.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace jox_main {

const char service_label[] = "net.dravo.qelondurix.service";
const char monitor_label[] = "net.dravo.qelondurix.agent";

namespace {

// killall has no time limit of its own; this only keeps the arithmetic sane.
constexpr long long killall_limit_s = 365LL * 24 * 3600;

std::string random_suffix()
{
    uint32_t r[2] = {0, 0};
    if (::getrandom(r, sizeof r, 0) != ssize_t(sizeof r))
        throw mirn::exception::system_error("service_update", "getrandom");
    char text[24];
    std::snprintf(text, sizeof text, "%08x%08x", r[0], r[1]);
    return text;
}

std::string strip_slash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

int open_dir(const std::string &path)
{
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder's descriptor when it is a real folder of root's, else -1.
int open_root_dir(const std::string &path)
{
    const int fd = open_dir(path);
    if (fd < 0)
        return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_uid != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool prepare_runtime_dir(const std::string &given)
{
    const mirn::fmt_dbg log("crdir");
    const std::string path = strip_slash(given);
    int made = ::mkdir(path.c_str(), 0755);
    const size_t slash = path.rfind('/');
    if (made != 0 && errno == ENOENT && slash != std::string::npos && slash > 0) {
        // A Linux machine has no /Library of its own: the runtime root's
        // parent is made as the system would have it, root's and 0755.
        if (::mkdir(path.substr(0, slash).c_str(), 0755) == 0 || errno == EEXIST)
            made = ::mkdir(path.c_str(), 0755);
    }
    if (made != 0 && errno != EEXIST)
        log.fmt_verbose("cannot create session folder: %1%", mirn::system_error_string());
    int fd = open_root_dir(path);
    if (fd < 0) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0) {
            // A link or someone else's entry where ours belongs: chmod
            // through it would reach its target.
            const std::string moved = path + ".moved-" + random_suffix();
            log.fmt_verbose("moving away %1% to %2%", path, moved);
            if (::rename(path.c_str(), moved.c_str()) != 0) {
                log.fmt_verbose("cannot change session folder: %1%", mirn::system_error_string());
                return false;
            }
        }
        if (::mkdir(path.c_str(), 0755) != 0)
            log.fmt_verbose("cannot create session folder: %1%", mirn::system_error_string());
        fd = open_root_dir(path);
        if (fd < 0) {
            log.fmt_verbose("cannot change session folder: %1%", mirn::system_error_string());
            return false;
        }
    }
    const bool ok = ::fchmod(fd, 01777) == 0;
    if (!ok)
        log.fmt_verbose("cannot change session folder: %1%", mirn::system_error_string());
    ::close(fd);
    return ok;
}

bool place_link(const std::string &target, const std::string &given)
{
    const std::string link = strip_slash(given);
    const size_t slash = link.rfind('/');
    if (slash == std::string::npos)
        return false;
    const std::string dir = slash == 0 ? "/" : link.substr(0, slash);
    const std::string name = link.substr(slash + 1);
    const int fd = open_root_dir(dir);
    if (fd < 0)
        return false;
    bool ok = true;
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode) && st.st_uid == 0) {
            char now[4096];
            const ssize_t n = ::readlinkat(fd, name.c_str(), now, sizeof now);
            if (n >= 0 && std::string(now, size_t(n)) == target) {
                ::close(fd);
                return true;
            }
        } else if (!S_ISLNK(st.st_mode)) {
            // A folder or file in the link's place is kept, out of the way.
            const std::string moved = name + ".moved-" + random_suffix();
            ok = ::renameat(fd, name.c_str(), fd, moved.c_str()) == 0;
        }
    }
    if (ok) {
        const std::string temp = "." + name + "." + random_suffix();
        ok = ::symlinkat(target.c_str(), fd, temp.c_str()) == 0;
        if (ok && ::renameat(fd, temp.c_str(), fd, name.c_str()) != 0) {
            ::unlinkat(fd, temp.c_str(), 0);
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

namespace {

// One failed step: the log line of the step itself has been written; this adds the
// reason to the log and to standard error, which the installer's caller
// (a package script, a terminal) shows.
void step_failed(const mirn::fmt_dbg &log, bool install, const std::string &what)
{
    log.fmt_verbose("step failed: %1%", what);
    std::fprintf(stderr, "QelOndurix %s: %s\n", install ? "install" : "uninstall", what.c_str());
    std::fflush(stderr);
}

} // namespace

update_status service_update_status(bool install)
{
    if (::geteuid() != 0)
        return update_status::not_root;
    const mirn::fmt_dbg log("service_update");
    const char *word = install ? "install" : "uninstall";
    if (::getuid() != 0) {
        log.fmt_verbose("using proxy");
        try {
            // A set-id run: the environment is the caller's, so the run as
            // root gets none of it (no system root, no library path).
            mirn::process::start_clean(mirn::get_exe_path(), {"sudo", word}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        } catch (const mirn::exception &e) {
            log.fmt_verbose("err: %1%", e.description());
            step_failed(log, install, "cannot start the elevated run: " + e.description());
            return update_status::step_failed;
        }
        return update_status::done;
    }
    bool failed = false;
    if (install) {
        qel_jox::get_quid();
        for (const char *name : {"", "sessions", "status"}) {
            const std::string dir = jox_utils::get_path(name);
            if (!prepare_runtime_dir(dir)) {
                step_failed(log, install, "the runtime folder " + dir + " cannot be made root's and sticky");
                failed = true;
            }
        }
        const mirn::fmt_dbg link_log("get_path");
        const std::pair<std::string, std::string> links[] = {
            {jox_utils::get_path_install("actions"), jox_utils::get_path("actions")},
            {jox_utils::get_path_install(), jox_utils::get_path("install")}};
        for (const auto &[target, link] : links) {
            link_log.fmt_verbose("linking %1%->%2%", target, link);
            if (!place_link(target, link)) {
                step_failed(log, install, "the link " + link + " -> " + target + " cannot be placed");
                failed = true;
            }
        }
    }
    const std::string program = mirn::expand_filename(mirn::get_exe_path());
    try {
        if (install) {
            if (!osx::root_owned_chain(program))
                throw mirn::exception("not owned by root or writable by others: " + program);
            osx::launchd_daemon_install(service_label, {program, "service"});
        } else {
            osx::launchd_daemon_uninstall(service_label);
        }
    } catch (const mirn::exception &e) {
        log.fmt_verbose("failed service update %1%", install ? "true" : "false");
        log.fmt_verbose("err: %1%", e.description());
        step_failed(log, install, std::string("the service: ") + e.description());
        failed = true;
    }
    try {
        if (install) {
            const std::string monitor = jox_utils::get_path_install_exe("QelOndurixMonitor");
            if (!osx::root_owned_chain(monitor))
                throw mirn::exception("not owned by root or writable by others: " + monitor);
            const std::string watch =
                qel_jox::flag_QELONDURIX_1246_change_launchd_agent_start_procedure() ? jox_utils::get_path("status/monitor") : "";
            if (!osx::launchd_agent_install(monitor_label, {monitor}, watch))
                throw mirn::exception("cannot write " + osx::launchd_agent_path(monitor_label));
        } else {
            osx::launchd_agent_uninstall(monitor_label);
        }
    } catch (const mirn::exception &e) {
        log.fmt_verbose("failed agent update %1%", install ? "true" : "false");
        log.fmt_verbose("err: %1%", e.description());
        step_failed(log, install, std::string("the session monitor: ") + e.description());
        failed = true;
    }
    if (!install) {
        osx::pause_ms(200);
        try {
            mirn::process::system(mirn::system_path("/usr/bin/killall"), {"--", jox_utils::get_product_name()},
                                  killall_limit_s);
        } catch (...) {
        }
        osx::pause_ms(500);
    }
    return failed ? update_status::step_failed : update_status::done;
}

bool service_update(bool install)
{
    return service_update_status(install) != update_status::not_root;
}

} // namespace jox_main
