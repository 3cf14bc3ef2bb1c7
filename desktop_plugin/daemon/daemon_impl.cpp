#include "daemon_impl.h"

#include "command_line.h"
#include "agent_registry.h"
#include "helper_error.h"
#include "launchd_install.h"
#include "session_agent.h"
#include "service.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <mutex>

namespace daemon_impl {

namespace {

seams defaults()
{
    seams s;
    s.run_service = [] { return service_main(); };
    s.run_agent = [] { return agent_main(); };
    // The credentials are for other platforms' installers; launchd's
    // asks for its own authorization.
    s.install_service = [](const std::string &, const std::string &, const std::string &) {
        return launchd_install_service();
    };
    s.remove_service = [](bool by_tool) { return launchd_remove_service(by_tool); };
    s.command_line = [](const std::vector<std::string> &args) { return daemon_client::run_command_line(args); };
    s.session_info = [] { return launchd_session_info(); };
    return s;
}

std::mutex &lock()
{
    static std::mutex m;
    return m;
}

seams &current()
{
    static seams s = defaults();
    return s;
}

seams snapshot()
{
    std::lock_guard l(lock());
    return current();
}

} // namespace

seams set_seams(const seams &s)
{
    std::lock_guard l(lock());
    seams before = current();
    if (s.run_service)
        current().run_service = s.run_service;
    if (s.run_agent)
        current().run_agent = s.run_agent;
    if (s.install_service)
        current().install_service = s.install_service;
    if (s.remove_service)
        current().remove_service = s.remove_service;
    if (s.command_line)
        current().command_line = s.command_line;
    if (s.session_info)
        current().session_info = s.session_info;
    return before;
}

void restore_seams(const seams &s)
{
    std::lock_guard l(lock());
    current() = s;
}

int run_service()
{
    return snapshot().run_service();
}

int run_agent()
{
    return snapshot().run_agent();
}

int install_service(const std::string &domain, const std::string &user, const std::string &password)
{
    return snapshot().install_service(domain, user, password);
}

int remove_service(bool by_tool)
{
    return snapshot().remove_service(by_tool);
}

std::map<std::string, std::string> session_info()
{
    return snapshot().session_info();
}

int service_main()
{
    service &s = service::get();
    s.set_state(0);
    agent_registry &agents = agent_registry::get();
    agents.start();
    s.set_state(1);
    s.set_state(3);
    while (s.step()) {
    }
    s.set_state(5);
    agents.stop();
    s.set_state(6);
    return 0;
}

} // namespace daemon_impl

namespace daemon_client {

int command_line(const std::vector<std::string> &args)
{
    return daemon_impl::snapshot().command_line(args);
}

} // namespace daemon_client
