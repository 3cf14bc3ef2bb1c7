// The consent question for the peer's view requests, and the start
// options applied once the channel runs.
#include "desktop_socket.h"
#include "options_callback.h"

#include <mirn-rpt/core/fmt_dbg.h>

namespace desktop {

namespace {
const mirn::fmt_dbg g_log("desktop");
}

void ask_streaming_consent(const socket_ref &socket, const std::string &request)
{
    socket_session &s = *socket->session;
    qeljson::element question;
    question["text"].make_string() = translate(request == "show_desktop_control"
                                                   ? "[]Operator would like to view and control your desktop."
                                                   : "[]Operator would like to view your desktop.");
    question["checkbox"].make_string() = translate("[]Allow remote control");
    question["request_string"].make_string() = request;
    mirn::fut<qeljson::element> answer = s.state_callback_invoke("streaming_request", question, true);
    socket_ref keep = socket;
    mirn::pcall_(
        socket->executor,
        [keep](mirn::svar2<qeljson::element, mirn::exception> &result) {
            // A failed question is a refusal: nothing starts.
            if (result.tag() == 1)
                handle_streaming_request_response(keep, &result.get<1>());
            return 0;
        },
        mirn::pcatch(mirn::executor::immediate(), answer));
}

void handle_streaming_request_response(const socket_ref &socket, const qeljson::element *answer)
{
    if (!answer)
        return;
    // Consent fails closed: null is the host's own acceptance and an object
    // is the user's answer; any other value (a text, a number, a prompt
    // that could not be shown) is a refusal.
    if (!answer->is_null() && !answer->object_value()) {
        socket->session->chat_status("request for desktop sharing has been denied");
        return;
    }
    string_map m = string_members(*answer);
    if (m.empty()) {
        start_streaming(socket, {{"best_quality", "true"}, {"control", "true"}});
        return;
    }
    const std::string action = m.count("action") ? m["action"] : std::string();
    if (action == "continue") {
        m.erase("action");
        start_streaming(socket, m);
    } else if (action == "cancel") {
        socket->session->chat_status("request for desktop sharing has been denied");
    }
}

void connected_and_running(const socket_ref &socket_in)
{
    desktop_socket &socket = *socket_in;
    socket_session &s = *socket.session;
    if (flag_lock_ready_access.enabled()) {
        mirn::rec_lock l(s.mutex);
        if (socket.closed_flag.exchange(true))
            return;
    } else if (socket.closed_flag.exchange(true)) {
        return;
    }
    g_log.fmt_verbose("connected_and_running");
    string_map o;
    s.root.state_get("app_on.connect.desktop", o);
    auto has = [&](const char *k) { return o.count(k) != 0; };
    if (has("headless") && o["headless"] == "true" && flag_remove_cmd_on_headless.enabled()) {
        o.erase("show");
        o.erase("admin");
        o.erase("restart");
    }
    if (has("admin") && o["admin"] == "restart") {
        if (has("restart"))
            o.erase("admin");
        else
            o["restart"] = "check";
    }
    if (has("norestart") && o["norestart"] == "all" && flag_norestart_all.enabled()) {
        socket.restart_allowed = false;
        o.erase("restart");
        o.erase("admin");
    }
    if (has("norestart") && o["norestart"] == "true") {
        o.erase("restart");
        o.erase("admin");
    }
    if (has("restart")) {
        std::string r = o["restart"];
        o["show"] = "true";
        o["control"] = "true";
        g_log.fmt_verbose("checking restart: %1%", r);
        if (!r.empty() && !s.caps->can_handle_restart && r == "begin") {
            g_log.fmt_verbose("other side does not handle restart - ignoring command");
            r.clear();
        }
        if (!r.empty())
            hooks().enable_restart(socket_in);
    }
    if (has("show")) {
        string_map options;
        if (!has("color") || o["color"] == "64k" || o["color"].empty())
            options["best_quality"] = "true";
        if (has("control") && o["control"] != "disable")
            options["control"] = "true";
        if (has("monitor"))
            options["select_monitor"] = o["monitor"];
        try {
            start_streaming(socket_in, options);
        } catch (const std::exception &e) {
            g_log.fmt_verbose("streaming start failed: %1%", std::string(e.what()));
        }
    }
    if (flag_topbar_cmd_lines.enabled()) {
        if (has("hidetopbar"))
            s.root.state_set("topbar.hide", o["hidetopbar"]);
        if (has("topbarpos"))
            s.root.state_set("topbar.position", o["topbarpos"]);
    }
    s.root.state_set("desktop.ready", 1);
    int64_t timer = 0;
    mirn::pcall_(
        socket.executor,
        [socket_in](int) {
            try {
                socket_in->release.set(0);
            } catch (...) {
            }
            return 0;
        },
        mirn::ptimer(mirn::relative_time_now() + (s.caps->is_admin ? 2000 : 400), &timer));
}

} // namespace desktop
