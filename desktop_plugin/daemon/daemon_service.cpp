/*
 * Wraps the helper client's calls in checks that log a failure and answer with a string, empty
 * when the check failed. check_and_install first runs agent_check on the calling thread; when that
 * fails, a pool job unpacks the credentials, installs the service and runs agent_check again.
 * package_check does its one client call on the same pool. Exceptions stop inside these checks,
 * while pop_credentials lets a malformed packet throw and leaves the catching to its caller.
 */
#include "daemon_service.h"

#include "daemon_client.h"
#include "daemon_impl.h"
#include "installation.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>

namespace daemon_service {

namespace {

const mirn::fmt_dbg &log()
{
    static const mirn::fmt_dbg l("daemon");
    return l;
}

} // namespace

std::string local_package()
{
    return "local";
}

credentials pop_credentials(mirn::netbuf packet)
{
    credentials c;
    mirn_packet<std::string>::pop(packet, c.user);
    mirn_packet<std::string>::pop(packet, c.domain);
    mirn_packet<std::string>::pop(packet, c.password);
    if (c.domain.empty())
        c.domain = ".";
    bool none = false;
    try {
        none = mirn::packet_pop_bool(packet);
    } catch (...) {
        none = false; // the flag is optional
    }
    if (none)
        c = credentials{};
    return c;
}

bool agent_check(std::string &sessions_dir)
{
    std::string error;
    try {
        int64_t version = 0;
        std::string info, runtime;
        daemon_client::instance().version(version, info, &runtime);
        // The version is judged first, so the folder is compared only for version 1. sessions_dir
        // is assigned on success alone; on a failure the caller's string stays as it was.
        if (version != 1) {
            error = "wrong version: " + std::to_string(version) + " info: " + info;
        } else if (runtime != installation::get().sessions_dir()) {
            // A helper that names another folder would have the session's
            // connect file written where it chooses.
            error = "unexpected sessions folder: " + runtime;
        } else {
            sessions_dir = runtime;
            return true;
        }
    } catch (const mirn::exception &e) {
        error = e.description();
    } catch (...) {
        error = "NA";
    }
    log().fmt_verbose("agent check error: %1%", error);
    return false;
}

mirn::fut<std::string> check_and_install(const mirn::netbuf &credentials_packet)
{
    std::string sessions;
    if (agent_check(sessions))
        return mirn::fut<std::string>(sessions);
    // The job may run after the caller's packet is gone, so it captures this copy and not the
    // reference.
    const mirn::netbuf packet = credentials_packet;
    return mirn::pcall_(mirn::scheduler_pool(), [packet]() -> std::string {
        std::string error;
        try {
            log().fmt_verbose("installing service ...");
            credentials c;
            // An empty packet leaves all three fields empty, and the domain does not become "."
            // because pop_credentials is not called.
            if (!packet.empty()) {
                log().fmt_verbose("with provided credentials");
                c = pop_credentials(packet);
            }
            const int result = daemon_impl::install_service(c.domain, c.user, c.password);
            log().fmt_verbose("install returned: %1%", result);
            std::string sessions_after;
            // A result of 0 is not enough: the helper must also answer the check, which supplies
            // the folder to return. If it does not, control falls through to the log line with
            // error still empty.
            if (result == 0 && agent_check(sessions_after))
                return sessions_after;
        } catch (const mirn::exception &e) {
            error = e.description();
        } catch (...) {
        }
        log().fmt_verbose("service check error: %1%", error);
        return std::string();
    });
}

mirn::fut<std::string> package_check(const std::string &)
{
    return mirn::pcall_(mirn::scheduler_pool(), []() -> std::string {
        try {
            // A plain false and an exception both end in an empty string; they differ only in the
            // reason logged.
            if (daemon_client::instance().check(local_package()))
                return local_package();
            log().fmt_verbose("package check error: %1%", "");
        } catch (const mirn::exception &e) {
            log().fmt_verbose("package check error: %1%", e.description());
        } catch (...) {
            log().fmt_verbose("package check error: %1%", "na");
        }
        return std::string();
    });
}

} // namespace daemon_service
