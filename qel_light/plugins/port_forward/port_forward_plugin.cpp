// The "port_forward" plug-in's session and socket objects, its option
// callbacks (per session and on the root node) and its registration.
#include "pf_common.h"
#include "pf_rules.h"

#include <qel_light/plugins/builtin_plugins.h>
#include <qel_light/plugins/common/builtin_frame.h>

#include <qel_light/common/init_ifc.h>
#include <qel_light/common/plugin_state.h>
#include <qel_light/common/session_plugin_ifc.h>

#include <mirn-rpt/core/exception.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace plugin_port_forward {

namespace {

using element = qeljson::element;
using mirn::netbuf;

std::atomic<long long> g_commands{0};

settings_reader reader_of(const plugin::state &s)
{
    return [s](const std::string &key) -> std::string {
        try {
            element v = s.state_settings_get(key);
            if (v.is_null() && plugin_abi::g_init_ifc)
                v = plugin::state(plugin_abi::g_init_ifc->get_root_state()).state_settings_get(key);
            if (const std::string *t = v.string_value())
                return *t;
        } catch (...) {
        }
        if (key == "port_forward.ssh_schema" && flag_default_ssh_schema.enabled())
            return k_default_ssh_schema;
        if (key == "port_forward.rdp_schema")
            return "rdp://localhost:{PORT}";
        return std::string();
    };
}

long long number_or(const element &e, const std::string &key, long long fallback)
{
    const element *v = e.c_get(key);
    return v && v->number_value() ? *v->number_value() : fallback;
}

element one()
{
    element e;
    e.make_number() = 1;
    return e;
}

// "list" and "schema" on the root node, for any session or none.
class options_state_callback_root final : public plugin::state_callback_handler {
public:
    element handle_callback(const std::string &name, const element &value) override
    {
        plugin::state root(plugin_abi::g_init_ifc ? plugin_abi::g_init_ifc->get_root_state() : nullptr);
        if (name == "schema")
            return schema(reader_of(root), value);
        if (name == "list") {
            const element *co = value.c_get("co_id");
            const std::string id = co && co->string_value() ? *co->string_value() : std::string();
            return list(id, reader_of(root), number_or(value, "ssh", 1) == 1, number_or(value, "rdp", 1) == 1);
        }
        throw mirn::exception("handle_callback");
    }
};

class port_forward_socket final : public plugin_abi::socket_sink, public mirn::refc_obj_class {
public:
    port_forward_socket(plugin_abi::session_program_ifc *program, plugin_abi::socket_trans *channel)
        : m_state(std::make_unique<pf_socket_state>(program, channel))
    {
    }
    int32_t AddRef() override { return add_reference(); }
    int32_t Release() override
    {
        const int32_t left = drop_reference();
        if (left == 0)
            delete this;
        return left;
    }
    int32_t version() override { return 1; }
    void closed() override
    {
        if (m_closed.exchange(true))
            return;
        m_state->closed();
    }
    void opened() override
    {
        if (!m_closed)
            m_state->linked();
    }
    void nop() override {}
    void received(void *handle) override
    {
        if (m_closed)
            return;
        netbuf packet(xapi_in<netbuf>{handle});
        m_state->received(packet);
    }
    void command(void *) override {}

private:
    std::unique_ptr<pf_socket_state> m_state;
    std::atomic<bool> m_closed{false};
    builtin::counted<&g_socket_count> m_count;
};

class port_forward_session;

class options_state_callback final : public plugin::state_callback_handler {
public:
    explicit options_state_callback(port_forward_session *s) : m_session(s) {}
    element handle_callback(const std::string &name, const element &value) override;
    void drop()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_session = nullptr;
    }

private:
    std::mutex m_lock;
    port_forward_session *m_session;
};

class port_forward_session final : public plugin_abi::session_plugin_ifc_v2, public mirn::refc_obj_class {
public:
    explicit port_forward_session(plugin_abi::session_program_ifc *program) : m_program(program)
    {
        const std::string empty, node = "port_forward";
        m_root = plugin::state(program->get_state(xapi_in<std::string>::from(&empty)));
        m_node = plugin::state(program->get_state(xapi_in<std::string>::from(&node)));
        m_options = mirn_abi::refc_obj<options_state_callback>(new options_state_callback(this));
        m_options->state_init(m_node.raw());
        for (const char *name : {"start", "stop", "list", "schema"})
            m_options->state_callback_add(name);
    }
    int32_t AddRef() override { return add_reference(); }
    int32_t Release() override
    {
        const int32_t left = drop_reference();
        if (left == 0)
            delete this;
        return left;
    }
    int32_t version() override { return 2; }
    void close() override
    {
        mirn_abi::refc_obj<options_state_callback> options;
        {
            std::lock_guard<std::mutex> l(m_lock);
            options = std::move(m_options);
            m_program = mirn_abi::refc_obj<plugin_abi::session_program_ifc>();
        }
        if (options) {
            options->state_callback_clear();
            options->drop();
        }
    }
    int32_t start() override { return 2; }
    int32_t set_remote_version(int32_t level) override { return level == 2; }
    plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *t) override
    {
        mirn_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
        if (!p)
            return nullptr;
        return new port_forward_socket(p.raw(), t);
    }
    void started() override {}

    element option(const std::string &name, const element &value)
    {
        mirn_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
        if (!p)
            return element();
        p->socket_enable("port_forward", 1);
        const long long n = ++g_commands;
        if (name == "start") {
            element rule = value;
            rule["show_error"].make_string() = "message.async";
            m_node.state_set("start.cmd_" + std::to_string(n), rule);
            return one();
        }
        if (name == "stop") {
            m_node.state_set("stop.cmd_" + std::to_string(n), value);
            return one();
        }
        if (name == "list") {
            const std::string id = computer_id([this](const std::string &key) {
                std::string v;
                m_root.state_get(key, v);
                return v;
            });
            return list(id, reader_of(m_root), number_or(value, "ssh", 1) == 1, number_or(value, "rdp", 1) == 1);
        }
        if (name == "schema")
            return schema(reader_of(m_root), value);
        throw mirn::exception("handle_callback");
    }

private:
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> program()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_program;
    }

    std::mutex m_lock;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    plugin::state m_root, m_node;
    mirn_abi::refc_obj<options_state_callback> m_options;
    builtin::counted<&g_session_count> m_count;
};

element options_state_callback::handle_callback(const std::string &name, const element &value)
{
    mirn::refc_obj<port_forward_session> s;
    {
        std::lock_guard<std::mutex> l(m_lock);
        s = mirn::refc_obj<port_forward_session>(m_session);
    }
    if (!s)
        return element();
    return s->option(name, value);
}

plugin_abi::session_plugin_ifc *make_session(plugin_abi::session_program_ifc *program)
{
    try {
        return program ? new port_forward_session(program) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

} // namespace

plugin_abi::session_plugin_ifc *make_port_forward_session(plugin_abi::session_program_ifc *program)
{
    return make_session(program);
}

} // namespace plugin_port_forward

void register_port_forward_plugin()
{
    using namespace plugin_port_forward;
    builtin::publish_counters({{"port_forward_socket_count", &g_socket_count},
                               {"port_forward_session_count", &g_session_count},
                               {"port_forward_commands_count", &g_commands_count},
                               {"port_forward_common_counter", &g_common_count},
                               {"port_forward_weak_counter", &g_weak_count},
                               {"port_forward_connection_counter", &g_connection_count},
                               {"port_forward_connector_counter", &g_connector_count}});
    if (builtin::register_with_host("port_forward", &make_session, &plugin_port_forward::info_packet) != 0)
        return;
    try {
        if (plugin_abi::g_init_ifc) {
            // Answers for the whole process: kept, never released.
            static options_state_callback_root *root = [] {
                auto *r = new options_state_callback_root();
                r->AddRef();
                return r;
            }();
            root->state_init(plugin::state(plugin_abi::g_init_ifc->get_root_state()).get_state_ifc("port_forward").raw());
            root->state_callback_add("list");
            root->state_callback_add("schema");
        }
    } catch (...) {
    }
    if (flag_default_ssh_schema.enabled())
        builtin::set_default("port_forward.ssh_schema", k_default_ssh_schema);
}
