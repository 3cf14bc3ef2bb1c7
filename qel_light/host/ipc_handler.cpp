#include "ipc_handler.h"

#include <qel_light/common/plugin_state.h>
#include <qel_light/common/qel_light_plugin_v4_impl.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/packet.h>

#include <unistd.h>

namespace qel_light::host {

namespace {

const mirn::ipc::flags_t k_gui_flags = mirn::ipc::flags_t(mirn::ipc::owner_group_only | mirn::ipc::in_home_dir);

void log(const std::string &text) { mirn::errlog("ipc_handler").log(0, text); }

std::mutex g_handler_mutex;
ipc_handler_ptr g_handler;

std::string element_packet(const qeljson::element &e)
{
    mirn::netbuf out;
    e.push(out);
    return out.to_string();
}

} // namespace

ipc_handler::ipc_handler(const std::string &endpoint, const std::string &session_name, plugin_abi::state_ifc *root)
    : mirn::ipc(mirn::ipc::none, endpoint), m_session_name(session_name), m_root(root)
{
}

qeljson::element ipc_handler::invoke_on_target(const std::string &target, const std::string &name,
                                               const qeljson::element &argument)
{
    plugin::state root(m_root ? m_root : plugin::get_root_state());
    plugin::state node(root.get_state_ifc(target).raw());
    return node.state_callback_invoke(name, argument, true).sync(-1, false);
}

std::string ipc_handler::gui_endpoint() const
{
    std::lock_guard lock(m_mutex);
    return m_gui_endpoint;
}

bool ipc_handler::send_to_gui(const std::string &request) const
{
    const std::string endpoint = gui_endpoint();
    if (endpoint.empty())
        return false;
    return mirn::ipc::sendCommandEx(endpoint, request, k_gui_flags, nullptr);
}

std::string ipc_handler::commandReceived(const std::string &request)
{
    try {
        std::string p = request;
        std::string command, target;
        mirn_packet<std::string>::pop(p, command);
        mirn_packet<std::string>::pop(p, target);
        log(mirn::format("got ipc \"%1%\" on \"%2%\"", command, target));
        if (target != m_session_name)
            return std::string();
        if (command == "stop")
            return element_packet(invoke_on_target(target, "stop", qeljson::element()));
        if (command == "show") {
            send_to_gui("show");
            return std::string();
        }
        if (command == "file_transfer.send") {
            std::vector<std::string> files;
            mirn_packet<std::vector<std::string>>::pop(p, files);
            qeljson::element list;
            auto &items = list.make_array();
            for (const auto &f : files)
                items.emplace_back().make_string() = f;
            return element_packet(invoke_on_target(target, "file_transfer.send", list));
        }
        if (command == "hello") {
            uint64_t pid = 0;
            std::string name;
            mirn_packet<uint64_t>::pop(p, pid);
            mirn_packet<std::string>::pop(p, name);
            if (pid == 0)
                return std::string();
            if (!mirn::ipc_priv::valid_name(name)) {
                log("ignoring a dialog endpoint that is not a valid name");
                return std::string();
            }
            {
                std::lock_guard lock(m_mutex);
                m_gui_endpoint = name;
            }
            log(mirn::format("saved gui %1%", name));
            std::string reply;
            mirn_packet<uint64_t>::push(reply, uint64_t(getpid()));
            return reply;
        }
    } catch (...) {
    }
    return std::string();
}

std::string ipc_endpoint_name() { return "qellightfast_" + std::to_string(getpid()); }

void set_ipc_handler(ipc_handler_ptr handler)
{
    std::lock_guard lock(g_handler_mutex);
    g_handler = std::move(handler);
}

bool has_ipc_handler()
{
    std::lock_guard lock(g_handler_mutex);
    return g_handler != nullptr;
}

bool send_to_gui(const std::string &request)
{
    std::lock_guard lock(g_handler_mutex);
    return g_handler && g_handler->send_to_gui(request);
}

void close_ipc()
{
    ipc_handler_ptr handler;
    {
        std::lock_guard lock(g_handler_mutex);
        handler = std::move(g_handler);
    }
    if (!handler)
        return;
    log("closing...");
    handler->send_to_gui("close");
    handler.reset();
    log("closed");
}

} // namespace qel_light::host
