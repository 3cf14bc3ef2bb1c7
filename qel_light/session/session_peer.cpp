// What arrives on the peer channel, the peer's commands and the channel's
// status reports: reconnects, retries and the one teardown.
#include "session.h"

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/json_element.h>

#include <array>

namespace qel_light {

using mirn::netbuf;

namespace {

const std::string k_remote_state("remote_state\0", 13);

bool begins(const std::string &text, const std::string &prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool ends_with_packet_string(const std::string &text, const std::string &word)
{
    std::string tail = word;
    mirn::packet_push_unsigned(tail, word.size());
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

const std::array<const char *, 16> k_desktop_words = {
    "req_disable_whiteboard", "req_control",          "req_enable_whiteboard",  "show_desktop",
    "display_desktop",        "desk_connection_closed_1", "desk_connection_closed_0", "remote_control_enable",
    "remote_control_disable", "remote_stream_pause",  "remote_stream_play",     "local_user_active",
    "local_user_pasive",      "module_whiteboard",    "module_whiteboard_new",  "module_whiteboard_new_2",
};

const std::array<const char *, 4> k_desktop_prefixes = {
    "view_colors ", "WhiteboardTimeout=", "disable_background_streaming ", "fwd_cmd ",
};

// How a peer command is named in the log: its word, never what follows
// (channel secrets and remote state carry values no log should hold).
std::string shown_command(const std::string &text)
{
    static const char *const words[] = {"my_intern_reconnect", "version ", "ping_call", "close_connection_cc",
                                        "close_connection", "remote_info", "remote_inf_", "remote_call",
                                        "connection_time "};
    if (begins(text, k_remote_state))
        return "remote_state";
    for (const char *w : words)
        if (begins(text, w)) {
            // The version is not secret and helps reading a log.
            if (std::string(w) == "version ")
                return text.substr(0, 64);
            return w;
        }
    return "channel secrets (" + std::to_string(text.size()) + " bytes)";
}

} // namespace

void session::received(const netbuf &)
{
    log("not supported");
    throw mirn::exception::function("received");
}

void session::received_channel(int channel, const netbuf &data)
{
    m_last_peer_contact.store(m_clock->wall_ms());
    if (channel != -1) {
        m_plugins->received_channel(channel, data);
        return;
    }
    const std::string text = data.to_string();
    if (begins(text, "module_plugin_")) {
        m_plugins->plugins_handle_message(text.substr(14));
        return;
    }
    for (const char *w : k_desktop_words)
        if (text == w) {
            m_plugins->forward_to_deskop(text);
            return;
        }
    for (const char *p : k_desktop_prefixes)
        if (begins(text, p)) {
            m_plugins->forward_to_deskop(text);
            return;
        }
    for (const char *word : {"remote_info", "msinfo32"}) {
        if (ends_with_packet_string(text, word)) {
            netbuf rest(data);
            std::string last;
            mirn_packet<std::string>::pop(rest, last);
            m_plugins->forward_to_sysinfo(rest);
            return;
        }
    }
    if (begins(text, "direct_connection"))
        return;
    schedule_handle_command(text);
}

void session::channel_reinit()
{
    log("channel_reinit");
    schedule_handle_command("my_intern_reconnect");
}

void session::schedule_handle_command(const std::string &command)
{
    mirn::object<session> keep = self();
    std::string copy = command;
    get_executor(ThreadPool::commands).post([keep, copy] { keep->handle_command(copy); });
}

void session::handle_command(std::string command)
{
    log_tagged("handle_command", "new request :" + shown_command(command));
    if (command == "my_intern_reconnect") {
        log("restarting session");
        m_plugins->reconnecting_session();
        try {
            callback().cb_restarting();
        } catch (...) {
        }
    } else if (begins(command, "version ")) {
        version_handshake(command);
    } else if (command == "ping_call") {
    } else if (command == "close_connection" || command == "close_connection_cc") {
        log("stopping session");
        stop_and_end_channel();
    } else if (begins(command, "remote_info") || begins(command, "remote_inf_")) {
        m_plugins->forward_to_sysinfo_init(command);
    } else if (begins(command, k_remote_state)) {
        try {
            std::string rest = command;
            string_map state;
            mirn_packet<string_map>::pop(rest, state);
            m_config->append("remote_state", state);
        } catch (...) {
        }
    } else if (begins(command, "remote_call")) {
        m_plugins->remote_call(command);
    } else if (begins(command, "connection_time ")) {
        connection_time(command);
    } else {
        channel_secrets(command);
    }
}

void session::version_handshake(const std::string &command)
{
    int64_t since = 0;
    bool seen_before = false;
    {
        mirn::rec_lock l(m_lock);
        m_remote_version_seen = true;
        m_remote_version = command.substr(8);
        const int64_t now = mirn::to_time_t(m_clock->monotonic_ms());
        if (m_connection_start != 0) {
            seen_before = true;
            since = now - m_connection_start;
        } else {
            m_connection_start = now;
        }
    }
    if (seen_before) {
        channel()->send(-1, netbuf::from_string("connection_time " + std::to_string(since)));
        append_chat_session(tr_session("[output=gui]has restarted the connection."), false, "client", false);
    }
    try {
        callback().cb_continue();
    } catch (...) {
    }
    qeljson::element duration;
    duration.make_number() = session_duration();
    m_config->set("connection.session_duration", duration);
    m_config->set("connection.status", "up");
    std::string version;
    {
        mirn::rec_lock l(m_lock);
        version = m_remote_version;
    }
    m_config->set("connection.remote_version", version);
    string_map names;
    try {
        callback().cb_callback_names(names);
    } catch (...) {
    }
    std::set<std::string> keys;
    for (const auto &entry : names)
        keys.insert(entry.first);
    std::string announcement = "remote_call";
    mirn_packet<std::set<std::string>>::push(announcement, keys);
    mirn_packet<std::string>::push(announcement, std::string("c"));
    channel()->send(-1, netbuf::from_string(announcement));
    m_plugins->connected();
}

void session::connection_time(const std::string &command)
{
    const int64_t n = mirn::atoi(command.substr(16));
    {
        mirn::rec_lock l(m_lock);
        int64_t start = int64_t(mirn::to_time_t(m_clock->monotonic_ms())) - n;
        m_connection_start = start == 0 ? 1 : start;
    }
    qeljson::element duration;
    duration.make_number() = session_duration();
    m_config->set("connection.session_duration", duration);
}

void session::channel_secrets(const std::string &command)
{
    string_map m;
    try {
        std::string copy = command;
        mirn_packet<string_map>::pop(copy, m);
    } catch (...) {
        return;
    }
    if (!m.count("m_sid_string") || !m.count("m_key_string"))
        return;
    log("got sid string");
    if (!m.count("m_sec_1") || !m.count("m_sec_2"))
        return;
    try {
        channel()->secret_set({{"secret_local", m["m_sec_1"]}, {"secret_remote", m["m_sec_2"]}});
    } catch (...) {
    }
}

void session::send_remote_state(const string_map &state)
{
    std::string text = k_remote_state;
    mirn_packet<string_map>::push(text, state);
    channel()->send(-1, netbuf::from_string(text));
}

void session::send_remote_state(const std::string &key, const std::string &value)
{
    send_remote_state(string_map{{key, value}});
}

void session::clear_plugins() { m_plugins->clear(); }

void session::keep_alive_task()
{
    try {
        mirn::object<mirn::rptSafeChannel> ch = channel();
        bool up = false;
        if (ch) {
            mirn::mirn_lock();
            up = ch->connected();
            mirn::mirn_unlock();
        }
        if (up)
            ch->send(-1, netbuf::from_string("ping_call"));
        else
            rpc()->ping();
    } catch (...) {
    }
}

void session::channel_status(std::string status)
{
    if (status == "connected")
        m_plugins->query_server_plugins();
    mirn::object<session> keep = self();
    if (status == "session_connect")
        get_executor(ThreadPool::commands).post([keep] { keep->check_connection(); });
    get_executor(ThreadPool::commands).post([keep, status] { keep->channel_status_handle(status, 0); });
}

void session::channel_status_handle(std::string status, int)
{
    log("status " + status);
    m_config->set("connection.channel_status", status);
    if (status == "connected") {
        mirn::rec_lock l(m_lock);
        m_retry_counter = 0;
    } else if (status == "check_connect") {
        {
            mirn::rec_lock l(m_lock);
            m_retry_timer.clear(*m_clock);
        }
        reconnect_or_stop();
    } else if (status == "broken") {
        m_config->set("connection.to", "");
        reconnect_or_stop();
    } else if (status == "connect_failed") {
        bool allowed;
        {
            mirn::rec_lock l(m_lock);
            allowed = m_reconnect_allowed;
        }
        if (allowed) {
            schedule_retry();
        } else {
            try {
                channel()->stop(1, true);
            } catch (...) {
            }
        }
    } else if (status == "session_connect") {
        try {
            callback().cb_session_connect();
        } catch (...) {
        }
    } else if (status == "stopped") {
        teardown();
    }
}

void session::reconnect_or_stop()
{
    bool allowed;
    {
        mirn::rec_lock l(m_lock);
        allowed = m_reconnect_allowed;
    }
    if (allowed) {
        try {
            callback().cb_reconnecting();
        } catch (...) {
        }
        start(true);
        return;
    }
    try {
        channel()->stop(1, true);
    } catch (...) {
    }
}

void session::schedule_retry()
{
    mirn::object<session> keep = self();
    mirn::rec_lock l(m_lock);
    if (m_retry_counter >= 15)
        m_retry_counter = 14;
    ++m_retry_counter;
    m_retry_timer.clear(*m_clock);
    m_clock->run_after(&m_retry_timer.id, int64_t(m_retry_counter) * 2000, get_executor(ThreadPool::commands),
                       [keep] { keep->channel_status_handle("check_connect", 0); });
}

void session::teardown()
{
    log("stopping ...");
    mirn::object<session> keep = self();
    get_executor(ThreadPool::connect).post([keep] { keep->mux_disconnect(); });
    try {
        callback();
    } catch (...) {
        return;
    }
    log("clearing ...");
    mirn::object<mirn::rptSafeChannel> old;
    notification_ref notifier;
    {
        mirn::rec_lock l(m_lock);
        m_remote_version_seen = false;
        m_reconnect_allowed = false;
        old = std::move(m_channel);
        m_channel.reset();
        m_connection_start = 0;
        notifier = std::move(m_notification);
        m_notification = notification_ref();
    }
    try {
        clear_callback().cb_disconnected();
    } catch (...) {
    }
    get_executor(ThreadPool::commands).post([keep] { keep->clear_plugins(); });
    if (notifier) {
        try {
            notifier->notify(0, 0);
            if (notifier->has_slot())
                notifier->write_status({{"status", "stop"}});
        } catch (...) {
        }
    }
    log("done");
}

} // namespace qel_light
