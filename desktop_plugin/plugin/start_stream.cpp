// Starting this side's stream over a socket, and restarting it for a
// recording.
#include "desktop_socket.h"

#include <kvsc/desktop_driver.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/strings.h>

namespace desktop {

namespace {

const mirn::fmt_dbg g_log("desktop");
std::atomic<int32_t> g_stream_counter{0};

void stop_quietly(const sink_ref &s)
{
    if (!s)
        return;
    try {
        s->stop();
    } catch (...) {
    }
}

} // namespace

void start_streaming(const socket_ref &socket_in, const string_map &options)
{
    desktop_socket &socket = *socket_in.get();
    socket_session &s = *socket.session.get();
    if (s.root.state_settings_get_str("desktop.stream") != "true") {
        g_log.fmt_verbose("streaming is disabled");
        return;
    }
    g_log.fmt_verbose("streaming_start %1%", cgi_get_param(options, urlencode_unreserved));
    if (socket.current_stream()) {
        g_log.fmt_verbose("already streaming");
        return;
    }
    int32_t view_id, stream_id_now;
    {
        mirn::rec_lock l(s.mutex);
        view_id = socket.current_view_id;
        stream_id_now = socket.current_stream_id;
    }
    try {
        if (view_id >= 0)
            stop_quietly(socket.take_sink(uint32_t(view_id), true));
    } catch (...) {
    }
    try {
        if (stream_id_now >= 0)
            stop_quietly(socket.take_sink(uint32_t(stream_id_now), true));
    } catch (...) {
    }

    try {
        const std::vector<kvsc::monitor_info> monitors = kvsc::get_monitors();
        mirn::netbuf p;
        const size_t n = monitors.size() < 2 ? 0 : monitors.size();
        for (size_t i = 0; i < n; ++i) {
            const kvsc::Rect &r = monitors[i].rect;
            push_i32(p, int32_t(i));
            push_i64(p, r.y);
            push_i64(p, r.x);
            push_i64(p, int32_t(r.x + r.width));
            push_i64(p, int32_t(r.y + r.height));
        }
        push_u32(p, uint32_t(n));
        for (size_t i = n; i-- > 0;)
            push_i32(p, int32_t(i));
        push_u32(p, uint32_t(n));
        push_str(p, "my_monitors");
        g_log.fmt_verbose("sending %1% monitors", int(n));
        s.send_command(p);
    } catch (...) {
    }

    const uint32_t base = socket.client_side ? 0 : 1;
    uint32_t stream_id = base;
    const int32_t quality = socket.client_side ? 0 : (options.count("best_quality") && options.at("best_quality") == "true") ? 1 : 2;
    if (!s.basic_channel) {
        s.send_text_command("display_desktop");
    } else {
        mirn::netbuf black;
        push_i32(black, 0);
        push_str(black, "res_black_screen");
        s.send_command(black);
        mirn::netbuf p;
        if (s.rfb_channel) {
            stream_id = base + 2 + uint32_t(g_stream_counter.fetch_add(2));
            push_i32(p, int32_t(stream_id));
        }
        push_i32(p, quality);
        push_str(p, "display_desktop");
        s.send_command(p);
    }

    transport_ref transport(new kvsc_transport_rec_fwd(socket_in, stream_id));
    sink_ref runner = make_stream(socket.session, transport);
    runner->options = options;
    {
        mirn::rec_lock l(s.mutex);
        socket.current_stream_id = int32_t(stream_id);
        socket.sinks[stream_id] = runner;
    }
    auto setting = [&](const std::string &key) { return s.root.state_settings_get_str(key); };
    runner->ioctl("desktop_driver", setting("desktop.desktop_driver"));
    runner->ioctl("clipboard_notify", setting("desktop.clipboard"));
    runner->ioctl("clipboard_accept", setting("desktop.clipboard"));
    runner->ioctl("disable_background", setting("desktop.leave_background") == "true" ? "false" : "true");
    runner->ioctl("disable_effects", setting("desktop.leave_effects") == "true" ? "false" : "true");
    runner->ioctl("swap_mouse23_buttons", setting("desktop.swap_mouse23_buttons"));
    for (const char *key : {"whiteboard_timeout", "whiteboard_file"}) {
        qeljson::element v;
        if (s.root.state_get(key, v)) {
            std::string text;
            if (const std::string *t = v.string_value())
                text = *t;
            else if (const long long *n = v.number_value())
                text = std::to_string(*n);
            runner->ioctl(key, text);
        }
    }
    for (const auto &[k, v] : options)
        if (k != "best_quality")
            runner->ioctl(k, v);
    runner->start();
    g_log.fmt_verbose("rfb stream:%1%", stream_id);

    if (!socket.broadcast_path.empty() && g_host) {
        mirn::netbuf request;
        mirn_packet<string_map>::push(request, options);
        push_str(request, "stream");
        g_host->callback_invoke(xapi_in<std::string>::from(&socket.broadcast_path), request.get_ptr());
    }
}

void restart_streaming_view(const socket_ref &socket_in)
{
    desktop_socket &socket = *socket_in.get();
    socket_session &s = *socket.session.get();
    sink_ref stream = socket.current_stream();
    if (!stream)
        return;
    {
        mirn::rec_lock l(s.mutex);
        if (!flag_restore_control_on_record.enabled()) {
            string_map state;
            stream->save_state(state);
            socket.saved_control = std::move(state);
        }
        socket.restore_id = socket.current_stream_id;
    }
    g_log.fmt_verbose("signaling restart ...");
    mirn::netbuf p;
    push_str(p, "restart_streaming_view");
    s.send_command(p);
    stream->stop();
}

} // namespace desktop
