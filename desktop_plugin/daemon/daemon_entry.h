#pragma once
// The restart helper process's life after the stand-alone start-up: the
// role comes from the second argument alone ("--service": the root service,
// "--service-agent": the per-user agent, anything else: the command-line
// tool, whose log lines also go to standard error without a time stamp).
#include <string>
#include <vector>

namespace daemon_service {

enum class role { service, agent, tool };

// args: the process's command line, program path first.
role role_of(const std::vector<std::string> &args);

// Runs the role and returns its result; logs "done %1%" for the tool only.
int run_role(const std::vector<std::string> &args);

// The exported entry's body: start-up with "kvsc_daemon.out" beside the
// executable, then run_role with the process's own command line.
int kvsc_daemon_entry();

} // namespace daemon_service
