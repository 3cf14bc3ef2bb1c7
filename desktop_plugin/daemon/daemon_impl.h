#pragma once
// The restart helper's platform seams: its root service, its per-user
// agent, its installer and its removal, the command-line client and the
// caller's session information, each this folder's own by default: the
// root service ("--service": the agent registry and the instance service's
// states and task loop), the session agent (session_agent.h), the
// command-line client, and the installer, the removal and the session
// information (launchd_install.h). Tests replace them.
//
// Credentials given to install_service are never logged by the callers in
// this folder; an installer must not log them either.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace daemon_impl {

struct seams {
    std::function<int()> run_service;
    std::function<int()> run_agent;
    // 0 on success; 1116 when the direct installation fails; other codes
    // as the installer reports them.
    std::function<int(const std::string &domain, const std::string &user, const std::string &password)>
        install_service;
    // 0 on success; 938 when the direct removal fails; other codes as the
    // removal through the helper reports them.
    std::function<int(bool by_tool)> remove_service;
    // The command-line tool, without the program path; its exit code.
    std::function<int(const std::vector<std::string> &args)> command_line;
    // The caller's security session, as name/value pairs; throws when it
    // cannot be told.
    std::function<std::map<std::string, std::string>()> session_info;
};

// Replaces the seams that are set in `s`; empty members keep the current
// ones. Returns the previous set.
seams set_seams(const seams &s);
// Puts back a set returned by set_seams, whole.
void restore_seams(const seams &s);

int run_service();
int run_agent();
int install_service(const std::string &domain, const std::string &user, const std::string &password);
int remove_service(bool by_tool);
std::map<std::string, std::string> session_info();

// The "--service" mode: the service through its states 1 and 3, its task
// loop until it is stopped, then 5 and 6.
int service_main();

} // namespace daemon_impl

namespace daemon_client {
int command_line(const std::vector<std::string> &args);
} // namespace daemon_client
