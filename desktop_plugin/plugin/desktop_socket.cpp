#include "desktop_socket.h"

#include "options_callback.h"
#include "restart_resume.h"
#include "stream_runner.h"
#include "view_runner.h"

#include <kvsc/view_quality.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/strings.h>

#include <cstdlib>

namespace desktop {

namespace {

const mirn::fmt_dbg g_log("desktop");
const mirn::fmt_dbg g_fwd_log("fwd_cmd");
std::atomic<int32_t> g_transport_number{0};
stream_factory g_stream_factory, g_view_factory;

} // namespace

socket_hooks &hooks()
{
    static socket_hooks h{&enable_restart_resume, &disable_restart_resume, &admin_mode};
    return h;
}

void set_stream_factory(stream_factory factory) { g_stream_factory = std::move(factory); }

sink_ref make_stream(const socket_session_ref &session, const transport_ref &transport)
{
    if (g_stream_factory)
        return g_stream_factory(session, transport);
    return stream_runner::create(session, transport);
}

void set_view_factory(stream_factory factory) { g_view_factory = std::move(factory); }

sink_ref make_view(const socket_session_ref &session, const transport_ref &transport)
{
    if (g_view_factory)
        return g_view_factory(session, transport);
    return view_runner::create(session, transport);
}

// ------------------------------------------------------------ transports

mirn::netbuf recording_header(bool desk_side)
{
    mirn::netbuf h;
    push_str(h, std::to_string(g_transport_number.fetch_add(1) + 1));
    push_str(h, "vnc");
    push_str(h, desk_side ? "desk" : "client");
    return h;
}

void post_recording(plugin_abi::session_program_ifc *host, const mirn::netbuf &bytes, const mirn::netbuf &header)
{
    if (!host)
        return;
    mirn::netbuf chunk(bytes);
    chunk.append(header);
    const std::string name = "rec.data";
    host->invoke_callback(xapi_in<std::string>::from(&name), chunk.get_ptr());
}

kvsc_transport::kvsc_transport(const socket_ref &socket, uint32_t stream_id)
    : m_socket(socket), m_peer(socket->session->transport()), m_session(socket->session), m_id(stream_id)
{
}

void kvsc_transport::send(const mirn::netbuf &bytes)
{
    mirn::netbuf out(bytes);
    socket_session_ref s;
    mirn_abi::refc_obj<plugin_abi::socket_trans> peer;
    {
        std::lock_guard<std::mutex> l(m_lock);
        s = m_session;
        peer = m_peer;
    }
    if (!s)
        throw mirn::exception::function("send");
    if (s->rfb_channel) {
        push_i32(out, int32_t(m_id));
        push_str(out, "r");
    } else if (s->basic_channel) {
        push_str(out, "rfb");
    }
    if (!peer || peer->send(xapi_in<mirn::netbuf>::from(&out)) != 0)
        throw mirn::exception::function("send");
}

void kvsc_transport::close()
{
    if (m_closed.exchange(true))
        return;
    socket_ref socket;
    mirn_abi::refc_obj<plugin_abi::socket_trans> peer;
    {
        std::lock_guard<std::mutex> l(m_lock);
        socket = std::move(m_socket);
        peer = std::move(m_peer);
    }
    if (!socket)
        return;
    socket->take_sink(m_id, true);
    socket->desk_connection_closed(m_id);
}

kvsc_transport_rec_fwd::kvsc_transport_rec_fwd(const socket_ref &socket, uint32_t stream_id)
    : kvsc_transport(socket, stream_id), m_host(socket->session->host())
{
    m_header = recording_header(m_host && m_host->is_desk());
}

void kvsc_transport_rec_fwd::send(const mirn::netbuf &bytes)
{
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> host;
    {
        std::lock_guard<std::mutex> l(m_lock);
        host = m_host;
    }
    post_recording(host.raw(), bytes, m_header);
    kvsc_transport::send(bytes);
}

void kvsc_transport_rec_fwd::close()
{
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> host;
    {
        std::lock_guard<std::mutex> l(m_lock);
        host = std::move(m_host);
    }
    kvsc_transport::close();
}

kvsc_transport_rec_rev::kvsc_transport_rec_rev(const socket_ref &socket, uint32_t stream_id)
    : kvsc_transport(socket, stream_id), m_host(socket->session->host())
{
    m_header = recording_header(m_host && m_host->is_desk());
}

void kvsc_transport_rec_rev::record(const mirn::netbuf &bytes)
{
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> host;
    {
        std::lock_guard<std::mutex> l(m_lock);
        host = m_host;
    }
    post_recording(host.raw(), bytes, m_header);
}

void kvsc_transport_rec_rev::close()
{
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> host;
    {
        std::lock_guard<std::mutex> l(m_lock);
        host = std::move(m_host);
    }
    kvsc_transport::close();
}

kvsc_sink_rec::kvsc_sink_rec(const sink_ref &view, plugin_abi::session_program_ifc *host, const mirn::netbuf &header,
                             bool deprecated)
    : m_view(view), m_host(host), m_header(header), m_deprecated(deprecated)
{
}

sink_ref kvsc_sink_rec::wrapped()
{
    std::lock_guard<std::mutex> l(m_lock);
    return m_view;
}

void kvsc_sink_rec::stop()
{
    sink_ref view;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> host;
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_deprecated) {
            host = std::move(m_host);
            view = std::move(m_view);
        } else {
            view = m_view;
        }
    }
    if (view)
        view->stop();
}

void kvsc_sink_rec::data(const mirn::netbuf &bytes)
{
    sink_ref view;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> host;
    {
        std::lock_guard<std::mutex> l(m_lock);
        view = m_view;
        host = m_host;
    }
    post_recording(host.raw(), bytes, m_header);
    if (view)
        view->data(bytes);
}

std::string kvsc_sink_rec::ioctl(const std::string &name, const std::string &value)
{
    sink_ref view = wrapped();
    if (!view)
        throw mirn::exception::function("get");
    return view->ioctl(name, value);
}

void kvsc_sink_rec::start()
{
    if (sink_ref view = wrapped())
        view->start();
}

// ------------------------------------------------------------ the socket

class desktop_socket::options_state_callback final : public plugin::state_callback_proxy {
public:
    explicit options_state_callback(const socket_ref &socket) : m_socket(socket) {}
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    qeljson::element handle_callback(const std::string &name, const qeljson::element &value) override
    {
        socket_ref s = m_socket;
        handle_options_callback(s, name, value);
        return qeljson::element();
    }
    void drop() { m_socket.reset(); }

private:
    socket_ref m_socket;
    instance_count<&g_socket_options_count> m_count;
};

desktop_socket::desktop_socket(const socket_session_ref &s, bool client)
    : session(s), client_side(client), executor(mirn::scheduler_pool())
{
    if (!session->broadcast.empty())
        broadcast_path = session->broadcast + ".desktop.stream";
}

desktop_socket::~desktop_socket() = default;

int32_t desktop_socket::Release()
{
    const int32_t left = drop_reference();
    if (left == 0)
        delete this;
    return left;
}

void desktop_socket::attach()
{
    socket_session &s = *session;
    qeljson::element presets;
    auto &items = presets.make_array();
    for (const auto &p : kvsc::view_quality_presets_list()) {
        qeljson::element e;
        for (const auto &[k, v] : p)
            e[k].make_string() = v;
        items.push_back(e);
    }
    s.state_set("local.view_quality", presets);
    s.state_set("whiteboard_timeout", 10);
    auto host = s.host();
    // The remote level is what set the channel flags.
    if (s.cmd_channel)
        g_log.fmt_verbose("will receive ready state");

    m_options = mirn::refc_obj<options_state_callback>(new options_state_callback(socket_ref(this)));
    m_options->state_init(s.raw());
    for (const char *name : {"request", "stream", "admin_enable", "restart_enable", "restart_stop", "req_reboot",
                             "req_black_screen", "set_whiteboard_timeout"})
        m_options->state_callback_add(name);

    const std::string rec = "rec.init";
    if (host)
        host->callback_manage(xapi_in<std::string>::from(&rec), this, true);
    if (!broadcast_path.empty() && g_host)
        g_host->callback_manage(xapi_in<std::string>::from(&broadcast_path), this, true);

    g_log.fmt_verbose("send_init_data");
    s.send_text_command("module_whiteboard");
    s.send_text_command("module_whiteboard_new");
    s.send_text_command("module_whiteboard_new_2");
    s.send_flag_command("handles", "rfb_virtual", true);
    s.send_flag_command("handles", "req_control_f12", true);
    s.send_flag_command("handles", "unicode_keyboard", true);
    {
        mirn::netbuf p;
        push_bool(p, false);
        push_bool(p, true);
        push_bool(p, true);
        push_str(p, "admin_mode");
        push_str(p, "handles");
        s.send_command(p);
    }
    for (const char *name :
         {"elevated", "is_elevated", "can_handle_restart", "req_show_control", "req_show_hi_color", "clipboard"})
        s.send_flag_command("handles", name, true);

    std::map<int32_t, std::string> drivers;
    qeljson::element schema;
    s.root.state_get("settings.schema.desktop.desktop_driver", schema);
    if (const qeljson::element *values = schema.c_get("values"); values && values->array_value()) {
        for (const qeljson::element &item : *values->array_value()) {
            const qeljson::element *id = item.c_get("id"), *text = item.c_get("text");
            long long n = 0;
            bool have_id = false;
            if (id && id->number_value()) {
                n = *id->number_value();
                have_id = true;
            } else if (id && id->string_value() && !id->string_value()->empty()) {
                char *end = nullptr;
                n = std::strtoll(id->string_value()->c_str(), &end, 10);
                have_id = end && *end == 0;
            }
            const std::string *t = text ? text->string_value() : nullptr;
            if (!have_id || !t || t->empty() || n < INT32_MIN || n > INT32_MAX) {
                g_log.fmt_verbose("invalid driver scheme: %1%", item.to_javascript());
                continue;
            }
            if (n == 5 || (n == 0 && flag_empty_desktop_drivers.enabled()))
                continue;
            drivers[int32_t(n)] = *t;
        }
    }
    {
        mirn::netbuf p;
        for (const auto &[id, text] : drivers) {
            push_i32(p, id);
            push_str(p, text);
        }
        push_u32(p, uint32_t(drivers.size()));
        push_bool(p, true);
        push_str(p, "desktop_driver");
        push_str(p, "handles");
        s.send_command(p);
    }
    s.remote_stream_pause(-1);
    {
        mirn::netbuf p;
        push_str(p, "ready");
        s.send_command(p);
    }
    s.ready = true;
}

void desktop_socket::clear_options()
{
    mirn::refc_obj<options_state_callback> o;
    {
        mirn::rec_lock l(session->mutex);
        o = std::move(m_options);
    }
    if (o) {
        o->state_callback_clear();
        o->drop();
    }
}

void desktop_socket::closed()
{
    socket_ref self(this);
    try {
        release.set_exception(mirn::exception("release"));
    } catch (...) {
    }
    if (!broadcast_path.empty() && g_host)
        g_host->callback_manage(xapi_in<std::string>::from(&broadcast_path), this, false);
    if (auto host = session->host()) {
        const std::string rec = "rec.init";
        host->callback_manage(xapi_in<std::string>::from(&rec), this, false);
    }
    std::map<uint32_t, sink_ref> moved;
    {
        mirn::rec_lock l(session->mutex);
        moved.swap(sinks);
        current_stream_id = current_view_id = -1;
        closed_flag = true;
    }
    drop_restart_watcher(*this);
    session->detach();
    for (auto &[id, s] : moved) {
        try {
            s->stop();
        } catch (...) {
        }
    }
    clear_options();
}

void desktop_socket::opened()
{
    if (closed_flag)
        return;
    socket_ref self(this);
    int64_t timer = 0;
    mirn::pcall_(
        executor,
        [self](int) {
            connected_and_running(self);
            return 0;
        },
        mirn::ptimer(mirn::relative_time_now() + 200, &timer));
}

void desktop_socket::received(void *handle)
{
    socket_ref self(this);
    on_received(mirn::netbuf(xapi_in<mirn::netbuf>{handle}));
}

void desktop_socket::on_received(mirn::netbuf packet)
{
    socket_ref self(this);
    try {
        if (session->rfb_channel) {
            const std::string tag = pop_str(packet);
            if (tag == "r") {
                const int32_t id = pop_i32(packet);
                deliver_stream_bytes(uint32_t(id), packet);
            } else if (tag == "c") {
                handle_cmds(self, packet);
            }
        } else if (session->basic_channel) {
            if (pop_str(packet) == "rfb")
                deliver_untagged(packet);
        } else {
            deliver_untagged(packet);
        }
    } catch (const std::exception &e) {
        g_log.fmt_verbose("dropped a channel packet: %1%", std::string(e.what()));
    }
}

void desktop_socket::command(void *handle)
{
    socket_ref self(this);
    on_forwarded(mirn::netbuf(xapi_in<mirn::netbuf>{handle}));
}

void desktop_socket::on_forwarded(mirn::netbuf packet)
{
    socket_ref self(this);
    // The word, for the log only: a failed command's bytes may hold a
    // password ("admin_pwd"), so they never reach the log.
    std::string word;
    const int size = packet.size();
    try {
        mirn::netbuf probe(packet);
        word = pop_str(probe);
    } catch (...) {
    }
    try {
        handle_cmds(self, packet);
    } catch (const std::exception &e) {
        g_fwd_log.fmt_verbose("err: %1% (command %2%, %3% bytes)", std::string(e.what()),
                              word.size() <= 64 ? word : word.substr(0, 64), size);
    }
}

int32_t desktop_socket::call(xapi_in<std::string> name_in, void *data)
{
    socket_ref self(this);
    try {
        const std::string name = name_in.str();
        if (name == "rec.init") {
            if (session->active_streams != 0)
                restart_streaming_view(self);
            else if (session->active_views != 0)
                session->send_text_command("restart_streaming");
        } else if (!broadcast_path.empty() && name == broadcast_path) {
            mirn::netbuf args = data ? mirn::netbuf(xapi_in<mirn::netbuf>{data}) : mirn::netbuf();
            if (pop_str(args) == "stream") {
                string_map options;
                mirn_packet<string_map>::pop(args, options);
                start_streaming(self, options);
            }
        }
    } catch (...) {
    }
    return 0;
}

sink_ref desktop_socket::take_sink(uint32_t id, bool remove)
{
    sink_ref found;
    bool save = false;
    {
        mirn::rec_lock l(session->mutex);
        auto it = sinks.find(id);
        if (it == sinks.end())
            return sink_ref();
        found = it->second;
        if (!remove)
            return found;
        sinks.erase(it);
        if (current_view_id == int32_t(id))
            current_view_id = -1;
        if (current_stream_id == int32_t(id))
            current_stream_id = -1;
        save = flag_restore_control_on_record.enabled() && restore_id == int32_t(id);
    }
    if (save) {
        string_map state;
        try {
            found->save_state(state);
        } catch (...) {
        }
        mirn::rec_lock l(session->mutex);
        saved_control = std::move(state);
    }
    return found;
}

sink_ref desktop_socket::current_stream()
{
    int32_t id;
    {
        mirn::rec_lock l(session->mutex);
        id = current_stream_id;
    }
    return id < 0 ? sink_ref() : take_sink(uint32_t(id), false);
}

sink_ref desktop_socket::current_view()
{
    int32_t id;
    {
        mirn::rec_lock l(session->mutex);
        id = current_view_id;
    }
    return id < 0 ? sink_ref() : take_sink(uint32_t(id), false);
}

void desktop_socket::desk_connection_closed(uint32_t id)
{
    if (session->rfb_channel) {
        mirn::netbuf p;
        push_i32(p, int32_t(id));
        push_str(p, "desk_connection_closed_0");
        session->send_command(p);
    } else {
        session->send_text_command(id != 0 ? "desk_connection_closed_1" : "desk_connection_closed_0");
    }
}

void desktop_socket::deliver_stream_bytes(uint32_t id, const mirn::netbuf &bytes)
{
    if (sink_ref s = take_sink(id, false)) {
        s->data(bytes);
        return;
    }
    g_log.fmt_verbose("unknown stream:%1%, size:%2%", id, bytes.size());
}

void desktop_socket::deliver_untagged(const mirn::netbuf &bytes)
{
    sink_ref s = current_stream();
    if (!s)
        s = current_view();
    if (s) {
        s->data(bytes);
        return;
    }
    g_log.fmt_verbose("unknown stream:%1%, size:%2%", -1, bytes.size());
}

} // namespace desktop
