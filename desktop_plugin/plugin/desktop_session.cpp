#include "desktop_session.h"

#include "desktop_socket.h"

#include <mirn-rpt/core/fmt_dbg.h>

namespace desktop {

namespace {
const mirn::fmt_dbg g_log("desktop");
}

desktop_session::desktop_session(plugin_abi::session_program_ifc *host) : m_host(host) {}

desktop_session::~desktop_session() = default;

int32_t desktop_session::Release()
{
    const int32_t left = m_refs.fetch_sub(1) - 1;
    if (left == 0)
        delete this;
    return left;
}

void desktop_session::close()
{
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> h;
    mirn::rec_lock l(m_lock);
    h = std::move(m_host);
}

int32_t desktop_session::set_remote_version(int32_t level)
{
    g_log.fmt_verbose("remote ver: %1%", level);
    m_remote = level;
    return 1;
}

plugin_abi::socket_sink *desktop_session::attach_socket(plugin_abi::socket_trans *t)
{
    try {
        mirn_abi::refc_obj<plugin_abi::session_program_ifc> host;
        {
            mirn::rec_lock l(m_lock);
            host = m_host;
        }
        if (!host || !t)
            return nullptr;
        socket_session_ref session(new socket_session(t, host.raw(), m_remote));
        socket_ref socket(new desktop_socket(session, host->is_client() != 0));
        socket->attach();
        // Handed over like a new object: the host takes its own reference,
        // so the one held here goes without ending the socket.
        desktop_socket *out = socket.get();
        out->add_reference();
        socket.reset();
        out->drop_reference();
        return out;
    } catch (const std::exception &e) {
        g_log.fmt_verbose("attach failed: %1%", std::string(e.what()));
        return nullptr;
    }
}

plugin_abi::session_plugin_ifc *make_session(plugin_abi::session_program_ifc *host)
{
    return new desktop_session(host);
}

} // namespace desktop
