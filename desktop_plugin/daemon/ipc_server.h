#pragma once
// The restart helper's server side of its command interface.
//
// ipc_2_ifc decodes one request (fields popped from the end, the command
// first), applies the peer rules and calls the interface; the reply ends
// with the status: "" on success, else the failure text. An empty reply
// answers a request without a command. The endpoint is open to every
// local user, so "start" and "delete" act for the peer whose pid and uid
// the endpoint read when it accepted the connection (null: a caller in the
// service's own process): a "start" whose claimed pid is not the
// connecting process fails with "input pid is invalid", and the service
// decides what that uid may ask. Bad bytes end the request with a failure
// text, never the process.
//
// ipc_communicator is the mirn::ipc endpoint (0666) whose handler hands
// each request, with its peer, to the service, which runs it on its own
// thread and answers within 20000 ms (daemon_impl::service::handle_ipc);
// the endpoint's thread goes on serving others meanwhile.
#include "daemon_client.h"

#include <mirn-rpt/data/ipc.h>

#include <string>

namespace daemon_impl {

class service;

std::string ipc_2_ifc(const daemon_client::peer_info *peer, const std::string &request, daemon_client::ifc &target);

// Pops a string; throws the helper error "unsafe id" unless it is a safe id.
std::string pop_safe_id(std::string &request);

class ipc_communicator : public mirn::ipc {
public:
    ipc_communicator(service &owner, const std::string &name);
    void commandReceivedLater(const mirn::ipc_peer &peer, int socket, const std::string &request,
                              mirn::ipc_reply reply) override;
    std::string commandReceived(const std::string &request) override;

private:
    service &m_owner;
};

} // namespace daemon_impl
