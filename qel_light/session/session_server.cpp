// The relay server's calls into the session and the session's resolution
// with the server.
#include "session.h"
#include "session_flags.h"

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/json_element.h>
#include <mirn-rpt/net/util_sock.h>

#include <cstdlib>
#include <sstream>

namespace qel_light {

using mirn::netbuf;

namespace {

const std::string k_features("features\0", 9);

// The first 64 bytes of a server call: the part its word and prefix tests
// look at, zero bytes included.
std::string command_head(const netbuf &request)
{
    std::string head = netbuf(request, 0, 64).to_string();
    return head;
}

bool has(const session::string_map &m, const char *key) { return m.find(key) != m.end(); }

// "disconnect" as a signed decimal; text that is not a number reads as 0.
int32_t disconnect_seconds(const std::string &text)
{
    std::istringstream in(text);
    long long v = 0;
    if (!(in >> v))
        return 0;
    return int32_t(v);
}

} // namespace

void session::func(const netbuf &request)
{
    if (request.size() >= 9 && netbuf(request, 0, 9).to_string() == k_features) {
        mirn::rec_lock l(m_lock);
        m_features.clear();
        netbuf rest(request, 9);
        try {
            mirn_packet<std::map<std::string, string_map>>::pop(rest, m_features);
        } catch (std::exception &) {
        }
    }
    mirn::object<session> keep = self();
    netbuf copy(request);
    get_executor(ThreadPool::commands).post([keep, copy] { keep->func_handle(copy); });
}

void session::func_handle(netbuf request)
{
    std::string head = command_head(request);
    log("got: " + head.substr(0, head.find('\0')));

    if (head == "close_connection") {
        // The close ends the process soon after the channel stops: the
        // callback hears of it before the stop starts, or it may never.
        log("stopping session");
        try {
            callback().cb_rpc(request);
        } catch (...) {
        }
        stop_and_end_channel();
        return;
    } else if (head == "dont_reconnect") {
        mirn::rec_lock l(m_lock);
        m_reconnect_allowed = false;
    } else if (head == "send_network_interfaces") {
        if (flag_delay_network_interfaces.enabled()) {
            mirn::rec_lock l(m_lock);
            if (!m_channel) {
                m_pending_network_interfaces = true;
                return;
            }
        }
        try {
            rpc()->co_network_interfaces(mirn::get_nifs(true));
        } catch (...) {
        }
    } else if (head == "pause_connection") {
        force_stop();
    } else if (head.compare(0, 12, "open_at_end ") == 0) {
        m_config->set("options.open_at_end", netbuf(request, 12).to_string());
    } else if (head.compare(0, 17, "attached_sessions") == 0) {
        try {
            callback().cb_attached_sessions(request);
        } catch (...) {
        }
        return;
    } else if (head == "send_chat_transcript" || head == "send_chat_live" || head == "send_rec_data") {
        qeljson::element one;
        one.make_number() = 1;
        m_config->set("options." + head, one);
    } else if (head.compare(0, 9, k_features) == 0) {
        try {
            m_config->erase("features");
            netbuf rest(request, 9);
            std::map<std::string, string_map> features;
            mirn_packet<std::map<std::string, string_map>>::pop(rest, features);
            qeljson::element tree;
            tree.make_object();
            for (const auto &[name, params] : features) {
                qeljson::element &entry = tree.get(name);
                entry.make_object();
                for (const auto &[key, value] : params)
                    entry.get(key).make_string() = value;
            }
            m_config->set("features", tree);
        } catch (...) {
        }
    } else {
        try {
            notice_map(request);
        } catch (...) {
        }
    }
    try {
        callback().cb_rpc(request);
    } catch (...) {
    }
}

void session::notice_map(const netbuf &request)
{
    netbuf copy(request);
    string_map m;
    mirn_packet<string_map>::pop(copy, m);
    const int32_t disconnect = has(m, "disconnect") ? disconnect_seconds(m["disconnect"]) : -1;
    if (has(m, "desk_dialog") || has(m, "client_dialog"))
        return;
    if (has(m, "dialog")) {
        m_config->set("options.eos_dialog", m["dialog"]);
        return;
    }
    if (!has(m, "message") && disconnect < 0)
        return;
    // Everything the server sends lands in markup: escape it first.
    std::string text;
    if (has(m, "message")) {
        text = escape_html(m["message"]);
    } else {
        text = tr_session("[output=gui]You will be disconnected in <_arg _T=\"sec\">%1%</_arg>") + "s.";
        replace_all(text, "%1%", escape_html(m["disconnect"]));
    }
    if (disconnect == 0) {
        stop();
        text = tr_session("The connection was closed by the Proxy.");
    }
    if (has(m, "chat") || disconnect != -1 || has(m, "chat_attach")) {
        std::string line;
        if (has(m, "chat_attach"))
            line = escape_html(m["chat_attach"]) + text;
        else if (has(m, "cp_label"))
            line = escape_html(m["cp_label"]) + text;
        else
            line = "<font color=e0137c><b>Qel Rendavo:</b></font><font color=000000> " + text + "</font>";
        append_chat_session(line, false, "rendavo", has(m, "chat_attach"));
    }
    if (has(m, "msgbox") || disconnect != -1) {
        std::string title = tr_session("Message from the Rendavo");
        callback().cb_message(title.c_str(), text.c_str(), 1025);
    }
}

void session::rpc_resolve_session(mirn::object<mirn::rptSafeChannel> peer)
{
    string_map params = m_config->get_map("session_params");
    const string_map previous = params;
    uint64_t old_seq = 0;
    {
        const std::string &text = params["channel_seq"];
        char *end = nullptr;
        unsigned long long v = text.empty() ? 0 : std::strtoull(text.c_str(), &end, 10);
        if (!text.empty() && end && *end == '\0' && text[0] != '-')
            old_seq = v;
    }
    // The code, the sid and the key identify the session to anyone who
    // reads them: only their presence reaches the log.
    log_tagged("rpc_resolve_session", mirn::format("resolving session: sid %1% bytes, seq %2%",
                                                   params["sid_string"].size(), old_seq));
    uint64_t seq = old_seq;
    std::string extra;
    mirn::object<qel::control_rpc> r = rpc();
    std::string redirect =
        r->co_resolve_session2(params["code"], params["sid_string"], params["key_string"], seq, extra);
    const auto prev_sid = previous.find("sid_string");
    const bool restarted =
        (prev_sid != previous.end() && !prev_sid->second.empty() && prev_sid->second != params["sid_string"]) ||
        old_seq != seq;
    params["channel_seq"] = std::to_string(seq);
    m_config->append("session_params", params);
    log_tagged("rpc_resolve_session", mirn::format("resolved: sid %1% bytes, seq %2%", params["sid_string"].size(), seq));
    if (restarted) {
        log_tagged("rpc_resolve_session", "desk has restarted this session");
        peer->secret_reveal(true);
    }
    if (redirect.empty())
        redirect = r->co_i_am_client3(params["sid_string"], params["key_string"]);
    if (redirect.empty())
        return;
    redirect = redirect.substr(0, redirect.find(':'));
    log_tagged("rpc_resolve_session", "redirected to: " + redirect);
    m_config->set("connect_params.connect", redirect);
    m_config->erase("connect_params.query_address");
    throw mirn::repeat_connect();
}

} // namespace qel_light
