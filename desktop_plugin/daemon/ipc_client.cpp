/*
 * Client side of the helper's requests. Each method of ipc_ifc_ packs its fields and hands them to
 * call(), which adds the command name, sends the packet through the current ipc() and takes the
 * status off the reply; the method then pops the fields that remain. Ids are checked before
 * anything is sent. The transport is one process-wide pointer that set_ipc can exchange, and
 * failures reach the caller as mirn::exception.
 */
#include "ipc_client.h"

#include "helper_error.h"
#include "installation.h"
#include "safe_id.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>

#include <unistd.h>

#include <atomic>

namespace daemon_impl {

std::string os_ipc_impl::request(const std::string &request)
{
    std::string reply;
    if (!mirn::ipc::sendCommandEx(daemon_service::installation::get().ipc_name(), request,
                                  mirn::ipc::server_root_only, &reply))
        DAEMON_THROW("cannot connect to ipc");
    return reply;
}

namespace {

os_ipc_impl g_default_ipc;
// Null stands for the default transport. The pointer does not own its target, so a replacement
// must outlive every request made through it.
std::atomic<os_ipc *> g_ipc{nullptr};

} // namespace

os_ipc &ipc()
{
    os_ipc *i = g_ipc.load();
    return i ? *i : g_default_ipc;
}

os_ipc *set_ipc(os_ipc *replacement)
{
    // Returns null when the default was in use, so passing the result back in restores the earlier
    // state either way.
    return g_ipc.exchange(replacement);
}

} // namespace daemon_impl

namespace daemon_client {

namespace {

using string_map = std::map<std::string, std::string>;

void push_str(std::string &p, const std::string &s)
{
    mirn_packet<std::string>::push(p, s);
}

std::string pop_str(std::string &p)
{
    std::string s;
    mirn_packet<std::string>::pop(p, s);
    return s;
}

// The place comes from the caller, so the "(line:" part of the message points at the check that
// failed and not at this function.
[[noreturn]] void unsafe(const char *error, int place)
{
    mirn::fmt_dbg("daemon").fmt_verbose("unsafe id");
    throw daemon_impl::helper_error(error, place);
}

class ipc_ifc_ final : public ifc {
public:
    bool check(const std::string &package_id) override
    {
        if (!daemon_impl::is_safe_id(package_id))
            unsafe("unsafe package id", __LINE__);
        std::string request;
        push_str(request, package_id);
        std::string reply = call(request, "check");
        return mirn::packet_pop_bool(reply);
    }
    std::string install(const std::string &package_path, bool &installed) override
    {
        std::string request;
        push_str(request, package_path);
        std::string reply = call(request, "install");
        const std::string id = pop_str(reply);
        installed = mirn::packet_pop_bool(reply);
        return id;
    }
    std::string start(const std::string &instance_id, const std::string &package_id, const std::string &command_id,
                      const string_map &parameters, int32_t &result, const peer_info *) override
    {
        for (const std::string *id : {&instance_id, &package_id, &command_id})
            if (!daemon_impl::is_safe_id(*id))
                unsafe("unsafe instance id", __LINE__);
        std::string pid;
        // The number is encoded into a string of its own first and then pushed as a string field.
        // The pid is this process's; the peer argument is not used on the client side.
        mirn::packet_push_unsigned(pid, uint64_t(::getpid()));
        std::string request;
        // A packet is popped from its end, so fields go in back to front: once the command name is
        // off, the instance id comes next and the pid last.
        push_str(request, pid);
        mirn_packet<string_map>::push(request, parameters);
        push_str(request, command_id);
        push_str(request, package_id);
        push_str(request, instance_id);
        std::string reply = call(request, "start");
        const std::string path = pop_str(reply);
        result = int32_t(mirn::packet_pop_signed(reply, 4));
        return path;
    }
    void remove(const std::string &instance_id, const peer_info *) override
    {
        if (!daemon_impl::is_safe_id(instance_id))
            unsafe("unsafe instance id", __LINE__);
        std::string request;
        push_str(request, instance_id);
        // The rest of the reply is not read, but a failure status still throws inside call().
        call(request, "delete");
    }
    void version(int64_t &version, std::string &info, std::string *runtime) override
    {
        // Cleared first, so a caller that catches a failed call finds 0 and not an old value.
        version = 0;
        std::string reply = call(std::string(), "version");
        version = mirn::packet_pop_signed(reply, 8);
        info = pop_str(reply);
        // The folder is the last field read, so leaving it in the reply when runtime is null
        // upsets no later pop.
        if (runtime)
            *runtime = pop_str(reply);
    }

private:
    // Sends the fields and the command; the reply after its status.
    static std::string call(std::string request, const char *command)
    {
        // The command goes on last so that it pops first. request is a copy, so the caller's
        // packet does not change.
        push_str(request, command);
        std::string reply = daemon_impl::ipc().request(request);
        const std::string status = pop_str(reply);
        // An empty status means success. Other text, such as "cannot start (line:42)", becomes the
        // exception's description unchanged.
        if (!status.empty())
            throw mirn::exception(status);
        return reply;
    }
};

} // namespace

ifc &ipc_client()
{
    static ipc_ifc_ the;
    return the;
}

} // namespace daemon_client
