#pragma once
// desktop_session: the plug-in's object for one session of the host (made
// by the session factory). It announces protocol level 10, keeps the
// peer's level and, when the host links the desktop channel, builds the
// socket session and the socket and runs the attach sequence.
#include "plugin_globals.h"

#include <qel_light/common/session_plugin_ifc.h>
#include <qel_light/common/session_program_ifc.h>

#include <mirn-rpt/core/abi_refc.h>
#include <mirn-rpt/core/lock.h>

#include <atomic>

namespace desktop {

class desktop_session final : public plugin_abi::session_plugin_ifc_v2 {
public:
    explicit desktop_session(plugin_abi::session_program_ifc *host);
    virtual ~desktop_session();

    int32_t AddRef() override { return m_refs.fetch_add(1) + 1; }
    int32_t Release() override;
    int32_t version() override { return 2; }
    void close() override;
    int32_t start() override { return 10; }
    int32_t set_remote_version(int32_t level) override;
    plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *t) override;
    void started() override {}

    int32_t remote_version() const { return m_remote.load(); }

private:
    std::atomic<int32_t> m_refs{0};
    mirn::rec_mutex m_lock;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_host;
    std::atomic<int32_t> m_remote{0};
    instance_count<&g_session_count> m_count;
};

// The session factory handed to the host.
plugin_abi::session_plugin_ifc *make_session(plugin_abi::session_program_ifc *host);

} // namespace desktop
