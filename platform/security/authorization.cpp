#include "authorization.h"

#include "polkit.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/system_root.h>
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

std::mutex g_pkexec_mutex;
std::string g_pkexec = "/usr/bin/pkexec";

std::string pkexec_path()
{
    std::lock_guard<std::mutex> l(g_pkexec_mutex);
    return g_pkexec;
}

// The road of the last right obtained: polkit's (then pkexec runs) or sudo's.
std::atomic<bool> g_polkit_road{false};

// On a real machine with a polkit authority, the product's own action; the
// system root's tests keep the sudo road.
bool polkit_road()
{
    return mirn::system_root().empty() && ::access(pkexec_path().c_str(), X_OK) == 0 && polkit_available();
}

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

std::string set_pkexec_program(const std::string &path)
{
    std::lock_guard<std::mutex> l(g_pkexec_mutex);
    return std::exchange(g_pkexec, path.empty() ? std::string("/usr/bin/pkexec") : path);
}

int copy_admin_rights()
{
    if (g_euid.load()() == 0)
        return authorization_success;
    g_polkit_road = polkit_road();
    if (g_polkit_road)
        return polkit_check(polkit_run_action, true) == polkit_answer::authorized ? authorization_success
                                                                                 : authorization_denied;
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
            if (g_polkit_road)
                // pkexec runs the program itself and takes no "--": the
                // program is an absolute path, never an option.
                mirn::process::system(pkexec_path(), std::vector<std::string>(words.begin() + 1, words.end()), -1);
            else
                mirn::process::system(sudo_path(), words, -1);
        }
    } catch (const mirn::exception &) {
        return authorization_tool_execute_failure;
    }
    return authorization_success;
}

} // namespace platform::security
