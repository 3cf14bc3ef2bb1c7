// The receiver of the peer plug-in's command packets.
#include "desktop_socket.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <cstdlib>

namespace desktop {

namespace {

const mirn::fmt_dbg g_log("handle_cmds");

sink_ref need(const sink_ref &s)
{
    if (!s)
        throw mirn::exception::function("get");
    return s;
}

std::string rest_of(mirn::netbuf &packet) { return packet.to_string(); }

void stop_quietly(const sink_ref &s)
{
    try {
        if (s)
            s->stop();
    } catch (...) {
    }
}

// A "handles" announcement: the record field and the state key.
void handles(desktop_socket &socket, mirn::netbuf &packet)
{
    socket_session &s = *socket.session;
    plugin_caps &caps = *s.caps;
    const std::string name = pop_str(packet);
    const bool value = pop_bool(packet);
    g_log.fmt_verbose(" %1%=%2%", name, value ? "true" : "false");
    auto publish = [&](const char *key, bool v) { s.state_set(key, v ? "true" : "false"); };
    struct simple {
        const char *name;
        std::atomic<bool> plugin_caps::*field;
        const char *key;
    };
    static const simple table[] = {
        {"unicode_keyboard", &plugin_caps::can_handle_unicode, "remote.can_handle_unicode"},
        {"req_control_f12", &plugin_caps::can_handle_f12, "remote.can_handle_F12"},
        {"elevated", &plugin_caps::admin_active, "remote.admin_active"},
        {"can_handle_restart", &plugin_caps::can_handle_restart, "remote.can_handle_restart"},
        {"can_handle_black", &plugin_caps::can_handle_black, "remote.can_handle_black"},
        {"is_elevated", &plugin_caps::is_elevated, "remote.is_elevated"},
        {"restart_active", &plugin_caps::restart_active, "remote.restart_active"},
        {"req_show_control", &plugin_caps::can_req_show_control, "remote.can_req_show_control"},
        {"req_show_hi_color", &plugin_caps::can_req_show_hi_color, "remote.can_req_show_hi_color"},
        {"clipboard", &plugin_caps::can_handle_clipboard, "remote.can_handle_clipboard"},
        {"reboot_norm", &plugin_caps::can_handle_reboot_norm, "remote.can_handle_reboot_norm"},
        {"reboot_safe", &plugin_caps::can_handle_reboot_safe, "remote.can_handle_reboot_safe"},
    };
    if (name == "rfb_virtual") {
        s.rfb_channel = true;
        return;
    }
    if (name == "admin_mode") {
        const bool is_admin = pop_bool(packet);
        const bool is_vista = pop_bool(packet);
        caps.can_handle_admin = value;
        caps.is_admin = is_admin;
        caps.is_vista = is_vista;
        publish("remote.can_handle_admin", value);
        if (value) {
            publish("remote.is_admin", is_admin);
            publish("remote.is_vista", is_vista);
        }
        return;
    }
    if (name == "desktop_driver") {
        const uint32_t count = pop_count(packet, 2);
        qeljson::element values;
        values.make_object();
        for (uint32_t i = 0; i < count; ++i) {
            const std::string text = pop_str(packet);
            const int32_t id = pop_i32(packet);
            values[std::to_string(id)].make_string() = text;
        }
        caps.can_desktop_driver = value;
        publish("remote.can_desktop_driver", value);
        s.state_set("remote.desktop_driver.values", values);
        return;
    }
    for (const simple &row : table) {
        if (name == row.name) {
            caps.*(row.field) = value;
            publish(row.key, value);
            return;
        }
    }
    g_log.fmt_verbose("unknown status %1%", name);
}

void open_view(const socket_ref &socket_in, mirn::netbuf &packet)
{
    desktop_socket &socket = *socket_in;
    int32_t colour = 0, id = socket.client_side ? 1 : 0;
    try {
        colour = pop_i32(packet);
        g_log.fmt_verbose("receiving color: %1%", colour);
        id = pop_i32(packet);
        g_log.fmt_verbose("receiving stream: %1%", id);
    } catch (...) {
    }
    if (socket.current_stream()) {
        socket.desk_connection_closed(uint32_t(id));
        return;
    }
    if (socket.session->root.state_settings_get_str("desktop.view") != "true") {
        g_log.fmt_verbose("view disabled");
        socket.desk_connection_closed(uint32_t(id));
        return;
    }
    int32_t view_id, stream_id;
    {
        mirn::rec_lock l(socket.session->mutex);
        view_id = socket.current_view_id;
        stream_id = socket.current_stream_id;
    }
    if (view_id >= 0)
        stop_quietly(socket.take_sink(uint32_t(view_id), true));
    if (stream_id >= 0)
        stop_quietly(socket.take_sink(uint32_t(stream_id), true));
    socket_session &s = *socket.session;
    auto transport = mirn::refc_obj<kvsc_transport_rec_rev>(new kvsc_transport_rec_rev(socket_in, uint32_t(id)));
    sink_ref view = make_view(socket.session, transport_ref(transport.get()));
    view->ioctl("direct_keys", s.root.state_settings_get_str("desktop.direct_keys"));
    view->ioctl("quality", s.root.state_settings_get_str("desktop.view_quality"));
    if (colour == 1 || colour == 2)
        view->ioctl("quality", colour == 1 ? "best_quality" : "high_speed");
    sink_ref wrapper(new kvsc_sink_rec(view, s.host().raw(), transport->header(), !flag_simplify_view_rec.enabled()));
    {
        mirn::rec_lock l(s.mutex);
        socket.current_view_id = id;
        socket.sinks[uint32_t(id)] = wrapper;
    }
    wrapper->start();
    if (socket.client_side)
        s.chat_status("started desktop viewing.");
}

void peer_closed(const socket_ref &socket_in, const std::string &word, mirn::netbuf &packet)
{
    desktop_socket &socket = *socket_in;
    int32_t id = word == "desk_connection_closed_1" ? 1 : 0;
    try {
        id = pop_i32(packet);
    } catch (...) {
    }
    stop_quietly(socket.take_sink(uint32_t(id), true));
    int32_t restore = -1;
    string_map saved;
    {
        mirn::rec_lock l(socket.session->mutex);
        if (socket.restore_id >= 0) {
            saved = std::move(socket.saved_control);
            socket.saved_control.clear();
            restore = std::exchange(socket.restore_id, -1);
        }
    }
    if (restore >= 0 && restore == id) {
        g_log.fmt_verbose("restarting stream");
        start_streaming(socket_in, saved);
    }
}

void my_monitors(desktop_socket &socket, mirn::netbuf &packet)
{
    plugin_caps &caps = *socket.session->caps;
    std::vector<int32_t> ids;
    std::map<int32_t, monitor_rect> rects;
    {
        mirn::rec_lock l(caps.mutex);
        caps.monitor_ids.clear();
        caps.monitor_rects.clear();
        const uint32_t n = pop_count(packet, 2);
        for (uint32_t i = 0; i < n; ++i)
            caps.monitor_ids.push_back(pop_i32(packet));
        try {
            const uint32_t m = pop_count(packet, 2);
            for (uint32_t i = 0; i < m; ++i) {
                monitor_rect r;
                r.bottom = pop_i64(packet);
                r.right = pop_i64(packet);
                r.left = pop_i64(packet);
                r.top = pop_i64(packet);
                caps.monitor_rects[pop_i32(packet)] = r;
            }
        } catch (...) {
        }
        ids = caps.monitor_ids;
        rects = caps.monitor_rects;
    }
    qeljson::element list;
    auto &items = list.make_array();
    for (size_t i = 0; i < ids.size(); ++i) {
        qeljson::element e;
        e["id"].make_string() = std::to_string(ids[i]);
        if (auto it = rects.find(int32_t(i)); it != rects.end()) {
            e["left"].make_number() = it->second.left;
            e["top"].make_number() = it->second.top;
            e["width"].make_number() = it->second.right - it->second.left;
            e["height"].make_number() = it->second.bottom - it->second.top;
        }
        items.push_back(e);
    }
    socket.session->state_set("monitors", list);
}

bool begins(const std::string &word, const char *prefix) { return word.rfind(prefix, 0) == 0; }

// Stage 1; false when the command ends there.
bool stage1(const socket_ref &socket_in, const std::string &word, mirn::netbuf &packet)
{
    desktop_socket &socket = *socket_in;
    if (word == "clipboard") {
        const bool to_sharing = pop_bool(packet);
        const bool enabled = pop_bool(packet);
        need(to_sharing ? socket.current_stream() : socket.current_view())->ioctl("clipboard", enabled ? "true" : "false");
    } else if (word == "desktop_driver_up") {
        const std::string text = pop_str(packet);
        need(socket.current_view())->ioctl("desktop_driver_up", text);
    } else if (word == "desktop_driver") {
        const int64_t id = pop_i64(packet);
        need(socket.current_stream())->ioctl("desktop_driver", std::to_string(id));
    } else if (word == "handles") {
        handles(socket, packet);
    } else if (word == "req_reboot") {
        const std::string rest = rest_of(packet);
        socket_ref keep = socket_in;
        mirn::scheduler_pool().post([keep, rest] {
            try {
                if (sink_ref s = keep->current_stream())
                    s->ioctl("req_reboot", rest);
            } catch (...) {
            }
        });
    } else if (word == "admin_pwd") {
        const std::string user = pop_str(packet);
        const std::string domain = pop_str(packet);
        const std::string password = pop_str(packet);
        const bool no_credentials = pop_bool(packet);
        // The helper's version check runs here, on the delivering thread;
        // an installation and everything after it go elsewhere.
        try {
            hooks().admin_mode(socket_in, user, domain, password, no_credentials);
        } catch (...) {
        }
    } else if (word == "restart_init") {
        // Behind the connection options: a "ready" just before posted
        // connected-and-running, which may forbid restart for the session.
        socket_ref keep = socket_in;
        socket.executor.post([keep] {
            if (!keep->restart_allowed) {
                keep->session->show_remote_message(
                    "[output=html]Restart and Resume cannot be used during this session.");
                return;
            }
            hooks().enable_restart(keep);
        });
    } else if (word == "restart_stop") {
        hooks().disable_restart(socket_in, false);
    } else if (socket.client_side && begins(word, "disable_background_streaming ")) {
        return true;
    } else if (word == "res_black_screen") {
        need(socket.current_view())->ioctl("res_black_screen", rest_of(packet));
    } else if (word == "req_control" || word == "req_control_f12") {
        need(socket.current_stream())->ioctl(word, rest_of(packet));
    } else if (word == "select_monitor") {
        int32_t monitor = -1;
        try {
            monitor = pop_i32(packet);
        } catch (...) {
        }
        need(socket.current_stream())->ioctl("select_monitor", std::to_string(monitor));
    } else if (word == "req_black_screen") {
        bool on = false;
        try {
            on = pop_bool(packet);
        } catch (...) {
        }
        if (sink_ref s = socket.current_stream())
            s->ioctl("black_screen",
                     on ? translate("[]Remote user is working on this computer ...<br/>Press ESC to stop screen "
                                    "blackout (few seconds delay).")
                        : std::string());
    } else if (word == "show_desktop" || word == "show_desktop_control") {
        if (socket.current_stream())
            return false;
        ask_streaming_consent(socket_in, word);
    } else if (word == "restart_streaming_view" || word == "instant_view") {
    } else if (word == "restart_streaming") {
        restart_streaming_view(socket_in);
    } else if (word == "display_desktop") {
        open_view(socket_in, packet);
    } else if (word != "desk_connection_closed_1" && word != "desk_connection_closed_0") {
        if (begins(word, "WhiteboardTimeout=")) {
            const std::string text = word.substr(18);
            socket.session->state_set("whiteboard_timeout", int(std::atoi(text.c_str())));
            need(socket.current_stream())->ioctl("whiteboard_timeout", text);
        }
    } else {
        peer_closed(socket_in, word, packet);
    }
    return true;
}

void stage2(const socket_ref &socket_in, const std::string &word, mirn::netbuf &packet)
{
    desktop_socket &socket = *socket_in;
    if (word == "remote_control_enable" || word == "remote_control_disable" || word == "remote_stream_pause" ||
        word == "remote_stream_play" || word == "local_user_active" || word == "local_user_pasive") {
        need(socket.current_view())->ioctl(word, std::string());
    } else if (word == "module_whiteboard_new") {
        socket.whiteboard_level = 1;
    } else if (word == "module_whiteboard_new_2") {
        socket.whiteboard_level = 2;
    } else if (word == "my_monitors") {
        my_monitors(socket, packet);
    } else if (word == "ready") {
        socket_ref keep = socket_in;
        socket.executor.post([keep] { connected_and_running(keep); });
    }
}

} // namespace

void handle_cmds(const socket_ref &socket, mirn::netbuf packet)
{
    const std::string word = pop_str(packet);
    g_log.fmt_verbose("cmd %1%", word);
    if (stage1(socket, word, packet))
        stage2(socket, word, packet);
}

} // namespace desktop
