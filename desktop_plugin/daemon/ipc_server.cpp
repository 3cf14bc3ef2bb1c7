#include "ipc_server.h"

#include "helper_error.h"
#include "installation.h"
#include "safe_id.h"
#include "service.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>

namespace daemon_impl {

namespace {

using string_map = std::map<std::string, std::string>;

std::string pop_str(std::string &p)
{
    std::string s;
    mirn_packet<std::string>::pop(p, s);
    return s;
}

void push_str(std::string &p, const std::string &s)
{
    mirn_packet<std::string>::push(p, s);
}

// The peer of a request that came over a connection; one without a pid
// cannot be checked against the pid it claims.
const daemon_client::peer_info &checked(const daemon_client::peer_info *peer)
{
    if (peer->pid <= 0)
        DAEMON_THROW("cannot get pid from pipe");
    return *peer;
}

} // namespace

std::string pop_safe_id(std::string &request)
{
    std::string id = pop_str(request);
    if (!is_safe_id(id))
        DAEMON_THROW("unsafe id");
    return id;
}

std::string ipc_2_ifc(const daemon_client::peer_info *from, const std::string &request, daemon_client::ifc &target)
{
    const mirn::fmt_dbg log("ipc_2_ifc");
    std::string in = request;
    std::string command;
    try {
        command = pop_str(in);
    } catch (...) {
        log.fmt_verbose("received no command");
        return std::string();
    }
    std::string reply;
    try {
        if (!daemon_service::installation::get().command_allowed(command))
            throw mirn::exception("Command is not allowed.");
        if (command == "check") {
            const std::string id = pop_safe_id(in);
            mirn_packet<bool>::push(reply, target.check(id));
        } else if (command == "install") {
            const std::string path = pop_str(in);
            bool installed = false;
            const std::string id = target.install(path, installed);
            mirn_packet<bool>::push(reply, installed);
            push_str(reply, id);
        } else if (command == "start") {
            const std::string instance = pop_safe_id(in);
            const std::string package = pop_safe_id(in);
            const std::string command_id = pop_safe_id(in);
            string_map parameters;
            mirn_packet<string_map>::pop(in, parameters);
            std::string pid_field = pop_str(in);
            const uint64_t claimed = mirn::packet_pop_unsigned(pid_field, 8);
            const daemon_client::peer_info peer = from ? checked(from) : daemon_client::peer_info{};
            log.fmt_verbose("pipe info pid:%1% session:%2% in_pid:%3%", static_cast<long long>(peer.pid),
                            static_cast<long long>(peer.uid), static_cast<unsigned long long>(claimed));
            if (from && claimed != uint64_t(peer.pid))
                DAEMON_THROW("input pid is invalid");
            int32_t result = 0;
            const std::string path = target.start(instance, package, command_id, parameters, result, &peer);
            mirn_packet<int32_t>::push(reply, result);
            push_str(reply, path);
        } else if (command == "delete") {
            const std::string instance = pop_safe_id(in);
            target.remove(instance, from);
            push_str(reply, std::string());
        } else if (command == "version") {
            int64_t version = 0;
            std::string info, runtime;
            target.version(version, info, &runtime);
            push_str(reply, runtime);
            push_str(reply, info);
            mirn_packet<int64_t>::push(reply, version);
        } else {
            DAEMON_THROW("unknown command");
        }
        push_str(reply, std::string());
    } catch (const mirn::exception &e) {
        log.fmt_verbose("exception: %1%", e.description());
        push_str(reply, e.description());
    } catch (...) {
        log.fmt_verbose("exception: NA");
        push_str(reply, "NA");
    }
    return reply;
}

ipc_communicator::ipc_communicator(service &owner, const std::string &name)
    : mirn::ipc(mirn::ipc::any_local_user, name), m_owner(owner)
{
}

void ipc_communicator::commandReceivedLater(const mirn::ipc_peer &peer, int socket, const std::string &request,
                                            mirn::ipc_reply reply)
{
    // The descriptor only marks the request as one that came over a
    // connection: its number may name another one by the time the task runs.
    const daemon_client::peer_info from{socket, peer.pid, peer.uid};
    m_owner.handle_ipc(&from, request, [reply](const std::string &answer) { reply.send(answer); });
}

std::string ipc_communicator::commandReceived(const std::string &)
{
    // Every request comes with its connection's peer (commandReceivedLater).
    return std::string();
}

} // namespace daemon_impl
