#include "launchd_install.h"

#include "daemon_package.h"
#include "installation.h"

#include <osx/launchd.h>
#include <osx/osx_utils.h>
#include <platform/launchd/jobs.h>
#include <platform/security/session_info.h>

#include <mirn-rpt/app/plist.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace daemon_impl {

namespace {

flag::item flag_agent_watch_path("2017-11-02 change launchd agent start procedure on osx 10.10", false);

constexpr long long remove_limit_s = 60;

struct labels {
    std::string service, agent;
};

const labels &the_labels()
{
    static const labels l = [] {
        labels out;
        std::string description;
        labels_for(daemon_service::installation::get().service_name(description), out.service, out.agent);
        return out;
    }();
    return l;
}

// The plug-in library this code is in.
std::string library_path()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&library_path), &info) && info.dli_fname)
        return info.dli_fname;
    return std::string();
}

int install_as_root()
{
    const mirn::fmt_dbg log("install_service");
    std::printf("\npid=%d\n", int(::getpid()));
    std::fflush(stdout);
    try {
        osx::launchd_daemon_uninstall(service_label());
    } catch (...) {
    }
    try {
        osx::launchd_agent_uninstall(agent_label());
    } catch (...) {
    }
    try {
        daemon_service::installation &inst = daemon_service::installation::get();
        const std::string launcher = install_helper_files(inst);
        for (const std::string &path : {launcher, library_path(), inst.program_dir() + "/kvsc_daemon.json"}) {
            if (!root_owned_chain(path)) {
                log.fmt_verbose("not owned by root or writable by others: %1%", path);
                throw mirn::exception("untrusted installation");
            }
        }
        const std::string watch = agent_watch_path(mirn::dirname(launcher));
        log.fmt_verbose("installing daemon ...");
        osx::launchd_daemon_install(service_label(), {launcher, "--service"});
        log.fmt_verbose("installing agent ...");
        osx::launchd_agent_install(agent_label(), {launcher, "--service-agent"}, watch);
        return 0;
    } catch (...) {
        log.fmt_verbose("failed to install service");
        return install_failed;
    }
}

int install_through_installer()
{
    const mirn::fmt_dbg log("install_service");
    log.fmt_verbose("requesting elavate ...");
    const int status =
        platform::security::create_authorization("com.apple.ServiceManagement.blesshelper", "Installing KVSC Daemon.");
    if (status != 0) {
        log.fmt_verbose("error AuthorizationCreate: %1%", status);
        return status;
    }
    platform::launchd::remove_job(installer_label);
    const std::string launcher = helper_source_path(daemon_service::installation::get());
    log.fmt_verbose("launching install: %1%", launcher);
    const std::string job = mirn::get_plist({{"Label", installer_label},
                                             {"RunAtLoad", true},
                                             {"LaunchOnlyOnce", true},
                                             {"Program", launcher},
                                             {"ProgramArguments", std::vector<std::string>{launcher, "--service-install"}}});
    const std::string error = platform::launchd::submit_job(installer_label, job);
    if (!error.empty()) {
        log.fmt_verbose("authenticated install submit failed with error %1%", error);
        return submit_failed;
    }
    log.fmt_verbose("running ...");
    osx::pause_ms(5000);
    return 0;
}

} // namespace

const char installer_label[] = "com.kvsc_daemon.installer";

void labels_for(const std::string &service_name, std::string &service, std::string &agent)
{
    if (!service_name.empty() && service_name.size() < 100) {
        service = "com." + service_name + ".helper_service";
        agent = "com." + service_name + ".helper_agent";
    } else {
        service = "com.kvsc_daemon.helper_service";
        agent = "com.kvsc_daemon.helper_agent";
    }
}

const std::string &service_label()
{
    return the_labels().service;
}

const std::string &agent_label()
{
    return the_labels().agent;
}

std::string agent_watch_path(const std::string &launcher_dir)
{
    if (osx::is_os_version_or_later(10, 10) && flag_agent_watch_path.enabled())
        return launcher_dir + "/agentstart";
    return std::string();
}

bool root_owned_chain(const std::string &path)
{
    return osx::root_owned_chain(path);
}

int launchd_install_service(bool as_root)
{
    return as_root ? install_as_root() : install_through_installer();
}

int launchd_install_service()
{
    return launchd_install_service(osx::is_local_system());
}

int launchd_remove_service(bool through_helper)
{
    const mirn::fmt_dbg log("remove_service");
    log.fmt_verbose("removing helper service %1%/%2% ... ", service_label(), agent_label());
    if (through_helper) {
        const std::string launcher = helper_source_path(daemon_service::installation::get());
        if (launcher.empty())
            return remove_no_launcher;
        try {
            mirn::process::system(launcher, {"--service-remove"}, remove_limit_s);
        } catch (const mirn::exception &e) {
            log.fmt_verbose("err: %1%", e.description());
            return remove_run_failed;
        }
        return 0;
    }
    // A job counts as removed once its list is gone: the uninstallation
    // itself only logs a list it could not delete.
    const auto removed = [](const std::string &path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    };
    bool ok = true;
    try {
        osx::launchd_daemon_uninstall(service_label());
        ok = removed(osx::launchd_daemon_path(service_label()));
    } catch (...) {
        ok = false;
    }
    try {
        osx::launchd_agent_uninstall(agent_label());
        ok = removed(osx::launchd_agent_path(agent_label())) && ok;
    } catch (...) {
        ok = false;
    }
    if (ok)
        return 0;
    log.fmt_verbose("failed to remove service");
    return remove_failed;
}

std::map<std::string, std::string> launchd_session_info()
{
    platform::security::session s;
    if (platform::security::get_session_info(s) != 0)
        throw mirn::exception("session information is not available");
    return {{"session", std::to_string(s.id)},
            {"gui", std::to_string(s.attributes)},
            {"system", osx::is_local_system() ? "true" : "false"}};
}

} // namespace daemon_impl
