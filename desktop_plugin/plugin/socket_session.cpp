#include "socket_session.h"

#include "plugin_globals.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>

namespace desktop {

namespace {
const mirn::fmt_dbg g_log("desktop");
void (*g_clear_clipboard)() = nullptr;
} // namespace

void push_str(mirn::netbuf &p, const std::string &s) { mirn_packet<std::string>::push(p, s); }
void push_bool(mirn::netbuf &p, bool b) { mirn::packet_push_bool(p, b); }
void push_i32(mirn::netbuf &p, int32_t v) { mirn_packet<int>::push(p, v); }
void push_i64(mirn::netbuf &p, int64_t v) { mirn_packet<long long>::push(p, (long long)v); }
void push_u32(mirn::netbuf &p, uint32_t v) { mirn_packet<unsigned int>::push(p, v); }

std::string pop_str(mirn::netbuf &p)
{
    std::string s;
    mirn_packet<std::string>::pop(p, s);
    return s;
}
bool pop_bool(mirn::netbuf &p) { return mirn::packet_pop_bool(p); }
int32_t pop_i32(mirn::netbuf &p)
{
    int v = 0;
    mirn_packet<int>::pop(p, v);
    return v;
}
int64_t pop_i64(mirn::netbuf &p)
{
    long long v = 0;
    mirn_packet<long long>::pop(p, v);
    return v;
}
uint32_t pop_count(mirn::netbuf &p, uint32_t min_bytes)
{
    unsigned int n = 0;
    mirn_packet<unsigned int>::pop(p, n);
    if (uint64_t(n) * min_bytes > uint64_t(p.size()))
        mirn::packet_throw_parse();
    return n;
}

void socket_session::set_clear_clipboard(void (*fn)()) { g_clear_clipboard = fn; }

socket_session::socket_session(plugin_abi::socket_trans *transport, plugin_abi::session_program_ifc *host,
                               int32_t remote)
    : caps(new plugin_caps), m_transport(transport), m_host(host)
{
    std::string name;
    host->get_session_broadcast(xapi_out<std::string>::from(&name));
    broadcast = name;
    const std::string desk = "desktop", none;
    state_init(host->get_state(xapi_in<std::string>::from(&desk)));
    root.state_init(host->get_state(xapi_in<std::string>::from(&none)));
    root.state_settings_init();
    basic_channel = remote > 1;
    cmd_channel = rfb_channel = remote >= 10;
    g_log.fmt_verbose("channel virtuals basic=%1% CMD=%2% RFB=%3%", int(basic_channel.load()),
                      int(cmd_channel.load()), int(rfb_channel.load()));
}

mirn_abi::refc_obj<plugin_abi::session_program_ifc> socket_session::host()
{
    mirn::rec_lock l(mutex);
    return m_host;
}

mirn_abi::refc_obj<plugin_abi::socket_trans> socket_session::transport()
{
    mirn::rec_lock l(mutex);
    return m_transport;
}

bool socket_session::send_raw(const mirn::netbuf &bytes)
{
    auto h = host();
    return h && h->send_raw(xapi_in<mirn::netbuf>::from(&bytes)) == 0;
}

void socket_session::send_command(mirn::netbuf packet)
{
    if (cmd_channel && ready) {
        push_str(packet, "c");
        if (auto t = transport())
            t->send(xapi_in<mirn::netbuf>::from(&packet));
        return;
    }
    push_str(packet, "desktop");
    packet.prepend("fwd_cmd ", 8);
    send_raw(packet);
}

void socket_session::send_text_command(const std::string &text)
{
    if (cmd_channel && ready) {
        mirn::netbuf p;
        push_str(p, text);
        send_command(p);
        return;
    }
    send_raw(mirn::netbuf::from_string(text));
}

void socket_session::send_flag_command(const std::string &name, const std::string &argument, bool flag)
{
    mirn::netbuf p;
    push_bool(p, flag);
    push_str(p, argument);
    push_str(p, name);
    send_command(p);
}

void socket_session::remote_stream_pause(int32_t type)
{
    if (type == -1)
        send_text_command("remote_stream_play");
    else if (type == 0)
        send_text_command("remote_stream_pause");
    else {
        mirn::netbuf p;
        push_i32(p, type);
        push_str(p, "remote_stream_pause");
        send_command(p);
    }
}

void socket_session::report_activity(bool control)
{
    if (auto h = host())
        h->set_status(active_streams != 0, control, active_views != 0);
}

void socket_session::show_remote_message(const std::string &text)
{
    qeljson::element e;
    e["title"].make_string() = translate("[]Remote desktop");
    e["text"].make_string() = translate(text);
    root.state_callback_invoke("message.remote", e);
}

void socket_session::chat_line(const string_map &line)
{
    if (auto h = host())
        h->chat_append(xapi_in<string_map>::from(&line));
}

void socket_session::clipboard_changed(bool a, bool enabled, bool notify)
{
    if (notify) {
        mirn::netbuf p;
        push_bool(p, enabled);
        push_bool(p, a);
        push_str(p, "clipboard");
        send_command(p);
        chat_line({{"text", enabled ? "enabled clipboard." : "disabled clipboard."}, {"translate", "true"}});
    }
    if (flag_clear_clipboard.enabled() && !enabled && g_clear_clipboard)
        g_clear_clipboard();
}

void socket_session::chat_status(const std::string &text)
{
    chat_line({{"text", text}, {"header", "simple"}, {"translate", "true"}});
}

void socket_session::detach()
{
    mirn_abi::refc_obj<plugin_abi::socket_trans> t;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> h;
    {
        mirn::rec_lock l(mutex);
        t = std::move(m_transport);
        h = std::move(m_host);
    }
}

} // namespace desktop
