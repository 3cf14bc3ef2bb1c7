#pragma once
// Two sessions of opposite sides in one process, for the built-in plug-ins'
// tests: each side has its own session program (its own state node, session
// callbacks, instance folder and socket-enable record) and the plug-in's
// socket transports of the two are joined, so what one side's plug-in sends
// reaches the other's sink. Deliveries run on one queued executor per
// direction (as the host's channel thread would), in sending order.
//
// What is a test double here: the session program stands in for the host's
// (it counts on the plug-in layer started by start_layer()), and linking
// a channel is done by the fixture (link), not by the negotiation.
#include <qel_light/common/init_ifc.h>
#include <qel_light/common/plugin_state.h>
#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/common/session_plugin_ifc.h>
#include <qel_light/common/session_program_ifc.h>
#include <qel_light/session/plugin_def.h>

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>

#include <support/temp_dir.h>

#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace builtin_test {

// The plug-in layer of the test process, started once, over a system root
// and home folder of its own, so that no setting or store a test writes
// outlives it or reaches the machine's.
inline void start_layer()
{
    static mirn::init *library = [] {
        const std::string root = mirn_test::make_process_temp_dir("builtin-root");
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        ::setenv("HOME", root.c_str(), 1);
        auto *l = new mirn::init(nullptr); // kept for the life of the process
        mirn_flag_init_system();
        qel_light::plugin_def::startup(l, false);
        return l;
    }();
    (void)library;
}

// A file's bytes; empty when it cannot be read.
inline std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits for a condition another thread brings about, within the limit.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Threads of this process now.
inline int thread_count()
{
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/task")) {
        while (const dirent *e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

class program;

// One direction of a joined channel: sends reach the other side's sink.
class joined_transport final : public plugin_abi::socket_trans {
public:
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    int32_t version() override { return interface_version; }
    int32_t send(xapi_in<mirn::netbuf> data) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_closed || !m_deliver)
            return 1;
        std::string bytes = mirn::netbuf(data).to_string();
        if (keep_sent)
            m_sent.push_back(bytes);
        m_deliver(bytes);
        return 0;
    }
    void destroy() override {}
    void close()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_closed = true;
    }
    void set_delivery(std::function<void(const std::string &)> f)
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_deliver = std::move(f);
    }
    std::vector<std::string> sent()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_sent;
    }
    int32_t refs() const { return m_refs; }

    // Off, sent() stays empty (a benchmark's hundreds of megabytes).
    bool keep_sent = true;

private:
    std::atomic<int32_t> m_refs{0};
    std::mutex m_lock;
    bool m_closed = false;
    std::function<void(const std::string &)> m_deliver;
    std::vector<std::string> m_sent;
};

class program final : public plugin_abi::session_program_ifc {
public:
    program(bool client, const std::string &node, const std::string &instance)
        : m_client(client), m_node(node), m_instance(instance)
    {
    }
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    int32_t version() override { return interface_version; }
    plugin_abi::state_ifc *get_state(str_in path) override
    {
        // One child of the root for the whole path: an intermediate object
        // would have no owner.
        plugin_abi::state_ifc *root = plugin::get_root_state();
        plugin_abi::state_ifc *session = root->child(xapi_in<std::string>::from(&m_node));
        if (path.str().empty())
            return session;
        // The child names its whole path: the session's node goes at once.
        mirn_abi::refc_obj<plugin_abi::state_ifc> hold(session);
        return session->child(path);
    }
    int32_t callback_manage(str_in name, plugin_abi::callback_ifc *handler, bool add) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        auto &list = m_callbacks[name.str()];
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->raw() == handler) {
                if (add)
                    return 1;
                list.erase(it);
                return 0;
            }
        if (!add)
            return 1;
        list.emplace_back(handler);
        return 0;
    }
    int32_t invoke_callback(str_in name, void *data) override
    {
        const std::string n = name.str();
        std::vector<mirn_abi::refc_obj<plugin_abi::callback_ifc>> handlers;
        {
            std::lock_guard<std::mutex> l(m_lock);
            handlers = m_callbacks[n];
            mirn::netbuf copy;
            if (data && keep_invoked)
                copy = mirn::netbuf(xapi_in<mirn::netbuf>{data});
            if (keep_invoked)
                m_invoked.emplace_back(n, copy.to_string());
        }
        m_cv.notify_all();
        for (auto &h : handlers)
            h->call(xapi_in<std::string>::from(&n), data);
        return 0;
    }
    int32_t connect_socket(const char *name, int32_t channel) override
    {
        std::function<int32_t(const std::string &, int32_t)> f;
        {
            std::lock_guard<std::mutex> l(m_lock);
            f = on_connect_socket;
        }
        return f ? f(name ? name : "", channel) : 1;
    }
    int32_t reserved_7() override { return 0; }
    int32_t is_client() override { return m_client; }
    int32_t is_desk() override { return !m_client; }
    int32_t reserved_text(str_out text) override
    {
        text.assign(std::string());
        return 0;
    }
    int32_t send_raw(xapi_in<mirn::netbuf> data) override
    {
        std::function<int32_t(const std::string &)> f;
        {
            std::lock_guard<std::mutex> l(m_lock);
            f = on_send_raw;
        }
        return f ? f(mirn::netbuf(data).to_string()) : 1;
    }
    intptr_t frame_alloc(intptr_t, intptr_t, intptr_t, intptr_t) override { return 0; }
    intptr_t file_select(intptr_t, intptr_t, intptr_t, intptr_t) override { return 0; }
    int32_t chat_append(xapi_in<string_map> line) override
    {
        string_map m;
        line.make(m);
        mirn::netbuf b;
        mirn_packet<string_map>::push(b, m);
        const std::string name = "chat.append";
        return invoke_callback(xapi_in<std::string>::from(&name), b.get_ptr());
    }
    int32_t set_status(int32_t, int32_t, int32_t) override { return 0; }
    int32_t get_instance(str_out directory) override
    {
        directory.assign(m_instance);
        return 0;
    }
    int32_t connect_file_save(str_in, str_out) override { return 1; }
    int32_t connect_file_clear() override { return 0; }
    void socket_enable(const char *name, int32_t enable) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_enabled.emplace_back(name ? name : "", enable);
        m_cv.notify_all();
    }
    void get_session_broadcast(str_out value) override { value.assign(std::string()); }
    void get_this(str_out value) override { value.assign(std::string()); }
    int32_t connect_info_create(str_in, xapi_out<qeljson::element>) override { return 1; }
    int32_t daemon_package_file(str_out) override { return 1; }
    void destroy() override {}

    // What was invoked so far: name and the data's bytes.
    std::vector<std::pair<std::string, std::string>> invoked(const std::string &name)
    {
        std::lock_guard<std::mutex> l(m_lock);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto &e : m_invoked)
            if (e.first == name)
                out.push_back(e);
        return out;
    }
    std::vector<std::pair<std::string, int32_t>> enabled()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_enabled;
    }
    size_t handlers(const std::string &name)
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_callbacks[name].size();
    }
    plugin::state state() { return plugin::state(get_state(xapi_in<std::string>::from(&k_empty))); }
    int32_t refs() const { return m_refs; }

    std::function<int32_t(const std::string &, int32_t)> on_connect_socket;
    // The raw session sends (refused without it).
    std::function<int32_t(const std::string &)> on_send_raw;
    // Off, invoked() stays empty (a benchmark's millions of calls).
    bool keep_invoked = true;

private:
    static inline const std::string k_empty;
    bool m_client;
    std::string m_node, m_instance;
    std::atomic<int32_t> m_refs{0};
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::map<std::string, std::vector<mirn_abi::refc_obj<plugin_abi::callback_ifc>>> m_callbacks;
    std::vector<std::pair<std::string, std::string>> m_invoked;
    std::vector<std::pair<std::string, int32_t>> m_enabled;
};

// A client and a desk session of one plug-in, joined.
class back_to_back {
public:
    // `node` names the sessions' state nodes ("<node>_client", "<node>_desk").
    back_to_back(plugin_abi::session_factory factory, const std::string &node, const std::string &instance)
        : client(true, node + "_client", instance), desk(false, node + "_desk", instance),
          m_to_desk(mirn::scheduler_pool()), m_to_client(mirn::scheduler_pool())
    {
        start_layer();
        m_client_plugin = mirn_abi::refc_obj<plugin_abi::session_plugin_ifc>(factory(&client));
        m_desk_plugin = mirn_abi::refc_obj<plugin_abi::session_plugin_ifc>(factory(&desk));
        // A plug-in that binds its socket itself (connect_socket) is linked
        // at once, on both sides.
        auto bind = [this](const std::string &, int32_t) {
            link_sockets();
            return 0;
        };
        client.on_connect_socket = bind;
        desk.on_connect_socket = bind;
    }
    ~back_to_back() { close(); }

    plugin_abi::session_plugin_ifc_v2 *client_plugin() { return v2(m_client_plugin); }
    plugin_abi::session_plugin_ifc_v2 *desk_plugin() { return v2(m_desk_plugin); }

    // Negotiates at the given levels and links the channel (once).
    bool negotiate()
    {
        const int32_t c = client_plugin()->start();
        const int32_t d = desk_plugin()->start();
        const bool ok = client_plugin()->set_remote_version(d) && desk_plugin()->set_remote_version(c);
        if (ok)
            link_sockets();
        return ok;
    }
    void activate()
    {
        client_plugin()->started();
        desk_plugin()->started();
    }
    void link_sockets()
    {
        std::lock_guard<std::mutex> l(m_link_lock);
        if (m_linked)
            return;
        m_linked = true;
        m_client_sink = mirn_abi::refc_obj<plugin_abi::socket_sink>(client_plugin()->attach_socket(&client_out));
        m_desk_sink = mirn_abi::refc_obj<plugin_abi::socket_sink>(desk_plugin()->attach_socket(&desk_out));
        client_out.set_delivery([this](const std::string &bytes) { deliver(m_to_desk, m_desk_sink, bytes); });
        desk_out.set_delivery([this](const std::string &bytes) { deliver(m_to_client, m_client_sink, bytes); });
        if (m_client_sink)
            m_client_sink->opened();
        if (m_desk_sink)
            m_desk_sink->opened();
    }
    // The sink of one side's channel, once linked.
    mirn_abi::refc_obj<plugin_abi::socket_sink> sink(bool client_side)
    {
        std::lock_guard<std::mutex> l(m_link_lock);
        return client_side ? m_client_sink : m_desk_sink;
    }
    // Everything sent so far has been delivered.
    bool drained()
    {
        return eventually([&] { return m_in_flight.load() == 0; });
    }
    // Closes channels and sessions, as the host does at the session's end.
    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        client_out.close();
        desk_out.close();
        drained();
        if (m_client_sink)
            m_client_sink->closed();
        if (m_desk_sink)
            m_desk_sink->closed();
        m_client_sink.reset();
        m_desk_sink.reset();
        if (m_client_plugin)
            client_plugin()->close();
        if (m_desk_plugin)
            desk_plugin()->close();
        m_client_plugin.reset();
        m_desk_plugin.reset();
        // A session's queued task may still hold a channel it was handed, or
        // its session and with it the program; channels and programs are
        // members, so they must outlive every such holder.
        eventually([&] {
            return client_out.refs() <= 0 && desk_out.refs() <= 0 && client.refs() <= 0 && desk.refs() <= 0;
        });
    }

    program client, desk;
    joined_transport client_out, desk_out;

private:
    static plugin_abi::session_plugin_ifc_v2 *v2(const mirn_abi::refc_obj<plugin_abi::session_plugin_ifc> &p)
    {
        return static_cast<plugin_abi::session_plugin_ifc_v2 *>(p.raw());
    }
    void deliver(mirn::queued_executor &q, const mirn_abi::refc_obj<plugin_abi::socket_sink> &sink,
                 const std::string &bytes)
    {
        if (!sink)
            return;
        ++m_in_flight;
        mirn_abi::refc_obj<plugin_abi::socket_sink> s = sink;
        q.post([this, s, bytes] {
            mirn::netbuf b = mirn::netbuf::from_string(bytes);
            s->received(b.get_ptr());
            --m_in_flight;
        });
    }

    mirn::queued_executor m_to_desk, m_to_client;
    mirn_abi::refc_obj<plugin_abi::session_plugin_ifc> m_client_plugin, m_desk_plugin;
    mirn_abi::refc_obj<plugin_abi::socket_sink> m_client_sink, m_desk_sink;
    std::mutex m_link_lock;
    bool m_linked = false;
    bool m_closed = false;
    std::atomic<int> m_in_flight{0};
};

} // namespace builtin_test
