#include "pf_common.h"

#include "pf_packets.h"

#include <qel_light/plugins/common/builtin_frame.h>
#include <qel_light/plugins/common/once_bool.h>
#include <qel_light/plugins/common/tagged_log.h>

#include <qel_light/common/init_ifc.h>
#include <qel_light/common/state_notify_ifc.h>

#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/net/netmt_connect_timeout.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/net/tcp_listener.h>
#include <mirn-rpt/net/tcp_socket_interface.h>

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace plugin_port_forward {

std::atomic<int32_t> g_socket_count{0};
std::atomic<int32_t> g_session_count{0};
std::atomic<int32_t> g_commands_count{0};
std::atomic<int32_t> g_common_count{0};
std::atomic<int32_t> g_weak_count{0};
std::atomic<int32_t> g_connection_count{0};
std::atomic<int32_t> g_connector_count{0};

namespace {

using element = qeljson::element;
using mirn::netbuf;

std::atomic<size_t> g_relay_limit{16u << 20};
std::atomic<size_t> g_connection_limit{256};
std::atomic<long long> g_connect_timeout_ms{20000};
std::atomic<uint64_t> g_connection_ids{0};
std::atomic<uint64_t> g_rule_ids{0};
std::atomic<uint64_t> g_socket_tags{0};
std::atomic<uint64_t> g_connection_tags{0};

constexpr int k_max_unhandled = 0x400000;

using builtin::log_tagged;

std::string local_form(const std::string &address)
{
    return fp_port_addr::is_localhost(address) ? "127.0.0.1" : address;
}

// A connect target as the connect filter sees it: the name "localhost" as
// its address, any other text as it is, so an IP rule for one loopback
// address is not sidestepped by another.
std::string filter_form(const std::string &address)
{
    return address == "localhost" ? "127.0.0.1" : address;
}

// Every part between "AND"s must grant; an empty setting admits all.
bool filters_allow(const std::string &setting, const std::map<std::string, std::string> &fields)
{
    if (setting.empty())
        return true;
    std::vector<std::string> rules;
    size_t at = 0;
    for (;;) {
        const size_t next = setting.find("AND", at);
        rules.push_back(setting.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            break;
        at = next + 3;
    }
    return mirn::check_custom_filters(fields, rules, true);
}

void take_text(void *user, void *handle)
{
    if (handle)
        *static_cast<std::string *>(user) = netbuf(xapi_in<netbuf>{handle}).to_string();
}

std::string translated(const std::string &text)
{
    std::string out = text;
    if (!plugin_abi::g_init_ifc ||
        plugin_abi::g_init_ifc->translate(text.c_str(), "port_forward", 0, &take_text, &out) != 0)
        return text;
    return out;
}

const std::string *text_of(const element &e, const std::string &key)
{
    const element *v = e.c_get(key);
    return v ? v->string_value() : nullptr;
}
const long long *number_of(const element &e, const std::string &key)
{
    const element *v = e.c_get(key);
    return v ? v->number_value() : nullptr;
}

using builtin::once_bool;

} // namespace

void set_relay_limit(size_t bytes) { g_relay_limit = bytes; }
void set_connection_limit(size_t count) { g_connection_limit = count; }
void set_connect_timeout_ms(long long ms) { g_connect_timeout_ms = ms; }

class pf_transport;
class pf_packets;
class connector;

// The shared state of one socket.
class common : public std::enable_shared_from_this<common> {
public:
    common(plugin_abi::session_program_ifc *program, plugin_abi::socket_trans *channel)
        : m_exec(mirn::scheduler_pool()), m_channel(channel), m_program(program)
    {
        m_tag = "PF" + std::to_string(g_socket_tags.fetch_add(1));
        const std::string empty, node = "port_forward";
        m_root = plugin::state(program->get_state(xapi_in<std::string>::from(&empty)));
        m_node = plugin::state(program->get_state(xapi_in<std::string>::from(&node)));
        m_desk = program->is_desk() != 0;
        try {
            m_root.state_settings_init();
        } catch (...) {
        }
    }
    ~common() = default;

    const std::string &tag() const { return m_tag; }
    void log(const std::string &text) const { log_tagged(m_tag, text); }
    bool desk() const { return m_desk; }
    plugin::state &node() { return m_node; }

    template <class F>
    void post(F f)
    {
        std::shared_ptr<common> self = shared_from_this();
        m_exec.post([self, f]() mutable { f(*self); });
    }

    std::string setting(const std::string &key, const std::string &fallback) const
    {
        try {
            element v = m_root.state_settings_get(key);
            if (v.is_null() && plugin_abi::g_init_ifc)
                v = plugin::state(plugin_abi::g_init_ifc->get_root_state()).state_settings_get(key);
            if (const std::string *s = v.string_value())
                return *s;
            if (const long long *n = v.number_value())
                return *n ? "true" : "false";
        } catch (...) {
        }
        return fallback;
    }
    settings_reader reader() const
    {
        std::shared_ptr<const common> self = shared_from_this();
        return [self](const std::string &key) {
            if (key == "port_forward.ssh_schema")
                return self->setting(key, flag_default_ssh_schema.enabled() ? k_default_ssh_schema : "");
            if (key == "port_forward.rdp_schema")
                return self->setting(key, "rdp://localhost:{PORT}");
            return self->setting(key, std::string());
        };
    }

    bool send(netbuf packet)
    {
        mirn_abi::refc_obj<plugin_abi::socket_trans> channel;
        {
            std::lock_guard<std::recursive_mutex> l(m_lock);
            channel = m_channel;
        }
        if (!channel)
            return false;
        return channel->send(xapi_in<netbuf>::from(&packet)) == 0;
    }
    void send_close(uint64_t id, const std::string &reason)
    {
        log(mirn::format("sending %1% closed: %2%", id, reason));
        send(make_close(id, reason));
    }

    // --- lifecycle
    void linked();
    void received(netbuf &packet);
    void closed();

    // --- connections
    std::shared_ptr<pf_transport> prepare_transport(uint64_t id);
    void close_local(uint64_t id);
    void set_status(uint64_t id, const std::string &status)
    {
        post([id, status](common &c) {
            c.m_node.state_set("cn.c_" + std::to_string(id) + ".status", status);
        });
    }
    uint64_t next_id() const
    {
        const uint64_t n = g_connection_ids.fetch_add(2) + 2;
        return m_desk ? n : n + 1;
    }
    void connect_request(uint64_t id, const std::string &address, int32_t port);
    // The common attach steps for a connection whose TCP end is up.
    void attach(const std::shared_ptr<pf_transport> &end, const mirn::refc_obj<mirn::i_netmt_transport> &tcp,
                mirn::refc_obj<mirn::i_netmt_sink> &sink_out, bool stop_on_close, const std::string &hash,
                const std::string &remote_address, int remote_port);
    void remove_send_end(uint64_t id)
    {
        std::shared_ptr<pf_packets> p;
        {
            std::lock_guard<std::recursive_mutex> l(m_lock);
            auto it = m_send_ends.find(id);
            if (it == m_send_ends.end())
                return;
            p = it->second;
            m_send_ends.erase(it);
        }
    }
    void ack(uint64_t id, uint64_t count);

    // --- permissions
    bool may_listen() const { return m_listen.load(); }
    bool may_connect() const { return m_connect.load(); }
    bool allow_remote() const { return m_allow_remote.load(); }
    bool use_acks() const { return m_use_acks.load(); }
    bool is_closed() const
    {
        std::lock_guard<std::recursive_mutex> l(m_lock);
        return m_closed;
    }

    // --- rules
    bool add_listener(element rule, const std::string &error_callback, bool url_only);
    void stop_listener(const std::string &id, const std::string &reason);
    void stop_session();
    void start_program(const std::vector<std::string> &args, bool watch, const std::string &rule_id,
                       bool stop_on_close);
    std::string listen_filter() const { return setting("port_forward.listen_filter", "allow_all"); }
    std::string connect_filter() const { return setting("port_forward.connect_filter", "allow_all"); }
    void commands();

    mutable std::recursive_mutex m_lock;

private:
    friend class connector;
    void on_ready();
    void show_error(const std::string &callback, const std::string &description, const std::string &via);
    bool failed_start(const std::string &id, const std::string &description, const std::string &callback,
                      bool stop_on_close, const std::string &via)
    {
        log(mirn::format("error: %1%", description));
        stop_listener(id, "start error");
        if (stop_on_close)
            post([](common &c) { c.stop_session(); });
        if (!callback.empty())
            show_error(callback, description, via);
        return false;
    }

    std::string m_tag;
    mirn::qexecutor m_exec;
    mirn_abi::refc_obj<plugin_abi::socket_trans> m_channel;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    plugin::state m_root, m_node;
    bool m_desk = false;
    std::atomic<bool> m_listen{false}, m_connect{false}, m_allow_remote{false}, m_use_acks{false};
    std::map<uint64_t, std::shared_ptr<pf_transport>> m_receive_ends;
    std::map<uint64_t, std::shared_ptr<pf_packets>> m_send_ends;
    std::map<std::string, mirn::refc_obj<mirn::i_tcp_listener>> m_listeners;
    bool m_closed = false;
    bool m_stopping = false;
    once_bool m_ready;
    mirn_abi::refc_obj<plugin_abi::state_notify_ifc> m_watch;
    builtin::counted<&g_common_count> m_count;

public:
    // The link programs hold: empty once the socket has closed.
    struct weak_link {
        std::mutex lock;
        std::weak_ptr<common> target;
        builtin::counted<&g_weak_count> count;
    };
    std::shared_ptr<weak_link> m_weak = std::make_shared<weak_link>();
};

// The receive end of one connection: data from the peer for the local TCP
// end. The TCP end is closed when the last reference goes, after pending
// sends have finished.
class pf_transport {
public:
    pf_transport(uint64_t id, std::string tag) : id(id), tag(std::move(tag)) {}
    ~pf_transport()
    {
        log_tagged(tag, mirn::format("closed id: %1% sent: %2%", id, bytes_sent.load()));
        if (!tcp)
            return;
        try {
            if (flag_update_simple_connects.enabled()) {
                std::string answer;
                tcp->ioctl("tcpip::tcp::close_write", answer);
            }
        } catch (...) {
        }
        try {
            tcp->disconnect();
        } catch (...) {
        }
    }

    const uint64_t id;
    const std::string tag;
    std::mutex lock;
    mirn::refc_obj<mirn::i_netmt_transport> tcp;
    netbuf queue;
    uint64_t queued_packets = 0;
    std::atomic<uint64_t> bytes_sent{0};
    std::atomic<int64_t> unwritten{0};
};

// One relayed write to a local TCP end; when the TCP layer is done with it,
// the peer hears the acknowledgement (with acknowledgements on).
class pf_ack final : public mirn::refc_obj_class {
public:
    pf_ack(std::shared_ptr<common> c, std::shared_ptr<pf_transport> end, uint64_t count, int64_t size, bool acks)
        : m_common(std::move(c)), m_end(std::move(end)), m_count(count), m_size(size), m_acks(acks)
    {
        m_end->unwritten += size;
    }
    ~pf_ack() override
    {
        m_end->unwritten -= m_size;
        if (!m_acks)
            return;
        try {
            m_common->send(make_ack(m_count, m_end->id));
        } catch (...) {
        }
    }

private:
    std::shared_ptr<common> m_common;
    std::shared_ptr<pf_transport> m_end;
    uint64_t m_count;
    int64_t m_size;
    bool m_acks;
};

// The send end's bookkeeping: the TCP receive completions held until the
// peer acknowledges, and the published queue state.
class pf_packets {
public:
    pf_packets(uint64_t id, plugin::state node) : name("c_" + std::to_string(id)), m_node(std::move(node)) {}
    ~pf_packets()
    {
        release_all();
        try {
            m_node.state_del("cn." + name);
        } catch (...) {
        }
    }
    void hold(size_t size, mirn::netmt_packet_handled token)
    {
        std::lock_guard<std::recursive_mutex> l(m_lock);
        m_held.emplace_back(size, std::move(token));
        m_bytes += size;
    }
    void release(uint64_t count)
    {
        std::deque<std::pair<size_t, mirn::netmt_packet_handled>> done;
        {
            std::lock_guard<std::recursive_mutex> l(m_lock);
            while (count-- > 0 && !m_held.empty()) {
                m_bytes -= m_held.front().first;
                done.push_back(std::move(m_held.front()));
                m_held.pop_front();
            }
        }
    }
    void release_all() { release(UINT64_MAX); }
    // At most one publication of the queue every 300 ms.
    void schedule_update(const std::shared_ptr<pf_packets> &self)
    {
        {
            std::lock_guard<std::recursive_mutex> l(m_lock);
            if (m_update_scheduled)
                return;
            m_update_scheduled = true;
        }
        std::weak_ptr<pf_packets> weak = self;
        int64_t id = 0;
        mirn::schedule_task(&id, mirn::relative_time() + 300, mirn::task_at, true, mirn::runnable::make([weak] {
                                if (auto p = weak.lock())
                                    p->publish();
                            }));
    }
    void publish()
    {
        long long packets, bytes;
        {
            std::lock_guard<std::recursive_mutex> l(m_lock);
            m_update_scheduled = false;
            packets = (long long)m_held.size();
            bytes = (long long)m_bytes;
        }
        m_node.state_set("cn." + name + ".q_packets", packets);
        m_node.state_set("cn." + name + ".q_bytes", bytes);
    }

    const std::string name;

private:
    std::recursive_mutex m_lock;
    std::deque<std::pair<size_t, mirn::netmt_packet_handled>> m_held;
    size_t m_bytes = 0;
    bool m_update_scheduled = false;
    plugin::state m_node;
};

// The sink of a local TCP connection: what it reads goes to the peer.
class connection final : public mirn::i_netmt_sink {
public:
    connection(std::shared_ptr<common> c, uint64_t id, std::shared_ptr<pf_packets> packets, bool stop_on_close)
        : m_common(std::move(c)), m_id(id), m_packets(std::move(packets)), m_acks(m_common->use_acks()),
          m_stop_on_close(stop_on_close)
    {
        m_tag = m_common->tag() + ".PFC" + std::to_string(g_connection_tags.fetch_add(1));
    }
    const std::string &obj_tag() override { return m_tag; }
    void received(netbuf &data, mirn::netmt_packet_handled &token) override
    {
        const size_t size = size_t(data.size());
        m_received += size;
        if (m_acks) {
            m_packets->hold(size, token);
            m_packets->schedule_update(m_packets);
        }
        m_common->send(make_relay(data, m_id));
    }
    void queue_empty() override {}
    void error(const mirn::exception &e) override
    {
        m_common->log(mirn::format("local %1% broken: %2% received: %3%", m_id, e.description(), m_received));
        m_common->remove_send_end(m_id);
        m_common->close_local(m_id);
        m_packets->release_all();
        m_common->send_close(m_id, e.description());
        if (m_stop_on_close)
            m_common->stop_session();
    }

private:
    std::shared_ptr<common> m_common;
    uint64_t m_id;
    std::shared_ptr<pf_packets> m_packets;
    bool m_acks;
    bool m_stop_on_close;
    uint64_t m_received = 0;
    std::string m_tag;
    builtin::counted<&g_connection_count> m_count;
};

// Accepts for a rule's listener, or completes one outgoing connect.
class connector final : public mirn::i_netmt_connect_sink {
public:
    // A listener's.
    connector(std::shared_ptr<common> c, std::string rule_id, std::string hash, std::string target, int target_port,
              long long times)
        : m_common(std::move(c)), m_rule(std::move(rule_id)), m_hash(std::move(hash)),
          m_target(std::move(target)), m_target_port(target_port), m_times(times)
    {
    }
    // An outgoing connect's.
    connector(std::shared_ptr<common> c, uint64_t id, std::shared_ptr<pf_transport> end)
        : m_common(std::move(c)), m_outgoing(true), m_id(id), m_end(std::move(end)), m_times(-1)
    {
    }
    void set_stop_on_close() { m_stop_on_close = true; }

    void connected(const mirn::refc_obj<mirn::i_netmt_transport> &transport,
                   mirn::refc_obj<mirn::i_netmt_sink> &sink_out) override
    {
        common &c = *m_common;
        std::string address;
        int port = 0;
        mirn::get_tcp_socket_interface(transport)->get_remote_address(&address, &port, nullptr);
        if (m_outgoing) {
            c.log(mirn::format("id %1% %2% remote: %3%", m_id, "connected", address));
            std::shared_ptr<pf_transport> end = std::exchange(m_end, nullptr);
            if (!c.allow_remote() && !fp_port_addr::is_localhost(address)) {
                c.log("remote hosts are disabled");
                transport->disconnect();
                c.log("bug in connect code!");
                c.close_local(m_id);
                c.send_close(m_id, "not localhost");
                return;
            }
            // The target text passed the filter; the address it reached
            // must pass it too (a name can resolve anywhere).
            if (!filters_allow(c.connect_filter(), {{"IP", filter_form(address)}, {"port", std::to_string(port)}})) {
                c.log("connect filters dont match");
                transport->disconnect();
                c.close_local(m_id);
                c.send_close(m_id, "connect filter error");
                return;
            }
            c.attach(end, transport, sink_out, false, std::string(), address, port);
            if (auto p = program())
                p->chat_line(replaced(translated("[output=html]connected to <_arg _T=\"addr\">__addr__</_arg>"),
                                      "__addr__", escape_html(address)));
            return;
        }
        c.log(mirn::format("id %1% %2% remote: %3%", m_rule, "accepted", address));
        long long left;
        {
            std::lock_guard<std::mutex> l(m_lock);
            if (m_times == 0)
                throw mirn::exception("new_connection");
            if (!c.allow_remote() && !fp_port_addr::is_localhost(address)) {
                c.log("remote hosts are disabled");
                transport->disconnect();
                return;
            }
            if (flag_listen_rule_on_accept.enabled() &&
                !filters_allow(c.listen_filter(), {{"IP", local_form(address)},
                                                   {"port", std::to_string(port)},
                                                   {"remote_IP", local_form(m_target)},
                                                   {"remote_port", std::to_string(m_target_port)}})) {
                c.log("listen filters dont match");
                transport->disconnect();
                return;
            }
            if (m_times != -1)
                --m_times;
            left = m_times;
        }
        const uint64_t id = c.next_id();
        std::shared_ptr<pf_transport> end = c.prepare_transport(id);
        c.log(mirn::format("new id: %1%", id));
        const bool stop = m_stop_on_close && (left == 0 || left == -1);
        c.attach(end, transport, sink_out, stop, m_hash, address, port);
        c.send(make_connect(m_target_port, m_target, id));
        if (left == 0)
            c.stop_listener(m_rule, "times is zero");
    }
    void failed(const mirn::exception &e) override
    {
        common &c = *m_common;
        c.log(mirn::format("error: %1%", e.description()));
        m_end.reset();
        c.close_local(m_id);
        c.send_close(m_id, e.description());
    }

private:
    static std::string replaced(std::string text, const std::string &from, const std::string &to)
    {
        replace_all(text, from, to);
        return text;
    }
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> program()
    {
        std::lock_guard<std::recursive_mutex> l(m_common->m_lock);
        return m_common->m_program;
    }

    std::shared_ptr<common> m_common;
    bool m_outgoing = false;
    uint64_t m_id = 0;
    std::shared_ptr<pf_transport> m_end;
    std::string m_rule, m_hash, m_target;
    int m_target_port = 0;
    std::mutex m_lock;
    long long m_times;
    bool m_stop_on_close = false;
    builtin::counted<&g_connector_count> m_count;
};

std::shared_ptr<pf_transport> common::prepare_transport(uint64_t id)
{
    std::shared_ptr<pf_transport> end;
    {
        std::lock_guard<std::recursive_mutex> l(m_lock);
        if (m_closed || m_receive_ends.count(id))
            throw mirn::exception("prepare_transport");
        if (m_receive_ends.size() >= g_connection_limit.load())
            throw mirn::exception("too many connections");
        end = std::make_shared<pf_transport>(id, m_tag);
        m_receive_ends[id] = end;
    }
    set_status(id, "prepared");
    return end;
}

void common::close_local(uint64_t id)
{
    std::shared_ptr<pf_transport> end;
    {
        std::lock_guard<std::recursive_mutex> l(m_lock);
        auto it = m_receive_ends.find(id);
        if (it == m_receive_ends.end())
            return;
        end = it->second;
        m_receive_ends.erase(it);
    }
    log(mirn::format("closing: %1%", id));
    set_status(id, "stopped");
    if (!flag_update_simple_connects.enabled()) {
        std::lock_guard<std::mutex> l(end->lock);
        if (end->tcp) {
            try {
                end->tcp->disconnect();
            } catch (...) {
            }
            end->tcp = mirn::refc_obj<mirn::i_netmt_transport>();
        }
    }
}

void common::attach(const std::shared_ptr<pf_transport> &end, const mirn::refc_obj<mirn::i_netmt_transport> &tcp,
                    mirn::refc_obj<mirn::i_netmt_sink> &sink_out, bool stop_on_close, const std::string &hash,
                    const std::string &remote_address, int remote_port)
{
    const uint64_t id = end->id;
    {
        // A connection closed meanwhile (or the socket) keeps no TCP end.
        std::lock_guard<std::recursive_mutex> l(m_lock);
        auto it = m_receive_ends.find(id);
        if (m_closed || it == m_receive_ends.end() || it->second != end) {
            tcp->disconnect();
            throw mirn::exception("start_transport");
        }
    }
    auto packets = std::make_shared<pf_packets>(id, m_node);
    mirn::refc_obj<connection> sink(new connection(shared_from_this(), id, packets, stop_on_close));
    log(mirn::format("%1% created with acks: %2%", sink->obj_tag(), use_acks() ? "true" : "false"));
    {
        std::lock_guard<std::recursive_mutex> l(m_lock);
        m_send_ends[id] = packets;
    }
    sink_out = sink;
    const std::string key = "cn.c_" + std::to_string(id);
    if (flag_expose_active_tunnels.enabled()) {
        m_node.state_set(key + ".remote.address", remote_address);
        m_node.state_set(key + ".remote.port", (long long)remote_port);
        if (!hash.empty())
            m_node.state_set(key + ".hash", hash);
    }
    if (use_acks()) {
        mirn::get_tcp_socket_interface(tcp)->set_max_unhandled(k_max_unhandled);
        log(mirn::format("queue size: %1%", k_max_unhandled));
    }
    log(mirn::format("id: %1% starting ...", id));
    {
        std::lock_guard<std::recursive_mutex> l(m_lock);
        if (!m_closed && m_receive_ends.count(id))
            set_status(id, "connected");
    }
    for (;;) {
        netbuf taken;
        uint64_t count = 0;
        {
            std::lock_guard<std::recursive_mutex> l(m_lock);
            std::lock_guard<std::mutex> e(end->lock);
            taken.swap(end->queue);
            count = std::exchange(end->queued_packets, 0);
            if (taken.size() == 0) {
                if (m_closed || !m_receive_ends.count(id)) {
                    tcp->disconnect();
                    throw mirn::exception("start_transport");
                }
                end->tcp = tcp;
                break;
            }
        }
        const int64_t size = taken.size();
        mirn::netmt_packet_handled token =
            mirn::make_packet_handled(mirn::refc_obj<pf_ack>(new pf_ack(shared_from_this(), end, count, size,
                                                                        use_acks())));
        tcp->send(taken, token);
    }
}

void common::connect_request(uint64_t id, const std::string &target, int32_t port)
{
    // Loopback addresses count as "localhost" for the permissions, but the
    // connect goes to the address the peer named.
    const std::string address = target == "::1" || target == "127.0.0.1" ? "localhost" : target;
    try {
        // Identifiers are the listening side's: the peer's parity only.
        const bool peers_parity = m_desk ? (id % 2 == 1) : (id % 2 == 0);
        if (!peers_parity || id == 0)
            throw mirn::exception("invalid connection id");
        if (port < 1 || port > 65535)
            throw mirn::exception("invalid port");
        if (!may_connect()) {
            log("connect is disabled");
            throw mirn::exception("connect is disabled");
        }
        if (!allow_remote() && !fp_port_addr::is_localhost(address)) {
            log("remote connect is disabled");
            throw mirn::exception("only localhost address is allowed");
        }
        if (!filters_allow(connect_filter(), {{"IP", filter_form(address)}, {"port", std::to_string(port)}})) {
            log("connect filters dont match");
            throw mirn::exception("connect filter error");
        }
        log(mirn::format("starting new connection id:%3% %1%:%2% ...", address, port, id));
        std::shared_ptr<pf_transport> end = prepare_transport(id);
        mirn::refc_obj<connector> sink(new connector(shared_from_this(), id, end));
        mirn::tcp_connect(mirn::create_netmt_connect_timeout(mirn::scheduler_pool(), sink, g_connect_timeout_ms.load()),
                          address, port);
    } catch (const std::exception &e) {
        const std::string why = dynamic_cast<const mirn::exception *>(&e)
                                    ? static_cast<const mirn::exception &>(e).description()
                                    : std::string(e.what());
        log(mirn::format("cannot connect err: %1%, addr: %2%:%3%", why, address, port));
        // An identifier we hold already is not the peer's to close.
        bool ours = false;
        {
            std::lock_guard<std::recursive_mutex> l(m_lock);
            ours = why == "prepare_transport" && m_receive_ends.count(id);
        }
        if (!ours)
            send_close(id, why);
    }
}

void common::ack(uint64_t id, uint64_t count)
{
    std::shared_ptr<pf_packets> p;
    {
        std::lock_guard<std::recursive_mutex> l(m_lock);
        auto it = m_send_ends.find(id);
        if (it == m_send_ends.end())
            throw mirn::exception("packets_ack");
        p = it->second;
    }
    p->release(count);
    p->schedule_update(p);
}

void common::linked()
{
    if (flag_use_transport_acks.enabled())
        send(make_use_acks());
    if (m_desk) {
        m_connect = setting("port_forward.connect", "true") == "true";
        m_listen = setting("port_forward.listen", "true") == "true";
        m_allow_remote = setting("port_forward.allow_remote_address", "true") == "true";
        send(make_ready(m_listen, m_connect, m_allow_remote));
        m_ready.complete(true);
    } else {
        m_listen = m_connect = m_allow_remote = false;
    }
    std::weak_ptr<common> weak = shared_from_this();
    m_ready.then([weak](bool ok) {
        if (!ok)
            return;
        if (auto c = weak.lock())
            c->post([](common &c) { c.on_ready(); });
    });
}

void common::received(netbuf &packet)
{
    pf_packet p;
    try {
        p = decode(packet);
    } catch (const std::exception &) {
        log("dropped a malformed packet");
        return;
    }
    try {
        if (p.command == "r") {
            std::shared_ptr<pf_transport> end;
            {
                std::lock_guard<std::recursive_mutex> l(m_lock);
                auto it = m_receive_ends.find(p.id);
                if (it == m_receive_ends.end())
                    throw mirn::exception("packet_relay");
                end = it->second;
            }
            const int64_t size = p.data.size();
            end->bytes_sent += uint64_t(size);
            mirn::refc_obj<mirn::i_netmt_transport> tcp;
            bool over = false;
            {
                std::lock_guard<std::mutex> l(end->lock);
                if (!end->tcp) {
                    end->queue.append(p.data);
                    ++end->queued_packets;
                    over = size_t(end->queue.size()) > g_relay_limit.load();
                } else {
                    tcp = end->tcp;
                    over = size_t(end->unwritten.load() + size) > g_relay_limit.load();
                }
            }
            if (over) {
                log(mirn::format("relay limit passed on %1%", p.id));
                close_local(p.id);
                send_close(p.id, "relay limit exceeded");
                return;
            }
            if (tcp) {
                mirn::netmt_packet_handled token = mirn::make_packet_handled(
                    mirn::refc_obj<pf_ack>(new pf_ack(shared_from_this(), end, 1, size, use_acks())));
                tcp->send(p.data, token);
            }
        } else if (p.command == "a") {
            ack(p.id, p.count);
        } else if (p.command == "close") {
            log(mirn::format("received %2% closed: %1%", p.text, p.id));
            close_local(p.id);
        } else if (p.command == "connect") {
            connect_request(p.id, p.text, p.port);
        } else if (p.command == "use_acks") {
            if (flag_use_transport_acks.enabled())
                m_use_acks = true;
        } else if (p.command == "ready") {
            if (m_desk)
                return;
            // Mirrored: what the desk may do, this side's peer may ask of
            // it; this computer's own settings bound each.
            m_allow_remote = p.flags[0] && setting("port_forward.allow_remote_address", "true") == "true";
            m_listen = p.flags[1] && setting("port_forward.listen", "true") == "true";
            m_connect = p.flags[2] && setting("port_forward.connect", "true") == "true";
            m_ready.complete(true);
        } else if (p.command == "start") {
            if (p.text == "rule" && !m_desk) {
                element rule = p.rule;
                if (rule.c_get("show_error"))
                    rule.reset("show_error");
                add_listener(rule, "message.remote", true);
            }
        }
    } catch (const mirn::exception &e) {
        log(mirn::format("packet %1% dropped: %2%", p.command, e.description()));
    } catch (const std::exception &e) {
        log(mirn::format("packet %1% dropped: %2%", p.command, e.what()));
    }
}

void common::closed()
{
    m_ready.complete(false);
    {
        std::lock_guard<std::recursive_mutex> l(m_lock);
        if (flag_use_transport_acks.enabled())
            m_closed = true;
        m_stopping = true;
    }
    {
        std::lock_guard<std::mutex> l(m_weak->lock);
        m_weak->target.reset();
    }
    for (;;) {
        std::map<uint64_t, std::shared_ptr<pf_transport>> receive;
        std::map<uint64_t, std::shared_ptr<pf_packets>> send_ends;
        std::map<std::string, mirn::refc_obj<mirn::i_tcp_listener>> listeners;
        {
            std::lock_guard<std::recursive_mutex> l(m_lock);
            receive.swap(m_receive_ends);
            send_ends.swap(m_send_ends);
            listeners.swap(m_listeners);
        }
        if (receive.empty() && send_ends.empty() && listeners.empty())
            break;
        for (auto &[id, p] : send_ends)
            p->release_all();
        for (auto &[id, end] : receive) {
            std::lock_guard<std::mutex> l(end->lock);
            if (end->tcp) {
                try {
                    end->tcp->disconnect();
                } catch (...) {
                }
            }
            const uint64_t n = id;
            post([n](common &c) { c.m_node.state_set("cn.c_" + std::to_string(n) + ".status", std::string()); });
        }
        for (auto &[id, listener] : listeners) {
            log(mirn::format("stopped listening %1% reason: %2% first: %3% ", id, "clear", "true"));
            m_node.state_del("rules." + id);
        }
    }
    post([](common &c) {
        c.log("releasing ...");
        mirn_abi::refc_obj<plugin_abi::state_notify_ifc> watch;
        {
            std::lock_guard<std::recursive_mutex> l(c.m_lock);
            watch = std::move(c.m_watch);
            c.m_channel = mirn_abi::refc_obj<plugin_abi::socket_trans>();
            c.m_program = mirn_abi::refc_obj<plugin_abi::session_program_ifc>();
        }
        if (watch) {
            c.m_node.state_notify_del("start.", watch);
            c.m_node.state_notify_del("stop.", watch);
        }
    });
}

namespace {

// Watches "start." and "stop." below the node; each change queues the
// command handler.
class command_watch final : public plugin_abi::state_notify_ifc, public mirn::refc_obj_class {
public:
    explicit command_watch(std::weak_ptr<common> c) : m_common(std::move(c)) {}
    int32_t AddRef() override { return add_reference(); }
    int32_t Release() override
    {
        const int32_t left = drop_reference();
        if (left == 0)
            delete this;
        return left;
    }
    void changed(xapi_in<std::string>) override
    {
        if (auto c = m_common.lock())
            c->post([](common &c) { c.commands(); });
    }

private:
    std::weak_ptr<common> m_common;
    builtin::counted<&g_commands_count> m_count;
};

} // namespace

void common::on_ready()
{
    if (is_closed())
        return;
    log("connected_and_running");
    std::map<std::string, std::string> options;
    m_root.state_get("app_on.connect.port_forward", options);
    const std::string error_callback = m_desk ? "message.async" : "";
    for (const auto &[key, value] : options) {
        if (starts_with(key, "add_url")) {
            try {
                element rule;
                rule["url"].make_string() = value;
                if (!add_listener(rule, error_callback, false))
                    throw mirn::exception("start failed");
            } catch (const mirn::exception &e) {
                log(mirn::format("cannot add url: %1%", e.description()));
            }
        } else if (starts_with(key, "add_rule")) {
            try {
                std::string text = value;
                xstd::decode_base64(text);
                element rule;
                element::parse_json(rule, text.data(), text.size());
                if (!add_listener(rule, error_callback, true))
                    throw mirn::exception("start failed");
            } catch (const mirn::exception &e) {
                log(mirn::format("cannot add rule: %1%", e.description()));
            } catch (const std::exception &e) {
                log(mirn::format("cannot add rule: %1%", e.what()));
            }
        }
    }
    mirn_abi::refc_obj<plugin_abi::state_notify_ifc> watch(new command_watch(shared_from_this()));
    {
        std::lock_guard<std::recursive_mutex> l(m_lock);
        if (m_closed)
            return;
        m_watch = watch;
    }
    m_node.state_notify_add("start.", watch, false);
    m_node.state_notify_add("stop.", watch, false);
    // Commands written before the watch existed.
    commands();
}

void common::commands()
{
    if (is_closed())
        return;
    element start = m_node.state_get_raw("start");
    if (!start.is_null())
        m_node.state_del("start");
    if (const element::object_t *entries = start.object_value()) {
        for (const auto &entry : *entries) {
            element rule = entry.second;
            std::string callback;
            if (const std::string *s = text_of(rule, "show_error"))
                callback = *s;
            if (rule.c_get("show_error"))
                rule.reset("show_error");
            add_listener(rule, callback, false);
        }
    }
    element stop = m_node.state_get_raw("stop");
    if (!stop.is_null())
        m_node.state_del("stop");
    if (const element::object_t *entries = stop.object_value()) {
        for (const auto &entry : *entries) {
            const std::string *s = entry.second.string_value();
            if (!s)
                continue;
            if (starts_with(*s, "r_")) {
                stop_listener(*s, "command stop");
            } else if (starts_with(*s, "c_")) {
                const std::string digits = s->substr(2);
                if (digits.empty() || digits.size() > 19 ||
                    digits.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                close_local(std::stoull(digits));
            }
        }
    }
}

void common::stop_listener(const std::string &id, const std::string &reason)
{
    post([id, reason](common &c) {
        mirn::refc_obj<mirn::i_tcp_listener> listener;
        bool found = false;
        {
            std::lock_guard<std::recursive_mutex> l(c.m_lock);
            auto it = c.m_listeners.find(id);
            if (it != c.m_listeners.end()) {
                listener = it->second;
                c.m_listeners.erase(it);
                found = true;
            }
        }
        listener = mirn::refc_obj<mirn::i_tcp_listener>();
        c.log(mirn::format("stopped listening %1% reason: %2% first: %3% ", id, reason, found ? "true" : "false"));
        c.m_node.state_del("rules." + id);
    });
}

void common::stop_session()
{
    {
        std::lock_guard<std::recursive_mutex> l(m_lock);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    log("stopping session");
    try {
        element one;
        one.make_number() = 1;
        m_root.state_callback_invoke("stop", one);
    } catch (...) {
    }
}

void common::show_error(const std::string &callback, const std::string &description, const std::string &via)
{
    // The description and the label go into markup: shown as their text.
    const std::string d = translated("[output=html]" + escape_html(description));
    std::string text;
    if (!via.empty()) {
        text = translated("[output=html]Failed to connect via <_arg _T=\"via\">%2%</_arg>.<br/>System reported the "
                          "following error: <_arg _T=\"description\">%1%</_arg>");
        replace_all(text, "%2%", escape_html(via));
    } else {
        text = translated("[output=html]Failed to create tunnel.<br/>System reported the following error: <_arg "
                          "_T=\"description\">%1%</_arg>");
    }
    replace_all(text, "%1%", d);
    element message;
    message["text"].make_string() = text;
    message["title"].make_string() = translated("[]Tunnel");
    try {
        m_root.state_callback_invoke(callback, message);
    } catch (...) {
    }
}

bool common::add_listener(element rule, const std::string &error_callback, bool url_only)
{
    log(mirn::format("starting new listener: %1% (err cmd:%2%)", rule.to_javascript(), error_callback));
    const std::string id = "r_" + std::to_string(g_rule_ids.fetch_add(1) + 1);
    for (const char *key : {"schema", "addr", "port"})
        if (rule.c_get(key))
            rule.reset(key);
    if (flag_expose_active_tunnels.enabled() && !flag_fix_tunnel_hash_v2.enabled() && rule.c_get("hash"))
        rule.reset("hash");
    const element original = rule;
    long long stop_on_close = 0;
    std::string via;
    try {
        if (!may_listen()) {
            log("listen is disabled");
            throw mirn::exception("listen is disabled");
        }
        if (const long long *n = number_of(rule, "stop_on_close"))
            stop_on_close = *n;
        if (const std::string *s = text_of(rule, "via"))
            via = *s;
        long long no_write = 0;
        if (const long long *n = number_of(rule, "no_write"))
            no_write = *n;
        const bool has_remote = rule.c_get("remote") != nullptr;
        const bool has_local = rule.c_get("local") != nullptr;
        const bool has_url = rule.c_get("url") != nullptr;
        if (!has_url && url_only)
            throw mirn::exception("only url commands are allowed");
        if (has_url) {
            element r = schema(reader(), rule);
            if (has_remote && has_local) {
                const element *a = rule.c_get("remote"), *b = r.c_get("remote");
                const element *c = rule.c_get("local"), *d = r.c_get("local");
                if (!b || !d || !a->equal(*b) || !c->equal(*d))
                    throw mirn::exception("url is different to remote and local arguments");
            }
            rule = r;
            log(mirn::format("overriding with: %1% url: %2%", rule.to_javascript(),
                             text_of(rule, "url") ? *text_of(rule, "url") : std::string()));
            // What the original asked for beyond the schema's keys stays.
            for (const char *key : {"stop_on_close", "no_write"})
                if (const long long *n = number_of(original, key))
                    rule[key].make_number() = *n;
        }
        if (!rule.c_get("remote"))
            throw mirn::exception("missing remote parameter");
        const long long *remote_port = number_of(rule, "remote.port");
        if (!remote_port || *remote_port < 0 || *remote_port > 65535)
            throw mirn::exception("invalid remote port");
        std::string target = "localhost";
        if (const element *a = rule.c_get("remote.addr")) {
            const std::string *s = a->string_value();
            if (!s || s->empty())
                throw mirn::exception("invalid remote address");
            target = *s;
        }
        if (fp_port_addr::is_localhost(target))
            target = "localhost";
        log(mirn::format("remote address: %1%(%2%)", target, *remote_port));

        std::string listen_address = "localhost";
        long long listen_port = 0;
        std::vector<std::string> args;
        if (const element *local = rule.c_get("local")) {
            if (const element *p = local->c_get("port"); p && p->number_value()) {
                if (*p->number_value() < 0 || *p->number_value() > 65535)
                    throw mirn::exception("invalid local port");
                listen_port = *p->number_value();
            }
            if (const element *e = local->c_get("execute"); e && e->array_value())
                for (const element &a : *e->array_value())
                    if (const std::string *s = a.string_value())
                        args.push_back(*s);
        }
        log(mirn::format("listen local address: %1%(%2%)", listen_address, listen_port));
        long long times = -1;
        bool watch = false;
        if (args.empty()) {
            if (const std::string *s = text_of(rule, "local.addr"))
                listen_address = *s;
            if (listen_address.empty())
                throw mirn::exception("invalid local address");
        } else {
            if (rule.c_get("local.addr"))
                throw mirn::exception("cannot define local address with execute");
            long long w = 1;
            if (const long long *n = number_of(rule, "watch_execute"))
                w = *n;
            watch = w == 1;
            log(mirn::format("using execute: %1% watch_execute: %2%", xstd::join(",", args), w));
            bool port_found = false;
            for (const std::string &a : args)
                port_found = port_found || a.find("{PORT}") != std::string::npos;
            if (!port_found)
                throw mirn::exception("missing {PORT} parameter");
            if (w != 1)
                times = 1;
        }
        std::string bind_address = listen_address == "any" ? std::string() : listen_address;
        if (fp_port_addr::is_localhost(bind_address))
            bind_address = listen_address = "localhost";
        if (const element *t = rule.c_get("times")) {
            if (!t->number_value() || *t->number_value() < 1)
                throw mirn::exception("invalid times parameter");
            times = *t->number_value();
        }
        log(mirn::format("using times: %1%", times));
        if (!allow_remote() && (bind_address != "localhost" || target != "localhost")) {
            log("remote address is disabled");
            throw mirn::exception("only localhost address is allowed");
        }
        if (!flag_listen_rule_on_accept.enabled() &&
            !filters_allow(listen_filter(), {{"IP", local_form(bind_address)},
                                             {"port", std::to_string(listen_port)},
                                             {"remote_IP", local_form(target)},
                                             {"remote_port", std::to_string(*remote_port)}})) {
            log("listen filters dont match");
            throw mirn::exception("listen filter error");
        }
        const std::string hash = rule_hash(flag_fix_tunnel_hash_v2.enabled() ? rule : original);
        mirn::refc_obj<connector> accept(
            new connector(shared_from_this(), id, hash, target, int(*remote_port), times));
        mirn::refc_obj<mirn::i_tcp_listener> listener =
            mirn::tcp_bind_staged::create(int(listen_port), bind_address)->start(accept);
        {
            std::lock_guard<std::recursive_mutex> l(m_lock);
            if (m_closed)
                throw mirn::exception("closed");
            m_listeners[id] = listener;
        }
        if (stop_on_close == 1) {
            if (!args.empty() && watch)
                log("stop session when exe goes out");
            else
                accept->set_stop_on_close();
        }
        if (no_write != 1) {
            std::string computer;
            m_root.state_get("jox_co_id", computer);
            if (computer.empty())
                m_root.state_get("sysinfo.simple.host", computer);
            save_rule(computer, rule);
        }
        std::vector<mirn::i_tcp_listener::port_type> ports;
        listener->get_port_type(ports);
        std::vector<std::string> listed;
        int port4 = 0;
        for (const auto &p : ports) {
            listed.push_back((p.ipv4 ? "ipv4:" : "ipv6:") + std::to_string(p.port));
            if (p.ipv4 && port4 == 0)
                port4 = p.port;
        }
        if (!args.empty()) {
            for (std::string &a : args)
                replace_all(a, "{PORT}", std::to_string(port4));
            start_program(args, watch, id, stop_on_close == 1);
        }
        rule["listen_ports"].make_string() = xstd::join(",", listed);
        if (flag_expose_active_tunnels.enabled())
            rule["hash"].make_string() = hash;
        log(mirn::format("started listening: %1%", id));
        if (auto p = [&] {
                std::lock_guard<std::recursive_mutex> l(m_lock);
                return m_program;
            }()) {
            std::string line = "[output=html]started listening on port <_arg _T=\"port\">__port__</_arg>";
            replace_all(line, "__port__", std::to_string(port4));
            p->chat_line_status(line);
        }
        log(mirn::format("listener started on: %1%", xstd::join(",", listed)));
        m_node.state_set("rules." + id, rule);
        return true;
    } catch (const mirn::exception &e) {
        return failed_start(id, e.description(), error_callback, stop_on_close == 1, via);
    } catch (const std::exception &e) {
        return failed_start(id, e.what(), error_callback, stop_on_close == 1, via);
    }
}


namespace {

// One output stream of a started program, line by line into the log under
// "pf_<pid>"; its end counts down the monitor's semaphore.
class capture_output final : public mirn::process::capture_output {
public:
    explicit capture_output(std::shared_ptr<mirn::semaphore> done) : m_done(std::move(done)) {}
    ~capture_output() override { m_done->post(); }
    void output(const char *data, int length) override { log_tagged(m_name, mirn::format("%1%", std::string(data, size_t(length)))); }
    void pid(int pid) override { m_name = "pf_" + std::to_string(pid); }

private:
    std::shared_ptr<mirn::semaphore> m_done;
    std::string m_name = "pf";
};

// The watch of one rule's program: when the last holder lets go of a
// watched one, the rule's listener stops (and maybe the session).
struct exec_stopped {
    std::shared_ptr<common::weak_link> link;
    std::string rule_id;
    bool stop_on_close = false;
    std::atomic<bool> watching{false};
    ~exec_stopped()
    {
        if (!watching)
            return;
        try {
            std::lock_guard<std::mutex> l(link->lock);
            std::shared_ptr<common> c = link->target.lock();
            if (!c)
                return;
            log_tagged("executor", mirn::format("%1% exited", rule_id));
            c->stop_listener(rule_id, "executable exited");
            if (stop_on_close)
                c->post([](common &c) { c.stop_session(); });
        } catch (...) {
        }
    }
};

void run_monitor(const std::string &tag, std::vector<std::string> args, bool watch,
                 std::shared_ptr<exec_stopped> stopped, std::shared_ptr<std::promise<std::string>> launched)
{
    bool decided = false;
    try {
        log_tagged(tag, mirn::format("starting execute: %1% watch: %2%", xstd::join(",", args), watch ? 1 : 0));
        auto done = std::make_shared<mirn::semaphore>(2147483647, 0);
        const std::string program = args.front();
        std::vector<std::string> rest(args.begin() + 1, args.end());
        // A fixed path of the system is looked for under the system root;
        // "--" keeps a name starting with "-" from being an option.
        const std::string wanted = !program.empty() && program[0] == '/' ? mirn::system_path(program) : program;
        long long code = 0;
        std::string path = mirn::process::system_immediate("which", {"--", wanted}, &code, 30);
        trim(&path);
        log_tagged(tag, mirn::format("which: %1%", path));
        if (path.empty() || !mirn::file_exists(path))
            throw mirn::exception("cannot find specified executable");
        mirn::process child;
        mirn::process::options opts;
        opts.out_executor = mirn::scheduler_pool();
        opts.err_executor = mirn::scheduler_pool();
        opts.out_capture = new mirn::process::capture_output_lines(new capture_output(done));
        opts.err_capture = new mirn::process::capture_output_lines(new capture_output(done));
        child.init_(path, rest, opts);
        child.close_write();
        if (watch)
            stopped->watching = true;
        decided = true;
        launched->set_value(std::string());
        done->wait();
        done->wait();
        long long exit_code = 0;
        if (!child.wait(31536000, &exit_code))
            throw mirn::exception("process wait failed");
        log_tagged(tag, mirn::format("proc exited: %1%", exit_code));
    } catch (const std::exception &e) {
        const mirn::exception *m = dynamic_cast<const mirn::exception *>(&e);
        std::string why = m ? m->description() : std::string(e.what());
        if (why.empty())
            why = "na";
        log_tagged(tag, mirn::format("proc error: %1%", why));
        if (!decided)
            launched->set_value(why);
    }
}

} // namespace

void common::start_program(const std::vector<std::string> &args, bool watch, const std::string &rule_id,
                           bool stop_on_close)
{
    auto stopped = std::make_shared<exec_stopped>();
    stopped->link = m_weak;
    stopped->rule_id = rule_id;
    stopped->stop_on_close = stop_on_close;
    // The launch's outcome as a text (empty: launched), so that no
    // exception object is shared with the monitor's thread.
    auto launched = std::make_shared<std::promise<std::string>>();
    std::future<std::string> outcome = launched->get_future();
    const std::string tag = m_tag;
    mirn::scheduler_pool().post([tag, args, watch, stopped, launched]() mutable {
        run_monitor(tag, args, watch, std::move(stopped), launched);
    });
    const std::string why = outcome.get();
    if (!why.empty())
        throw mirn::exception(why);
}

pf_socket_state::pf_socket_state(plugin_abi::session_program_ifc *program, plugin_abi::socket_trans *channel)
    : m_common(std::make_shared<common>(program, channel))
{
    std::lock_guard<std::mutex> l(m_common->m_weak->lock);
    m_common->m_weak->target = m_common;
}

pf_socket_state::~pf_socket_state() = default;

void pf_socket_state::linked() { m_common->linked(); }
void pf_socket_state::received(netbuf &packet) { m_common->received(packet); }
void pf_socket_state::closed() { m_common->closed(); }

} // namespace plugin_port_forward
