#pragma once
// qel_light::plugins: the plug-in manager of one session. It owns the
// session's current session_program_ifc_imp, replaces it when the peer
// restarts the session and shuts it down when the session ends; it turns
// the server's plug-in list into the session's available definitions, runs
// the negotiation with the peer, and routes channel data, forwarded
// commands and remote calls to the plug-ins.
//
// Guarantees:
// - init, clear, connected and reconnecting_session run on the session's
//   command worker; the current object changes only there. Negotiation
//   messages and routed data arrive on the peer channel's thread; the query
//   and the loader run on pool 2. A manager is always held by a
//   std::shared_ptr; a pass queued there keeps the session and runs only if
//   the manager is still alive when its turn comes.
// - Plug-ins are called outside the object's lock.
// - Data on a channel without a bound sink is dropped with one log line per
//   channel and counted; data queued by name for a plug-in that is not
//   linked yet is capped per session (16 MiB unless set), and data past the
//   cap is dropped with an error line. A peer cannot grow the host without
//   end.
// - The peer can call only the names in the remote-call handler table.
// - Every operation that needs the current object throws without one.
#include <qel_light/session/plugin_def.h>
#include <qel_light/session/plugin_negotiation_msg.h>
#include <qel_light/session/session.h>
#include <qel_light/session/session_program.h>

#include <mirn-rpt/core/abi_refc.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qel_light {

using program_ref = mirn_abi::refc_obj<session_program_ifc_imp>;

// The channel numbers this host assigns: 53, 55, ... across the process.
int32_t next_plugin_channel();

// The legacy system-information channel.
constexpr int32_t sysinfo_channel = 23;

class plugins : public plugin_hooks, public std::enable_shared_from_this<plugins> {
public:
    using string_map = std::map<std::string, std::string>;
    // One pass of the plug-in library loader over the object.
    using loader_fn = std::function<void(const program_ref &program)>;

    static constexpr size_t default_name_queue_cap = 16u * 1024u * 1024u;

    explicit plugins(session *owner);
    ~plugins() override;

    void init(bool connection) override;
    void invoke_callback(const std::string &name, const mirn::netbuf &payload) override;
    void plugins_handle_message(const std::string &text) override;
    void forward_to_deskop(const std::string &text) override;
    void forward_to_sysinfo(const mirn::netbuf &data) override;
    void forward_to_sysinfo_init(const std::string &text) override;
    void remote_call(const std::string &text) override;
    void received_channel(int channel, const mirn::netbuf &data) override;
    void connected() override;
    void reconnecting_session() override;
    void query_server_plugins() override;
    void clear() override;
    bool plugin_is_loaded(const std::string &name) override;
    void plugins_prepare_download(const mirn::refc_obj<plugin_def> &def) override { prepare_download(def); }

    // The query itself, on the caller's thread.
    void query(const program_ref &program);
    // Algorithm of the end of a download, on the caller's thread.
    void prepare_download(const mirn::refc_obj<plugin_def> &def);

    // Seams: the loader (none: nothing is loaded), the cap of data queued
    // by name.
    void set_loader(loader_fn loader);
    void set_name_queue_cap(size_t bytes);

    program_ref current() const;
    // Every object this manager made is shut down through here.
    static void shutdown(const program_ref &program);

private:
    program_ref make(const std::string &name);
    void activate(const program_ref &p);
    void headless(const program_ref &program);
    program_ref need() const;
    void run_loader(const program_ref &program);
    // Queues a pass on pool 2 that runs only while this manager lives.
    void post_pass(std::function<void(plugins &)> pass);

    session *m_session;
    bool m_bound = false;
    program_ref m_current;
    loader_fn m_loader;
    size_t m_cap = default_name_queue_cap;
};

// What the negotiation and the routing do on one session object.
namespace plugin_negotiation {
// Queues a message ("kind payload", or empty to release the waiting ones)
// and runs the queue.
void handle_message(session_program_ifc_imp &p, const std::string &text);
void negotiate(session_program_ifc_imp &p, const std::string &kind, const std::string &payload);
void update_pin_table(session_program_ifc_imp &p);
void plugin_init(session_program_ifc_imp &p);
void send(session_program_ifc_imp &p, const std::string &kind, const std::string &payload);
} // namespace plugin_negotiation

namespace plugin_routing {
void received_channel(session_program_ifc_imp &p, int32_t channel, const mirn::netbuf &data);
void deliver_by_name(session_program_ifc_imp &p, const std::string &name, const mirn::netbuf &data);
void forward_to_deskop(session_program_ifc_imp &p, const std::string &text);
void sysinfo_init(session_program_ifc_imp &p, const std::string &text);
void remote_call(session_program_ifc_imp &p, const std::string &text);
void send_reply(session_program_ifc_imp &p, unsigned long long id, const qeljson::element *result);
} // namespace plugin_routing

// The remote-call hook: the session's remote-call names, callable through
// its state node; a name the peer offers goes to the peer, any other to
// its local target.
class remote_call_callbacks : public plugin::state_callback_proxy {
public:
    remote_call_callbacks(const program_ref &program);
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    qeljson::element handle_callback(const std::string &name, const qeljson::element &argument) override;
    mirn::fut<qeljson::element> handle_callback_ex(const std::string &name, const qeljson::element &argument) override;

private:
    program_ref m_program;
};

} // namespace qel_light
