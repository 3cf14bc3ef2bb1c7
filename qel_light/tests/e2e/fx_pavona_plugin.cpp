// The test double of the desktop plug-in library, built as Pavona.so in a
// fixture folder of its own: it registers "desktop" (level 10), and
// "sysinfo" (level 5) only while QEL_FX_SYSINFO is set: the session host
// registers its own "sysinfo", so only a host without built-in plug-ins
// (the in-process fixture tests) takes the double's. The desktop echoes every packet of its channel,
// counts the commands it receives (and tells its channel of each, calling
// "message.remote" for "call_remote" and asking the host for the session's
// connect record in the shared sessions folder for "connect_info", as the
// real plug-in does before it hands a session to the restart helper) and
// answers "message.async" on its session's state node; each plug-in
// publishes what happened under "<name>.*" of that node. Only
// load_plugin_v4 is exported.
#include <qel_light/common/init_ifc.h>
#include <qel_light/common/plugin_state.h>
#include <qel_light/common/session_plugin_ifc.h>
#include <qel_light/common/session_program_ifc.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/json_element.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <string>

namespace {

using element = qeljson::element;

// "message.async": answers {"echo": argument} and counts the calls.
class async_handler final : public plugin::state_callback_proxy {
public:
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &, const element &argument) override
    {
        get_state().state_set("desktop.async_calls", static_cast<long long>(++calls));
        element e;
        e["echo"] = argument;
        return e;
    }
    std::atomic<long long> calls{0};
};

class fx_sink final : public plugin_abi::socket_sink {
public:
    fx_sink(std::string name, plugin_abi::socket_trans *t, plugin::state node,
            plugin_abi::session_program_ifc *program)
        : m_name(std::move(name)), m_transport(t), m_node(std::move(node)), m_program(program)
    {
    }
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    int32_t version() override { return 1; }
    void closed() override { m_node.state_set(m_name + ".closed", static_cast<long long>(++m_closed)); }
    void opened() override { m_node.state_set(m_name + ".opened", static_cast<long long>(++m_opened)); }
    void nop() override {}
    void received(void *h) override
    {
        mirn::netbuf data = xapi_in<mirn::netbuf>{h};
        ++m_received;
        if (m_name == "desktop" && m_transport)
            m_transport->send(xapi_in<mirn::netbuf>{data.get_ptr()});
    }
    void command(void *h) override
    {
        mirn::netbuf data = xapi_in<mirn::netbuf>{h};
        const std::string text = data.to_string();
        m_node.state_set(m_name + ".last_command", text);
        m_node.state_set(m_name + ".commands", static_cast<long long>(++m_commands));
        if (!m_transport)
            return;
        // A peer across processes sees the commands on the channel.
        send("cmd " + text);
        if (m_name == "desktop" && text == "call_remote")
            call_remote();
        if (m_name == "desktop" && text == "connect_info")
            connect_info();
    }

private:
    void send(const std::string &text)
    {
        mirn::netbuf out = mirn::netbuf::from_string(text);
        m_transport->send(xapi_in<mirn::netbuf>{out.get_ptr()});
    }
    // "message.remote" on the session's node, which the host forwards to
    // the peer when the peer offers it; the outcome goes on the channel.
    void call_remote()
    {
        mirn_abi::refc_obj<fx_sink> self(this);
        std::thread([self] {
            try {
                const element result = self->m_node.state_callback_sync("message.remote", {{"from", "desktop"}});
                self->send("remote_result " + result.to_javascript());
            } catch (const std::exception &e) {
                self->send(std::string("remote_failed ") + e.what());
            }
        }).detach();
    }

    // The host writes the connect file and answers the restore record;
    // "connect_info <result> <record>" goes on the channel. Off the
    // caller's thread: the host takes the session's lock for it.
    void connect_info()
    {
        mirn_abi::refc_obj<fx_sink> self(this);
        std::thread([self] {
            const std::string folder = mirn::system_path("/Library/QelRuntime/sessions");
            element record;
            const int32_t result = self->m_program->connect_info_create(xapi_in<std::string>::from(&folder),
                                                                        xapi_out<element>::from(&record));
            self->send("connect_info " + std::to_string(result) + " " + record.to_javascript());
        }).detach();
    }

    std::string m_name;
    mirn_abi::refc_obj<plugin_abi::socket_trans> m_transport;
    plugin::state m_node;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    std::atomic<int32_t> m_refs{0};
    long long m_closed = 0, m_opened = 0, m_commands = 0, m_received = 0;
};

class fx_session final : public plugin_abi::session_plugin_ifc_v2 {
public:
    fx_session(std::string name, int32_t level, plugin_abi::session_program_ifc *program)
        : m_name(std::move(name)), m_level(level), m_program(program)
    {
        const std::string own;
        m_node = plugin::state(program->get_state(xapi_in<std::string>::from(&own)));
    }
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    void close() override
    {
        if (m_async) {
            m_async->state_callback_clear();
            m_async.reset();
        }
        m_node.state_set(m_name + ".session_closed", true);
    }
    int32_t start() override
    {
        if (m_name == "desktop" && !m_async) {
            m_async = mirn_abi::refc_obj<async_handler>(new async_handler);
            m_async->state_init(m_node.raw());
            m_async->state_callback_add("message.async");
        }
        return m_level;
    }
    int32_t set_remote_version(int32_t level) override { return level >= m_level ? 1 : 0; }
    plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *t) override
    {
        return new fx_sink(m_name, t, m_node, m_program.raw());
    }
    void started() override { m_node.state_set(m_name + ".started", true); }

private:
    ~fx_session() = default;
    std::string m_name;
    int32_t m_level;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    plugin::state m_node;
    mirn_abi::refc_obj<async_handler> m_async;
    std::atomic<int32_t> m_refs{0};
};

plugin_abi::session_plugin_ifc *make_desktop(plugin_abi::session_program_ifc *p) { return new fx_session("desktop", 10, p); }
plugin_abi::session_plugin_ifc *make_sysinfo(plugin_abi::session_program_ifc *p) { return new fx_session("sysinfo", 5, p); }

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t load_plugin_v4(plugin_abi::init_ifc *host)
{
    try {
        if (host->version() != 7)
            return 1;
        // Held for the life of the process; the volatile store keeps the
        // pointer where the leak checker looks.
        static mirn::init *volatile start =
            new mirn::init(static_cast<const mirn_api_t *>(host->get_library_init()));
        (void)start;
        flag::init_item_api *flags = host->get_flag_api();
        flag::use_registry(flags);
        flag::item::init_each_once(flags);
        if (host->register_plugin("desktop", &make_desktop, nullptr) != 0)
            return 1;
        const char *sysinfo = std::getenv("QEL_FX_SYSINFO");
        return sysinfo && *sysinfo ? host->register_plugin("sysinfo", &make_sysinfo, nullptr) : 0;
    } catch (...) {
        return 1;
    }
}
