#pragma once
// daemon_impl::os_sys: how the restart helper's root service runs programs
// and watches processes; one process-wide object reached through a
// replaceable pointer.
//
// run() starts the program (in the user session its options name) and
// completes with its exit code, or fails when it could not be started;
// monitor() completes when the peer's process has ended. Futures may
// complete on any thread.
//
// The default runs programs through the session agents of the agent
// registry and watches processes with the exit monitor; monitor() watches
// only a process of the peer's own uid, through a handle opened while its
// connection is open, and a session-bound one ("session_switch") is killed
// through that handle when its user leaves the console. The test variant of
// the launcher (kvsc_daemon_test) may set a runner of its own.
#include "daemon_client.h"

#include <mirn-rpt/core/fut.h>

#include <map>
#include <string>
#include <vector>

namespace daemon_impl {

using string_map = std::map<std::string, std::string>;

class os_sys {
public:
    virtual ~os_sys() = default;
    virtual mirn::fut<int> run(const std::string &key, const string_map &options, const std::string &program,
                               const std::vector<std::string> &args) = 0;
    virtual mirn::fut<int> monitor(const daemon_client::peer_info &peer, const string_map &options) = 0;
};

os_sys &sys();
// Not owned; null puts the default back. Returns the previous one.
os_sys *set_sys(os_sys *replacement);

} // namespace daemon_impl
