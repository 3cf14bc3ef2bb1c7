#pragma once
// The session host around the desktop plug-in's session side, in one
// process: the host's plug-in layer and state tree (started once, under a
// fresh system root), the plug-in registered on it, and a fake session
// program and peer transport per test that record what the plug-in sends.
// Packets are compared as hex built with the small encoder below, written
// from the packet encoding itself.
#include <plugin/desktop_session.h>
#include <plugin/desktop_socket.h>
#include <plugin/plugin_entry.h>

#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/session/plugin_def.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init.h>
#include <support.h>
#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pavona_test {

using element = qeljson::element;
using string_map = std::map<std::string, std::string>;

// ------------------------------------------------ the packet encoding

inline std::string enc_uint(uint64_t v)
{
    std::string out;
    while (v) {
        out += char(v & 0xFF);
        v >>= 8;
    }
    out += char(out.size());
    return out;
}
inline std::string enc_int(int64_t v)
{
    std::string out = enc_uint(v < 0 ? uint64_t(-v) : uint64_t(v));
    if (v < 0)
        out.back() = char(out.back() | 0x80);
    return out;
}
inline std::string enc_str(const std::string &s) { return s + enc_uint(s.size()); }
inline std::string enc_bool(bool b) { return b ? "T" : "F"; }

inline std::string hex(const std::string &bytes)
{
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Removes a string from the end of a packet held in a std::string.
inline std::string take_str(std::string &p)
{
    mirn::netbuf b = mirn::netbuf::from_string(p);
    std::string s = desktop::pop_str(b);
    p = b.to_string();
    return s;
}

// ------------------------------------------------ the host

inline void quiet_bind(const void *) {}

struct host_env {
    std::string dir = mirn_test::make_process_temp_dir("pavona-session");
    mirn::init *library = nullptr;
    host_env()
    {
        std::filesystem::create_directories(dir + "/home");
        ::setenv("HOME", (dir + "/home").c_str(), 1);
        ::setenv("QEL_SYSTEM_ROOT", (dir + "/root").c_str(), 1);
        library = new mirn::init(nullptr);
        qel_light::plugin_def::startup(library, false);
        // The plug-in shares this process's library, so its binding is a
        // no-op here.
        desktop::load_plugin(plugin_abi::g_init_ifc, &quiet_bind);
    }
};

inline host_env &env()
{
    static host_env *e = new host_env;
    return *e;
}

inline plugin::state root_state()
{
    env();
    return plugin::state(plugin_abi::g_init_ifc->get_root_state());
}

// Waits up to `ms` for `cond`.
inline bool wait_for(const std::function<bool()> &cond, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The session layer's log capture: the same errlog filter for both.
using log_capture = qel_light_test::log_capture;

// ------------------------------------------------ fakes

class fake_transport final : public plugin_abi::socket_trans {
public:
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    int32_t version() override { return 1; }
    int32_t send(xapi_in<mirn::netbuf> data) override
    {
        if (!record) {
            bytes += mirn::netbuf(data).size();
            return 0;
        }
        std::lock_guard<std::mutex> l(m_lock);
        m_sent.push_back(mirn::netbuf(data).to_string());
        return fail ? 1 : 0;
    }
    void destroy() override {}
    std::vector<std::string> sent()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_sent;
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_sent.clear();
    }
    std::atomic<bool> fail{false};
    // Off: only the byte count is kept (benchmarks).
    std::atomic<bool> record{true};
    std::atomic<int64_t> bytes{0};
    std::atomic<int32_t> m_refs{0};

private:
    std::mutex m_lock;
    std::vector<std::string> m_sent;
};

class fake_program final : public plugin_abi::session_program_ifc {
public:
    explicit fake_program(bool client, const std::string &broadcast = std::string())
        : client_side(client), m_broadcast(broadcast)
    {
        // One session per process, as in the session host: its node is the
        // root, where the settings view sees the plug-in's schema.
        node = root_state();
    }
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    int32_t version() override { return 7; }
    plugin_abi::state_ifc *get_state(str_in p) override
    {
        // A new node with no reference: the caller takes its own.
        const std::string full = p.str();
        env();
        return plugin_abi::g_init_ifc->get_root_state()->child(xapi_in<std::string>::from(&full));
    }
    int32_t callback_manage(str_in name, plugin_abi::callback_ifc *handler, bool add) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (add)
            m_callbacks[name.str()] = mirn_abi::refc_obj<plugin_abi::callback_ifc>(handler);
        else
            m_callbacks.erase(name.str());
        return 0;
    }
    int32_t invoke_callback(str_in name, void *data) override
    {
        if (!record) {
            bytes += data ? mirn::netbuf(xapi_in<mirn::netbuf>{data}).size() : 0;
            return 0;
        }
        std::lock_guard<std::mutex> l(m_lock);
        m_invoked.emplace_back(name.str(), data ? mirn::netbuf(xapi_in<mirn::netbuf>{data}).to_string() : "");
        return 0;
    }
    int32_t connect_socket(const char *, int32_t) override { return 1; }
    int32_t reserved_7() override { return 0; }
    int32_t is_client() override { return client_side; }
    int32_t is_desk() override { return !client_side; }
    int32_t reserved_text(str_out) override { return 0; }
    int32_t send_raw(xapi_in<mirn::netbuf> data) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_raw.push_back(mirn::netbuf(data).to_string());
        return 0;
    }
    intptr_t frame_alloc(intptr_t a, intptr_t b, intptr_t c, intptr_t d) override
    {
        std::function<intptr_t(intptr_t, intptr_t, intptr_t, intptr_t)> f;
        {
            std::lock_guard<std::mutex> l(m_lock);
            f = frames;
        }
        return f ? f(a, b, c, d) : 0;
    }
    intptr_t file_select(intptr_t, intptr_t, intptr_t, intptr_t) override { return 0; }
    int32_t chat_append(xapi_in<string_map> line) override
    {
        string_map m;
        line.make(m);
        std::lock_guard<std::mutex> l(m_lock);
        m_chat.push_back(m);
        return 0;
    }
    int32_t set_status(int32_t streaming, int32_t control, int32_t viewing) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_status.push_back({streaming, control, viewing});
        return 0;
    }
    int32_t get_instance(str_out) override { return 1; }
    int32_t connect_file_save(str_in, str_out) override { return 1; }
    int32_t connect_file_clear() override
    {
        ++clears;
        return 1;
    }
    void socket_enable(const char *, int32_t) override {}
    void get_session_broadcast(str_out value) override { value.assign(m_broadcast); }
    void get_this(str_out) override {}
    int32_t connect_info_create(str_in directory, xapi_out<qeljson::element> record) override
    {
        std::function<int32_t(const std::string &, element &)> answer;
        {
            std::lock_guard<std::mutex> l(m_lock);
            connect_folders.push_back(directory.str());
            answer = connect_info;
        }
        element e;
        const int32_t r = answer ? answer(directory.str(), e) : 1;
        if (r == 0)
            record.set(e);
        return r;
    }
    int32_t daemon_package_file(str_out path_out) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        path_out.assign(daemon_package);
        return daemon_package_result;
    }
    void destroy() override {}

    std::vector<std::string> raw()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_raw;
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_raw.clear();
        m_chat.clear();
        m_invoked.clear();
        m_status.clear();
    }
    std::vector<string_map> chat()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_chat;
    }
    std::vector<std::pair<std::string, std::string>> invoked()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_invoked;
    }
    std::vector<std::vector<int32_t>> status()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_status;
    }
    bool has_callback(const std::string &name)
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_callbacks.count(name) != 0;
    }
    mirn_abi::refc_obj<plugin_abi::callback_ifc> callback(const std::string &name)
    {
        std::lock_guard<std::mutex> l(m_lock);
        auto it = m_callbacks.find(name);
        return it == m_callbacks.end() ? mirn_abi::refc_obj<plugin_abi::callback_ifc>() : it->second;
    }

    // The host's connect record (folder, out record; 0 success, unset: 1),
    // its daemon package and the folders asked for, under the fake's lock;
    // connect-file clears counted.
    std::function<int32_t(const std::string &, element &)> connect_info;
    std::string daemon_package = "!";
    // The host's frame allocator (unset: none, as in the session host).
    std::function<intptr_t(intptr_t, intptr_t, intptr_t, intptr_t)> frames;
    int32_t daemon_package_result = 0;
    std::vector<std::string> connect_folders;
    std::atomic<int> clears{0};
    void with_lock(const std::function<void()> &fn)
    {
        std::lock_guard<std::mutex> l(m_lock);
        fn();
    }

    const bool client_side;
    std::atomic<bool> record{true};
    std::atomic<int64_t> bytes{0};
    plugin::state node;  // the session's node (root of its subtree)
    std::atomic<int32_t> m_refs{0};

private:
    std::string m_broadcast;
    std::mutex m_lock;
    std::vector<std::string> m_raw;
    std::vector<string_map> m_chat;
    std::vector<std::pair<std::string, std::string>> m_invoked;
    std::vector<std::vector<int32_t>> m_status;
    std::map<std::string, mirn_abi::refc_obj<plugin_abi::callback_ifc>> m_callbacks;
};

// A sink standing in for a stream runner: records what reaches it; stop
// closes its transport as the encoder's end does.
class recording_sink final : public desktop::sink {
public:
    explicit recording_sink(desktop::transport_ref t) : transport(std::move(t)) {}
    void stop() override
    {
        ++stops;
        if (auto t = transport)
            t->close();
    }
    void data(const mirn::netbuf &bytes) override
    {
        std::lock_guard<std::mutex> l(lock);
        received += bytes.to_string();
    }
    void save_state(string_map &state) override
    {
        state = options;
        if (control)
            state["control"] = "true";
    }
    std::string ioctl(const std::string &name, const std::string &value) override
    {
        std::lock_guard<std::mutex> l(lock);
        ioctls.emplace_back(name, value);
        if (name == "control")
            control = value == "true";
        return std::string();
    }
    void start() override
    {
        std::lock_guard<std::mutex> l(lock);
        ioctls.emplace_back("<start>", "");
    }

    desktop::transport_ref transport;
    std::mutex lock;
    std::string received;
    std::vector<std::pair<std::string, std::string>> ioctls;
    std::atomic<int> stops{0};
    bool control = false;
};

// The streams made by start_streaming while it lives.
struct stream_capture {
    std::vector<mirn::refc_obj<recording_sink>> made;
    std::mutex lock;
    stream_capture()
    {
        desktop::set_stream_factory([this](const desktop::socket_session_ref &, const desktop::transport_ref &t) {
            mirn::refc_obj<recording_sink> s(new recording_sink(t));
            std::lock_guard<std::mutex> l(lock);
            made.push_back(s);
            return desktop::sink_ref(s.get());
        });
    }
    ~stream_capture() { desktop::set_stream_factory({}); }
    size_t count()
    {
        std::lock_guard<std::mutex> l(lock);
        return made.size();
    }
    mirn::refc_obj<recording_sink> last()
    {
        std::lock_guard<std::mutex> l(lock);
        return made.empty() ? mirn::refc_obj<recording_sink>() : made.back();
    }
};

// One session with its desktop channel attached at a peer level.
struct channel {
    fake_program program;
    fake_transport transport;
    mirn_abi::refc_obj<plugin_abi::session_plugin_ifc> session;
    mirn_abi::refc_obj<plugin_abi::socket_sink> sink;
    desktop::socket_ref socket;

    channel(int32_t level, bool client, const std::string &broadcast = std::string())
        : program(client, broadcast)
    {
        env();
        session = mirn_abi::refc_obj<plugin_abi::session_plugin_ifc>(desktop::make_session(&program));
        auto *v1 = static_cast<plugin_abi::session_plugin_ifc_v1 *>(session.get());
        v1->set_remote_version(level);
        sink = mirn_abi::refc_obj<plugin_abi::socket_sink>(v1->attach_socket(&transport));
        socket = desktop::socket_ref(static_cast<desktop::desktop_socket *>(sink.get()));
    }
    ~channel()
    {
        if (!socket->closed_flag || socket->session->host())
            sink->closed();
        socket.reset();
        sink.reset();
        static_cast<plugin_abi::session_plugin_ifc_v1 *>(session.get())->close();
        session.reset();
        // The program and transport live here: a pool task that sent last
        // lets go of its reference after the send the test saw, so they go
        // only once nobody holds them (a later channel may reuse the place).
        wait_for([&] { return transport.m_refs.load() == 0 && program.m_refs.load() == 0; }, 10000);
    }
    plugin::state desk() const { return plugin::state(program.node.get_state_ifc("desktop").raw()); }
    // A command packet from the peer: arguments in push order, the word last.
    void command(const std::string &packet) { handle(packet); }
    void handle(const std::string &packet) { desktop::handle_cmds(socket, mirn::netbuf::from_string(packet)); }
    void receive(const std::string &bytes)
    {
        mirn::netbuf b = mirn::netbuf::from_string(bytes);
        sink->received(b.get_ptr());
    }
    void forwarded(const std::string &bytes)
    {
        mirn::netbuf b = mirn::netbuf::from_string(bytes);
        sink->command(b.get_ptr());
    }
    // Everything the plug-in sent since the last clear, channel and raw.
    void clear()
    {
        transport.clear();
        program.clear();
    }
    // The commands sent on either path, in order within each path: packets
    // without their routing ("c", or "fwd_cmd " + ... + "desktop") and raw
    // text commands as "text:" + the text.
    std::vector<std::string> commands()
    {
        std::vector<std::string> out;
        for (std::string p : program.raw()) {
            if (p.rfind("fwd_cmd ", 0) == 0) {
                p = p.substr(8);
                EXPECT_EQ(take_str(p), "desktop");
                out.push_back(p);
            } else {
                out.push_back("text:" + p);
            }
        }
        for (std::string p : transport.sent()) {
            if (take_str(p) == "c")
                out.push_back(p);
        }
        return out;
    }
    // The command words of commands(), raw texts as they are.
    std::vector<std::string> command_words()
    {
        std::vector<std::string> out;
        for (std::string p : commands())
            out.push_back(p.rfind("text:", 0) == 0 ? p.substr(5) : take_str(p));
        return out;
    }
    // The last command packet with this word (its arguments left), "" when
    // none.
    std::string last_command(const std::string &word)
    {
        std::string found;
        for (std::string p : commands()) {
            if (p.rfind("text:", 0) == 0)
                continue;
            std::string q = p;
            if (take_str(q) == word)
                found = q;
        }
        return found;
    }
};

inline void set_setting(const plugin::state &node, const std::string &key, const std::string &value)
{
    element e;
    e.make_string() = value;
    node.state_settings_set(key, e, plugin_abi::settings_origin_any);
}

// A permission as the host configuration gives it (origin 1).
inline void set_permission(const plugin::state &node, const std::string &key, bool on)
{
    element e;
    e.make_string() = on ? "true" : "false";
    node.state_settings_set(key, e, plugin_abi::settings_origin(1));
}

inline void set_flag(const char *description, bool on)
{
    if (auto *f = mirn_flag_init_system()->find(description))
        f->set(false, on);
}

} // namespace pavona_test
