#include "daemon_entry.h"

#include "daemon_impl.h"

#include <plugin/standalone.h>
#include <platform/launchd/session_environment.h>
#include <platform/process_info/process_info.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/errlog_stderr.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/data/files.h>

#include <unistd.h>

namespace daemon_service {

role role_of(const std::vector<std::string> &args)
{
    if (args.size() >= 2 && args[1] == "--service")
        return role::service;
    if (args.size() >= 2 && args[1] == "--service-agent")
        return role::agent;
    return role::tool;
}

int run_role(const std::vector<std::string> &args)
{
    const mirn::fmt_dbg log("daemon");
    log.fmt_verbose("--- starting %1% ---", static_cast<long long>(::getpid()));
    switch (role_of(args)) {
    case role::service:
        return daemon_impl::run_service();
    case role::agent:
        // Run by the user's own service manager, the agent takes its login's
        // display, authority and bus from the login when it was not given them.
        platform::launchd::adopt_session_environment(true);
        return daemon_impl::run_agent();
    case role::tool:
        break;
    }
    mirn::errlog::enable_errlog_stderr(true);
    mirn::enable_errlog_stderr_timestamp(false);
    const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    const int result = daemon_client::command_line(rest);
    log.fmt_verbose("done %1%", result);
    return result;
}

int kvsc_daemon_entry()
{
    desktop::standalone_startup(mirn::dirname(mirn::get_exe_path()) + "/kvsc_daemon.out");
    int result = 1;
    try {
        result = run_role(platform::process_arguments());
    } catch (const mirn::exception &e) {
        // The launcher only sees a number: say why here.
        mirn::fmt_dbg("daemon").fmt_verbose("error: %1%", e.description());
    } catch (...) {
        mirn::fmt_dbg("daemon").fmt_verbose("error: NA");
    }
    mirn::errlog::wait_for_flush();
    return result;
}

} // namespace daemon_service
