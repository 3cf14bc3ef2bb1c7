#pragma once
// The helper's client proxy: each daemon_client::ifc call is one request
// over the helper service's local IPC endpoint (the installation's
// ipc_name), answered by one reply; no state between calls.
//
// Only a server that runs as root is trusted, whoever the caller is:
// otherwise any local user listening on the fixed name would be told where
// to have a session's connect file written. An unreachable, untrusted or
// silent endpoint throws mirn::exception "cannot connect to ipc"; a reply
// whose status is not empty throws that text.
#include "daemon_client.h"

#include <string>

namespace daemon_impl {

// The proxy's transport: one exchange with the helper service, the reply's
// bytes; throws the helper error "cannot connect to ipc". One process-wide
// object reached through a replaceable pointer.
class os_ipc {
public:
    virtual ~os_ipc() = default;
    virtual std::string request(const std::string &request) = 0;
};

// mirn::ipc to the installation's ipc_name, trusting a root server only.
class os_ipc_impl : public os_ipc {
public:
    std::string request(const std::string &request) override;
};

os_ipc &ipc();
// Not owned; null puts the default back. Returns the previous one.
os_ipc *set_ipc(os_ipc *replacement);

} // namespace daemon_impl

namespace daemon_client {

// The process's one proxy.
ifc &ipc_client();

} // namespace daemon_client
