#include "options_callback.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <vector>

namespace desktop {

namespace {

const mirn::fmt_dbg g_log("desktop plugin features");

void message_async(const socket_ref &socket, const std::string &text)
{
    qeljson::element e;
    e["text"].make_string() = translate(text);
    socket->session->root.state_callback_invoke("message.async", e);
}

std::vector<std::string> split(const std::string &text, char at)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = text.find(at); i != std::string::npos; i = text.find(at, start)) {
        parts.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

void split_user(std::string &user, std::string &domain)
{
    while (!user.empty() && user[0] == '\\')
        user.erase(0, 1);
    if (!domain.empty())
        return;
    if (user.find('@') != std::string::npos) {
        const std::vector<std::string> parts = split(user, '@');
        if (parts.size() >= 2) {
            user = parts[0];
            domain = parts[1];
        }
    }
    if (domain.empty() && user.find('\\') != std::string::npos) {
        const std::vector<std::string> parts = split(user, '\\');
        if (parts.size() >= 2) {
            domain = parts[0];
            user = parts[1];
        }
    }
    if (domain.empty())
        domain = ".";
}

} // namespace

string_map string_members(const qeljson::element &value)
{
    string_map out;
    if (const auto *members = value.object_value())
        for (const auto &[k, v] : *members)
            if (const std::string *s = v.string_value())
                out[k] = *s;
    return out;
}

void handle_options_callback(const socket_ref &socket, const std::string &name, const qeljson::element &value)
{
    socket_session &s = *socket.get()->session.get();
    if (name == "request") {
        if (s.root.state_settings_get_str("desktop.view") != "true") {
            g_log.fmt_verbose("viewing is disabled");
            message_async(socket, "[]You are not allowed to view remote desktop. Please contact your system administrator.");
            return;
        }
        s.chat_status("has requested desktop viewing.");
        string_map m = string_members(value);
        if (m["best_quality"] == "true" || m["high_speed"] == "true") {
            qeljson::element q;
            q.make_string() = m["best_quality"] == "true" ? "best_quality" : "high_speed";
            s.root.state_settings_set("desktop.view_quality", q, plugin_abi::settings_origin(7));
        }
        const bool control = m["control"] == "true";
        socket_ref keep = socket;
        mirn::pcall_(
            mirn::executor::immediate(),
            [keep, control](int) {
                if (control) {
                    mirn::netbuf p;
                    push_str(p, "show_desktop_control");
                    keep->session->send_command(p);
                } else {
                    keep->session->send_text_command("show_desktop");
                }
                return 0;
            },
            socket->release);
    } else if (name == "stream") {
        if (s.root.state_settings_get_str("desktop.stream") == "true") {
            start_streaming(socket, string_members(value));
            return;
        }
        g_log.fmt_verbose("streaming is disabled");
        message_async(socket, "[]You are not allowed to share your desktop. Please contact your system administrator.");
    } else if (name == "admin_enable") {
        string_map m = string_members(value);
        std::string user, password, domain;
        bool no_credentials = true;
        if (!s.caps->is_admin && m["remote_dialog"] != "true") {
            user = m["username"];
            password = m["password"];
            domain = m["domain"];
            split_user(user, domain);
            no_credentials = false;
        }
        mirn::netbuf p;
        push_str(p, "admin_pwd");
        push_str(p, "");
        push_bool(p, no_credentials);
        push_str(p, password);
        push_str(p, domain);
        push_str(p, user);
        push_str(p, "admin_pwd");
        s.send_command(p);
    } else if (name == "restart_enable" || name == "restart_stop") {
        mirn::netbuf p;
        push_str(p, name == "restart_enable" ? "restart_init" : "restart_stop");
        s.send_command(p);
    } else if (name == "req_reboot") {
        string_map m = string_members(value);
        mirn::netbuf p;
        push_bool(p, m["force"] == "true");
        push_str(p, m["type"].empty() ? "normal" : m["type"]);
        push_str(p, "req_reboot");
        s.send_command(p);
    } else if (name == "req_black_screen") {
        const std::string *text = value.string_value();
        mirn::netbuf p;
        push_bool(p, (text ? *text : "disable") == "enable");
        push_str(p, "req_black_screen");
        s.send_command(p);
    } else if (name == "set_whiteboard_timeout") {
        const long long *n = value.number_value();
        mirn::netbuf p;
        push_str(p, "WhiteboardTimeout=" + std::to_string(n ? *n : 10));
        s.send_command(p);
    }
}

} // namespace desktop
