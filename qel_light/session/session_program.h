#pragma once
// qel_light::session_program_ifc_imp: the host's one plugin_abi::
// session_program_ifc per session, and the handler proxy that holds back
// state-tree calls to plug-ins that are not running yet; qel_light::
// socket_trans_impl: the transport a plug-in sends its channel's data on.
//
// Guarantees:
// - One recursive lock (lock()) guards every table; the plug-in manager,
//   the negotiation and the routing change the tables only under it. No
//   call into a plug-in, a handler, the session or the notifier is made
//   while it is held.
// - Every transport that connect_socket hands out is recorded, and the
//   shutdown marks each one closed: a shut-down object's transports never
//   send on channel numbers that the next object reuses.
// - After shutdown() send_raw answers 1 and the handler proxy answers
//   "no handler"; every pending readiness fails with "closing".
// - The handler proxy's 60 s load time-out runs on the session's clock seam.
// - Both bases share one atomic count; the last Release deletes the object.
#include <qel_light/common/init_ifc.h>
#include <qel_light/common/plugin_state.h>
#include <qel_light/common/session_plugin_ifc.h>
#include <qel_light/common/session_program_ifc.h>
#include <qel_light/common/state_callback_ifc.h>
#include <qel_light/session/plugin_def.h>

#include <mirn-rpt/core/abi_refc.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/relay/rpt_safe_channel.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace plugin_abi {
// Null-terminated names of plug-ins whose calls the proxy holds back; null
// unless an embedding program sets it before sessions are made.
extern const char **g_not_running_handlers;
} // namespace plugin_abi

namespace qel_light {

class session;

// Off by default: headless sessions, and remote calls that never fall back
// to the local target.
extern flag::item flag_headless_support;
extern flag::item flag_remote_call_remote_only;

class socket_trans_impl final : public plugin_abi::socket_trans {
public:
    socket_trans_impl(int32_t channel, mirn::object<mirn::rptSafeChannel> peer);
    int32_t AddRef() override { return m_count.fetch_add(1) + 1; }
    int32_t Release() override;
    int32_t version() override { return interface_version; }
    int32_t send(xapi_in<mirn::netbuf> data) override;
    void destroy() override { delete this; }

    void close() { m_closed.store(true); }
    bool closed() const { return m_closed.load(); }
    int32_t channel() const { return m_channel; }
    int32_t references() const { return m_count.load(); }

private:
    ~socket_trans_impl() override;
    std::atomic<int32_t> m_count{0};
    std::atomic<bool> m_closed{false};
    int32_t m_channel;
    mirn::object<mirn::rptSafeChannel> m_peer;
};

class session_program_ifc_imp final : public plugin_abi::session_program_ifc,
                                      public plugin_abi::state_callback_ifc {
public:
    using plugin_ref = mirn_abi::refc_obj<plugin_abi::session_plugin_ifc>;
    using sink_ref = mirn_abi::refc_obj<plugin_abi::socket_sink>;
    using callback_ref = mirn_abi::refc_obj<plugin_abi::callback_ifc>;

    struct pin_entry {
        plugin_ref plugin;
        sink_ref sink;
        bool pending = false;
        int32_t channel = -1;
        int32_t started = 0;
    };
    struct remote_call_handler {
        std::string target;
        bool available = false;
    };

    // Reads the remote-call handlers from the session's callback names.
    session_program_ifc_imp(session *owner, const std::string &session_name);

    // session_program_ifc
    int32_t AddRef() override { return m_count.fetch_add(1) + 1; }
    int32_t Release() override;
    int32_t version() override { return interface_version; }
    plugin_abi::state_ifc *get_state(str_in path) override;
    int32_t callback_manage(str_in name, plugin_abi::callback_ifc *handler, bool add) override;
    int32_t invoke_callback(str_in name, void *data) override;
    int32_t connect_socket(const char *name, int32_t channel) override;
    int32_t reserved_7() override { return 0; }
    int32_t is_client() override;
    int32_t is_desk() override;
    int32_t reserved_text(str_out text) override;
    int32_t send_raw(xapi_in<mirn::netbuf> data) override;
    intptr_t frame_alloc(intptr_t a, intptr_t b, intptr_t c, intptr_t d) override;
    intptr_t file_select(intptr_t a, intptr_t b, intptr_t c, intptr_t d) override;
    int32_t chat_append(xapi_in<string_map> line) override;
    int32_t set_status(int32_t streaming, int32_t control, int32_t viewing) override;
    int32_t get_instance(str_out directory) override;
    int32_t connect_file_save(str_in directory, str_out path) override;
    int32_t connect_file_clear() override;
    void socket_enable(const char *name, int32_t enable) override;
    void get_session_broadcast(str_out value) override;
    void get_this(str_out value) override;
    int32_t connect_info_create(str_in directory, xapi_out<qeljson::element> record) override;
    int32_t daemon_package_file(str_out path) override;
    void destroy() override { delete this; }

    // state_callback_ifc: the handler proxy.
    int32_t state_callback_f(xapi_in<std::string> name, xapi_in<qeljson::element> argument,
                             mirn::xapi_fut<qeljson::element> *result) override;

    // The host's own operations.
    void register_handler_proxy(bool add);
    // Removes the proxy, marks the object closed, closes every recorded
    // transport, empties the pin table, the bound sinks, the available
    // definitions, the session callbacks and the remote-call hook, fails the
    // pending remote calls with "clearing", tells every bound sink and
    // closes every plug-in session, and fails pending readiness with
    // "closing". A plug-in's failure is logged and passed on.
    void shutdown();
    // Completes the readiness of a plug-in behind the proxy.
    void plugin_ready(const std::string &name);
    // Invokes with a native buffer (the host's own callers).
    void invoke(const std::string &name, const mirn::netbuf &data);
    // Writes a plug-in's status under "plugins.<name>.status".
    void plugin_status(const std::string &name, const std::string &status);

    mirn::rec_mutex &lock() { return m_lock; }
    session *owner() const { return m_session; }
    bool closed();
    const std::string &tag() const { return m_tag; }
    const std::string &session_name() const { return m_session_name; }
    const plugin::state &state() const { return m_state; }
    void log(const std::string &text) const;

private:
    // Declared before the tables: the pending calls use it while they go.
    mirn::rec_mutex m_lock;

public:
    // The tables; read and changed only under lock().
    std::map<std::string, pin_entry> pin_table;
    // Data that arrived on a channel without a bound sink is dropped; the
    // count per channel is kept.
    std::map<int32_t, uint64_t> dropped_channel_data;
    std::map<int32_t, sink_ref> bound_sinks;
    std::map<std::string, std::list<mirn::netbuf>> queued_by_name;
    size_t queued_by_name_bytes = 0;
    size_t queued_by_name_cap = 16u * 1024u * 1024u;
    std::map<int32_t, mirn::refc_obj<plugin_def>> available;
    mirn_abi::refc_obj<plugin_abi::state_callback_ifc> remote_call_hook;
    std::map<std::string, bool> app_run;
    bool queried = false;
    std::list<std::string> pending_messages;
    bool pumping = false;
    std::map<std::string, remote_call_handler> remote_call_handlers;
    std::map<std::string, bool> socket_enable_table;
    std::set<std::string> allowed;
    std::set<std::string> peer_remote_calls;
    std::map<std::string, std::string> channel_names;
    std::map<std::string, int32_t> remote_versions;
    // Pending forwarded remote calls; shares lock().
    mirn::rpc_call pending_calls{&m_lock};

    // Test seams: the loader pass the proxy schedules, and the instance
    // directory (the host program sets it; empty otherwise).
    std::function<void()> schedule_loader;
    static void set_instance_source(std::function<std::string()> source);

private:
    ~session_program_ifc_imp() override;
    session_program_ifc_imp(const session_program_ifc_imp &) = delete;
    session_program_ifc_imp &operator=(const session_program_ifc_imp &) = delete;
    void record_transport(const mirn_abi::refc_obj<socket_trans_impl> &t);
    void answer_no_handler(mirn::xapi_fut<qeljson::element> *result);

    std::string m_tag;
    std::atomic<int32_t> m_count{0};
    std::string m_display_name;
    session *m_session;
    bool m_closed = false;
    std::map<std::string, std::vector<callback_ref>> m_callbacks;
    plugin::state m_state;
    std::vector<mirn_abi::refc_obj<socket_trans_impl>> m_transports;
    std::map<std::string, mirn::fut<bool>> m_not_running;
    std::string m_session_name;
};

} // namespace qel_light
