#include "session_program.h"

#include "configuration.h"
#include "notification.h"
#include "session.h"

#include <qel_light/common/plugin_counters.h>
#include <qel_light/common/qel_light_plugin_v4_impl.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/init_hooks.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>

#include <algorithm>
#include <mutex>

namespace plugin_abi {
const char **g_not_running_handlers = nullptr;
}

namespace qel_light {

flag::item flag_headless_support("2017-12-28 headless support", false);
flag::item flag_remote_call_remote_only("2018-06-29 remote calls are remote only", false);

using mirn::netbuf;
using qeljson::element;

namespace {

std::atomic<int32_t> g_program_seq{0};
std::atomic<int32_t> g_display_seq{0};

std::mutex g_instance_mutex;
std::function<std::string()> g_instance_source;

std::string failure_text(std::exception_ptr p)
{
    try {
        std::rethrow_exception(p);
    } catch (const mirn::exception &e) {
        return e.what();
    } catch (...) {
    }
    return "NA";
}

} // namespace

// ------------------------------------------------------------ socket_trans

socket_trans_impl::socket_trans_impl(int32_t channel, mirn::object<mirn::rptSafeChannel> peer)
    : m_channel(channel), m_peer(std::move(peer))
{
    g_socket_trans_ifc_count.fetch_add(1);
}

socket_trans_impl::~socket_trans_impl()
{
    m_peer.reset();
    g_socket_trans_ifc_count.fetch_sub(1);
}

int32_t socket_trans_impl::Release()
{
    const int32_t left = m_count.fetch_sub(1) - 1;
    if (left == 0)
        destroy();
    return left;
}

int32_t socket_trans_impl::send(xapi_in<netbuf> data)
{
    if (m_closed.load() || !m_peer)
        return 1;
    try {
        m_peer->send(m_channel, netbuf(data));
        return 0;
    } catch (...) {
        return 1;
    }
}

// ------------------------------------------------------------ program

void session_program_ifc_imp::set_instance_source(std::function<std::string()> source)
{
    std::lock_guard<std::mutex> l(g_instance_mutex);
    g_instance_source = std::move(source);
}

session_program_ifc_imp::session_program_ifc_imp(session *owner, const std::string &session_name)
    : m_tag(mirn::fmt_dbg_obj::tag(std::string(), "QELI", g_program_seq.fetch_add(1))),
      m_display_name("session " + std::to_string(g_display_seq.fetch_add(1))), m_session(owner),
      m_session_name(session_name)
{
    g_session_program_ifc_count.fetch_add(1);
    log("creating");
    if (plugin_abi::state_ifc *root = plugin::get_root_state()) {
        plugin::state r(root);
        m_state = plugin::state(r.get_state_ifc(session_name).raw());
    }
    if (plugin_abi::g_not_running_handlers)
        for (const char **n = plugin_abi::g_not_running_handlers; *n; ++n)
            m_not_running.emplace(*n, mirn::fut<bool>());
    std::map<std::string, std::string> names;
    if (m_session) {
        try {
            m_session->cb_callback_names(names);
        } catch (...) {
        }
    }
    for (const auto &[name, target] : names)
        remote_call_handlers[name] = remote_call_handler{target, !target.empty()};
}

session_program_ifc_imp::~session_program_ifc_imp()
{
    g_session_program_ifc_count.fetch_sub(1);
}

int32_t session_program_ifc_imp::Release()
{
    const int32_t left = m_count.fetch_sub(1) - 1;
    if (left == 0)
        destroy();
    return left;
}

void session_program_ifc_imp::log(const std::string &text) const
{
    mirn::errlog("qellight", true, &m_tag).log(0, text);
}

bool session_program_ifc_imp::closed()
{
    mirn::rec_lock l(m_lock);
    return m_closed;
}

plugin_abi::state_ifc *session_program_ifc_imp::get_state(str_in path)
{
    try {
        if (!m_state)
            return nullptr;
        const std::string p = path.str();
        if (p.empty())
            return m_state.raw();
        return m_state.raw()->child(path);
    } catch (...) {
        return nullptr;
    }
}

int32_t session_program_ifc_imp::callback_manage(str_in name, plugin_abi::callback_ifc *handler, bool add)
{
    try {
        const std::string n = name.str();
        log(mirn::format("callback_manage %2% %1%", n, (add ? "register" : "unregister")));
        if (!handler)
            return 1;
        mirn::rec_lock l(m_lock);
        auto &list = m_callbacks[n];
        auto it = std::find_if(list.begin(), list.end(), [&](const callback_ref &c) { return c.raw() == handler; });
        if (add) {
            if (it != list.end())
                return 1;
            list.emplace_back(handler);
            return 0;
        }
        if (it == list.end()) {
            if (list.empty())
                m_callbacks.erase(n);
            return 1;
        }
        list.erase(it);
        if (list.empty())
            m_callbacks.erase(n);
        return 0;
    } catch (...) {
        return 1;
    }
}

int32_t session_program_ifc_imp::invoke_callback(str_in name, void *data)
{
    const std::string n = name.str();
    std::vector<callback_ref> handlers;
    {
        mirn::rec_lock l(m_lock);
        auto it = m_callbacks.find(n);
        if (it != m_callbacks.end())
            handlers = it->second;
    }
    for (const callback_ref &h : handlers) {
        try {
            callback_ref hold = h;
            hold->call(xapi_in<std::string>::from(&n), data);
        } catch (...) {
            log(mirn::format("bug in common: %2% line: %1%", __LINE__, failure_text(std::current_exception())));
            throw;
        }
    }
    return 0;
}

void session_program_ifc_imp::invoke(const std::string &name, const netbuf &data)
{
    netbuf copy(data);
    invoke_callback(xapi_in<std::string>::from(&name), copy.get_ptr());
}

void session_program_ifc_imp::record_transport(const mirn_abi::refc_obj<socket_trans_impl> &t)
{
    mirn::rec_lock l(m_lock);
    // Transports of plug-ins that let theirs go need no closing any more.
    std::erase_if(m_transports, [](const mirn_abi::refc_obj<socket_trans_impl> &held) {
        return held->references() == 1;
    });
    m_transports.push_back(t);
    if (m_closed)
        t->close();
}

void session_program_ifc_imp::plugin_status(const std::string &name, const std::string &status)
{
    try {
        if (m_state)
            m_state.state_set("plugins." + name + ".status", status);
    } catch (...) {
    }
}

int32_t session_program_ifc_imp::connect_socket(const char *name_c, int32_t channel)
{
    const std::string name = name_c ? name_c : "";
    sink_ref sink;
    try {
        mirn::object<mirn::rptSafeChannel> peer = m_session ? m_session->channel() : mirn::object<mirn::rptSafeChannel>();
        if (!peer)
            throw mirn::exception::function("connect_socket");
        mirn_abi::refc_obj<socket_trans_impl> transport(new socket_trans_impl(channel, peer));
        log(mirn::format("socket connect %1%, chan %2%", name, channel));
        plugin_ref plugin;
        {
            mirn::rec_lock l(m_lock);
            auto it = pin_table.find(name);
            if (it == pin_table.end() || !it->second.plugin) {
                log(" no plugin");
                throw mirn::exception::function("connect_socket");
            }
            if (it->second.sink) {
                log(" already connected");
                throw mirn::exception::function("connect_socket");
            }
            plugin = it->second.plugin;
        }
        try {
            sink = sink_ref(session_plugin_ref(plugin.raw()).attach_socket(transport.raw()));
        } catch (...) {
            log(mirn::format("bug in common: %2% line: %1%", __LINE__, failure_text(std::current_exception())));
            throw;
        }
        {
            mirn::rec_lock l(m_lock);
            auto it = pin_table.find(name);
            if (it == pin_table.end())
                throw mirn::exception::function("connect_socket");
            if (it->second.sink) {
                log(mirn::format("... already connected to %1%", it->second.channel));
                throw mirn::exception::function("connect_socket");
            }
            it->second.channel = channel;
            bound_sinks[channel] = sink;
            it->second.sink = sink;
        }
        record_transport(transport);
        plugin_status(name, "connected");
        return 0;
    } catch (...) {
        log("error: " + failure_text(std::current_exception()));
        log(mirn::format("cannot connect %1%, chan %2%", name, channel));
        if (sink) {
            try {
                socket_sink_ref(sink.raw()).closed();
            } catch (...) {
            }
        }
        return 1;
    }
}

int32_t session_program_ifc_imp::is_client()
{
    return m_session && m_session->side() == 2 ? 1 : 0;
}

int32_t session_program_ifc_imp::is_desk()
{
    return m_session && m_session->side() == 1 ? 1 : 0;
}

int32_t session_program_ifc_imp::reserved_text(str_out text)
{
    text.fn->clear_(text.context);
    return 0;
}

int32_t session_program_ifc_imp::send_raw(xapi_in<netbuf> data)
{
    try {
        if (closed() || !m_session)
            return 1;
        mirn::object<mirn::rptSafeChannel> peer = m_session->channel();
        if (!peer)
            return 1;
        peer->send(-1, netbuf(data));
        return 0;
    } catch (...) {
        return 1;
    }
}

intptr_t session_program_ifc_imp::frame_alloc(intptr_t a, intptr_t b, intptr_t c, intptr_t d)
{
    return g_plugin_abi_impl_frame_alloc ? g_plugin_abi_impl_frame_alloc(a, b, c, d) : 0;
}

intptr_t session_program_ifc_imp::file_select(intptr_t a, intptr_t b, intptr_t c, intptr_t d)
{
    using hook = intptr_t (*)(intptr_t, intptr_t, intptr_t, intptr_t);
    return g_plugin_abi_impl_file_select ? reinterpret_cast<hook>(g_plugin_abi_impl_file_select)(a, b, c, d) : 0;
}

int32_t session_program_ifc_imp::chat_append(xapi_in<string_map> line)
{
    string_map copy;
    line.make(copy);
    netbuf b;
    mirn_packet<string_map>::push(b, copy);
    invoke("chat.append", b);
    return 0;
}

int32_t session_program_ifc_imp::set_status(int32_t streaming, int32_t control, int32_t viewing)
{
    try {
        if (!m_session || !m_session->is_connected())
            return 0;
        notification_ref n = m_session->notification();
        if (!n)
            return 0;
        const uint64_t word = 2 + (streaming ? 4 : 0) + (viewing ? 8 : 0) + (uint64_t(uint8_t(control)) << 6);
        n->notify(word, 0);
        if (n->has_slot()) {
            string_map m{{"status", "connected"}};
            if (streaming) {
                m["streaming"] = "true";
                if (control)
                    m["control"] = "true";
            }
            if (viewing)
                m["viewing"] = "true";
            n->write_status(m);
        }
    } catch (...) {
    }
    return 0;
}

int32_t session_program_ifc_imp::get_instance(str_out directory)
{
    std::function<std::string()> source;
    {
        std::lock_guard<std::mutex> l(g_instance_mutex);
        source = g_instance_source;
    }
    try {
        directory.assign(source ? source() : std::string());
        return 0;
    } catch (...) {
        return 1;
    }
}

int32_t session_program_ifc_imp::connect_file_save(str_in directory, str_out path)
{
    try {
        std::string out;
        if (!m_session || !m_session->connect_file_save(directory.str(), out))
            return 1;
        path.assign(out);
        return 0;
    } catch (...) {
        return 1;
    }
}

int32_t session_program_ifc_imp::connect_file_clear()
{
    try {
        if (!m_session)
            return 1;
        m_session->connect_file_clear(true);
        return 0;
    } catch (...) {
        return 1;
    }
}

void session_program_ifc_imp::socket_enable(const char *name, int32_t enable)
{
    log(mirn::format("socket_enable %1%: %2%", (name ? name : ""), enable));
    // This host is always the client side; only the negotiation changes
    // the table here.
    log("possible bug: calling socket_enable from client");
}

void session_program_ifc_imp::get_session_broadcast(str_out value)
{
    if (!m_session)
        throw mirn::exception::function("get_session_broadcast");
    value.assign(m_session->configuration()->get("session_broadcast"));
}

void session_program_ifc_imp::get_this(str_out value)
{
    if (!m_session)
        throw mirn::exception::function("get_this");
    value.assign(m_session->configuration()->get("this"));
}

int32_t session_program_ifc_imp::connect_info_create(str_in directory, xapi_out<element> record)
{
    try {
        element e;
        if (!m_session || !m_session->connect_info_create(directory.str(), e))
            return 1;
        record.set(e);
        return 0;
    } catch (...) {
        return 1;
    }
}

int32_t session_program_ifc_imp::daemon_package_file(str_out path)
{
    try {
        if (!m_session)
            return 1;
        path.assign(m_session->kvsc_daemon_package_file());
        return 0;
    } catch (...) {
        return 1;
    }
}

// ------------------------------------------------------------ handler proxy

void session_program_ifc_imp::answer_no_handler(mirn::xapi_fut<element> *result)
{
    if (result)
        result->set_exception("no handler");
}

int32_t session_program_ifc_imp::state_callback_f(xapi_in<std::string> name_in, xapi_in<element> argument,
                                                  mirn::xapi_fut<element> *result)
{
    const mirn::errlog proxy_log("handler proxy", true, &m_tag);
    try {
        {
            mirn::rec_lock l(m_lock);
            if (m_closed) {
                answer_no_handler(result);
                return 0;
            }
        }
        const std::string name = name_in.str();
        proxy_log.log(0, mirn::format("delaying: %1%", name));
        const std::vector<std::string> parts = split_string(name, ".");
        if (parts.empty()) {
            answer_no_handler(result);
            return 0;
        }
        const std::string plugin_name = parts.front();
        mirn::fut<bool> ready;
        bool old_value = false;
        {
            mirn::rec_lock l(m_lock);
            auto nr = m_not_running.find(plugin_name);
            if (nr == m_not_running.end()) {
                proxy_log.log(0, "not registered for proxy");
                mirn::drop_dead();
                return 0;
            }
            ready = nr->second;
            auto run = app_run.find(plugin_name);
            if (run == app_run.end()) {
                if (ready.pending()) {
                    try {
                        ready.set_exception(mirn::exception("plugin not allowed"));
                    } catch (...) {
                    }
                }
                answer_no_handler(result);
                return 0;
            }
            old_value = run->second;
            run->second = true;
        }
        if (!old_value && schedule_loader)
            schedule_loader();
        element arg;
        argument.make(arg);
        const plugin::state node = m_state;
        mirn::fut<mirn::fut<element>> call = mirn::pcall_(
            mirn::scheduler_pool(),
            [node, name, arg](bool) { return node.state_callback_invoke(name, arg, false); }, ready);
        mirn::px(mirn::executor::immediate(), *result, mirn::punwrap(mirn::executor::immediate(), call));
        if (!old_value) {
            if (m_session) {
                auto timer = std::make_shared<int64_t>(0);
                m_session->clock_seam().run_after(timer.get(), 60000, mirn::executor::immediate(), [ready, timer] {
                    if (ready.pending()) {
                        try {
                            ready.set_exception(mirn::exception("timeout in loading"));
                        } catch (...) {
                        }
                    }
                });
            }
            mirn_abi::refc_obj<plugin_abi::state_callback_ifc> self(this);
            const std::string prefix = plugin_name + ".";
            mirn::pcall_(
                mirn::executor::immediate(),
                [node, self, prefix](bool) {
                    std::string p = prefix;
                    node.raw()->callback_manage(xapi_in<std::string>::from(&p), self.raw(), false, true);
                },
                ready);
        }
        return 0;
    } catch (...) {
        answer_no_handler(result);
        return 0;
    }
}

void session_program_ifc_imp::register_handler_proxy(bool add)
{
    std::vector<std::string> names;
    {
        mirn::rec_lock l(m_lock);
        for (const auto &entry : m_not_running)
            names.push_back(entry.first + ".");
    }
    if (!m_state)
        return;
    for (const std::string &n : names)
        m_state.raw()->callback_manage(xapi_in<std::string>::from(&n), this, add, true);
}

void session_program_ifc_imp::plugin_ready(const std::string &name)
{
    mirn::fut<bool> ready;
    {
        mirn::rec_lock l(m_lock);
        auto it = m_not_running.find(name);
        if (it == m_not_running.end())
            return;
        ready = it->second;
    }
    if (ready.pending()) {
        try {
            ready.set(true);
        } catch (...) {
        }
    }
}

void session_program_ifc_imp::shutdown()
{
    log("clearing ...");
    try {
        register_handler_proxy(false);
    } catch (...) {
    }
    std::vector<mirn_abi::refc_obj<socket_trans_impl>> transports;
    std::map<std::string, pin_entry> pins;
    std::map<int32_t, sink_ref> sinks;
    std::map<std::string, std::vector<callback_ref>> callbacks;
    std::map<int32_t, mirn::refc_obj<plugin_def>> defs;
    mirn_abi::refc_obj<plugin_abi::state_callback_ifc> hook;
    std::vector<mirn::fut<bool>> waiting;
    {
        mirn::rec_lock l(m_lock);
        sinks.swap(bound_sinks);
        pins.swap(pin_table);
        defs.swap(available);
        callbacks.swap(m_callbacks);
        transports.swap(m_transports);
        hook = std::move(remote_call_hook);
        m_closed = true;
        for (auto &entry : m_not_running)
            waiting.push_back(entry.second);
    }
    for (auto &t : transports)
        t->close();
    {
        // Every holder of the lock has finished with the tables.
        mirn::rec_lock l(m_lock);
    }
    if (hook) {
        try {
            if (auto *proxy = dynamic_cast<plugin::state_callback_proxy *>(hook.raw()))
                proxy->state_callback_clear();
        } catch (...) {
        }
        hook.reset();
    }
    try {
        pending_calls.clean("clearing");
    } catch (...) {
    }
    auto fail_waiting = [&] {
        for (auto &f : waiting)
            if (f.pending()) {
                try {
                    f.set_exception(mirn::exception("closing"));
                } catch (...) {
                }
            }
    };
    try {
        for (auto &[channel, sink] : sinks) {
            log(mirn::format("  chan %1%", channel));
            if (sink)
                socket_sink_ref(sink.raw()).closed();
        }
        for (auto &[name, entry] : pins) {
            if (!entry.plugin)
                continue;
            log(mirn::format("  clear session %1%", name));
            session_plugin_ref(entry.plugin.raw()).close();
        }
    } catch (...) {
        log(mirn::format("bug in common: %2% line: %1%", __LINE__, failure_text(std::current_exception())));
        fail_waiting();
        throw;
    }
    fail_waiting();
}

} // namespace qel_light
