#pragma once
// The checks the desktop plug-in runs before it relies on the restart
// helper: is the helper there, of our version, with the sessions folder we
// expect (agent check); make it so (check-and-install); does it carry our
// package (package check). Log lines go under "daemon"; credentials never
// reach a log.
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/netbuf.h>

#include <string>

namespace daemon_service {

// Blocks for one round trip to the helper. True only for a helper of
// version 1 that reports our installation's sessions folder, which is then
// stored in `sessions_dir`; otherwise logs "agent check error: %1%".
bool agent_check(std::string &sessions_dir);

// The sessions folder, or "" when the helper is not (and could not be
// made) present. A passing agent check on the calling thread gives a
// completed future; otherwise installation runs on the scheduler pool. The
// future never fails.
mirn::fut<std::string> check_and_install(const mirn::netbuf &credentials);

// "local" when the helper reports the package "local", else "" (on the
// scheduler pool; never fails). The id given is not consulted.
mirn::fut<std::string> package_check(const std::string &package_id);

std::string local_package();

// The credentials packet: user name, domain, password popped in that order
// (an empty domain becomes "."), then an optional no-credentials flag that,
// when true, empties all three. Throws mirn::exception on a malformed
// packet.
struct credentials {
    std::string user;
    std::string domain;
    std::string password;
};
credentials pop_credentials(mirn::netbuf packet);

} // namespace daemon_service
