#include "jox_sudo.h"

#include <platform/security/authorization.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>

#include <atomic>

namespace jox_utils {

namespace {

std::atomic<bool> g_right_held{false};

[[noreturn]] void fail(const char *call, int status)
{
    throw mirn::exception::system_error("sudo", call, "status " + std::to_string(status));
}

} // namespace

void sudo(const std::string &program, const std::vector<std::string> &args)
{
    const mirn::fmt_dbg log("sudo");
    log.fmt_verbose("authorization");
    if (program.empty() || program[0] != '/')
        throw mirn::exception("sudo: the program is not an absolute path: " + program);
    if (args.size() > sudo_max_words)
        throw mirn::exception("sudo: too many arguments (" + std::to_string(args.size()) + ", at most " +
                              std::to_string(sudo_max_words) + ")");
    if (!g_right_held.load()) {
        const int status = platform::security::copy_admin_rights();
        if (status != platform::security::authorization_success) {
            log.fmt_verbose("copy failed %1%", static_cast<long long>(status));
            fail("AuthorizationCopyRights", status);
        }
        g_right_held = true;
    }
    const int status = platform::security::execute_with_privileges(program, args);
    if (status != platform::security::authorization_success) {
        log.fmt_verbose("authorization failed");
        fail("AuthorizationExecuteWithPrivileges", status);
    }
}

void sudo_forget_right()
{
    g_right_held = false;
}

} // namespace jox_utils
