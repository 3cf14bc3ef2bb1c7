#include "authorization.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/process.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace platform::security {

namespace {

uid_t system_euid()
{
    return ::geteuid();
}

std::atomic<uid_source> g_euid{&system_euid};

// The system's own sudo, never one under the system root: the caller's
// environment must not choose what runs as root.
std::mutex g_sudo_mutex;
std::string g_sudo = "/usr/bin/sudo";

std::string sudo_path()
{
    std::lock_guard<std::mutex> l(g_sudo_mutex);
    return g_sudo;
}

// How long a password prompt may take before the request counts as refused.
constexpr long k_prompt_timeout_s = 120;

} // namespace

uid_source set_effective_uid_source(uid_source source)
{
    return g_euid.exchange(source ? source : &system_euid);
}

std::string set_sudo_program(const std::string &path)
{
    std::lock_guard<std::mutex> l(g_sudo_mutex);
    return std::exchange(g_sudo, path.empty() ? std::string("/usr/bin/sudo") : path);
}

int copy_admin_rights()
{
    if (g_euid.load()() == 0)
        return authorization_success;
    try {
        return mirn::process::system(sudo_path(), {"-v"}, k_prompt_timeout_s) == 0 ? authorization_success
                                                                                    : authorization_denied;
    } catch (const mirn::exception &) {
        return authorization_denied;
    }
}

int execute_with_privileges(const std::string &program, const std::vector<std::string> &args)
{
    if (program.empty() || program[0] != '/' || ::access(program.c_str(), X_OK) != 0)
        return authorization_tool_execute_failure;
    try {
        if (g_euid.load()() == 0) {
            mirn::process::system(program, args, -1);
        } else {
            std::vector<std::string> words{"--", program};
            words.insert(words.end(), args.begin(), args.end());
            mirn::process::system(sudo_path(), words, -1);
        }
    } catch (const mirn::exception &) {
        return authorization_tool_execute_failure;
    }
    return authorization_success;
}

} // namespace platform::security
