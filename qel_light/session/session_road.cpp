// The connect road: from a new session to a running one with the operator,
// its reconnects, the relay services it opens and the ways a session ends.
#include "configuration_init.h"
#include "peer_transport.h"
#include "session.h"
#include "session_flags.h"

#include <mirn-rpt/core/init_hooks.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/json_element.h>
#include <mirn-rpt/net/util_sock.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ctime>

namespace qel_light {

// A close call in flight; done once its reply or its failure is in.
struct close_call {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;

    void finish()
    {
        {
            std::lock_guard<std::mutex> l(m);
            done = true;
        }
        cv.notify_all();
    }
    // A relay that neither answers nor breaks the link holds the teardown
    // for a bounded time only.
    void wait_bounded()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(5), [this] { return done; });
    }
};

using mirn::netbuf;

void session::connect()
{
    {
        mirn::rec_lock l(m_lock);
        if (m_side != 0)
            throw mirn::exception::function("connect");
        m_callback_enabled.store(1);
        m_side = 2;
    }
    m_plugins->init(true);
    start(false);
}

void session::start(bool delay)
{
    {
        mirn::rec_lock l(m_lock);
        if (m_connect_started)
            return;
        m_connect_started = true;
    }
    log(mirn::format("starting server_connect_thread with executor delay: %1%", delay));
    mirn::object<session> keep = self();
    auto road = [keep] { keep->connect_to_server(0); };
    if (!delay) {
        get_executor(ThreadPool::connect).post(road);
        return;
    }
    int64_t id = 0;
    m_clock->run_after(&id, 200, get_executor(ThreadPool::connect), road);
}

void session::connection_data(string_map &data)
{
    data = m_config->get_map("platform_info");
    data["language"] = get_translator().language();
    data["CP_addr"] = m_config->get("connect_params.original");
    data["timestamp"] = std::to_string(static_cast<long long>(std::time(nullptr)));
    if (m_side != 2)
        return;
    try {
        if (flag_rsess_rattach_refactor.enabled()) {
            std::set<std::string> caps;
            callback().cb_client_caps(caps);
            if (!caps.empty())
                data["caps"] = xstd::join(";", std::vector<std::string>(caps.begin(), caps.end()));
        } else {
            netbuf empty;
            callback().cb_attached_sessions(empty);
            data["caps"] = "rsess;rattach";
        }
    } catch (...) {
    }
}

void session::serve_features()
{
    std::map<std::string, string_map> features;
    std::vector<string_map> list;
    {
        mirn::rec_lock l(m_lock);
        features = m_features;
        list = m_plugin_list;
    }
    std::set<std::string> unknown;
    for (const auto &[name, params] : features) {
        bool served = false;
        if (flag_check_loaded_plugins.enabled() && m_plugins->plugin_is_loaded(name))
            served = true;
        for (const string_map &d : list) {
            auto it = d.find("name");
            if (it != d.end() && it->second == name)
                served = true;
        }
        if (!served) {
            log(mirn::format("unknown features for plugin %1% %2%", name, cgi_get_param(params, urlencode_strict)));
            unknown.insert(name);
        }
    }
    if (!unknown.empty())
        rpc()->co_features_unknown(unknown);
}

void session::connect_to_server(int)
{
    mirn::object<session> keep = self();
    log("connect_to_server");
    {
        mirn::rec_lock l(m_lock);
        m_connect_started = false;
    }
    const bool known = !m_config->get("session_params.sid_string").empty();
    mirn::object<mirn::rptSafeChannel> attempt_channel = channel();
    mirn::object<mirn::rptSafeChannel> stop_on_failure;
    bool new_channel = false;
    bool secrets_restored = false;
    if (attempt_channel) {
        log("reconnecting");
    } else {
        attempt_channel = mirn::object<mirn::rptSafeChannel>(new mirn::rptSafeChannel(
            m_side == 2, -2, mirn::object<mirn::rptSafeChannelSink>(keep), m_channel_options));
        if (!m_config->get("session_params.resume_session_string").empty()) {
            attempt_channel->secret_reveal(false);
        } else {
            attempt_channel->secret_set(m_config->get_map("reconnect_params"));
            secrets_restored = true;
            if (m_side == 2 && !m_config->get("session_params.attach_session").empty())
                attempt_channel->secret_reveal(true);
        }
        stop_on_failure = attempt_channel;
        new_channel = true;
    }

    std::string error;
    bool ended = false;
    for (;;) {
        brake_sink(false);
        log("trying to connect");
        error.clear();
        try {
            establish_mux_channels(false);
            string_map data;
            connection_data(data);
            log("Product info: [" + cgi_get_param(data, urlencode_strict) + "]");
            if (known)
                rpc()->co_send_connection_data(data);
            if (new_channel)
                cb_channel_created(false);
            rpc_resolve_session(attempt_channel);
            m_plugins->invoke_callback("rec.resend", netbuf());
            log("opening session channel");
            rpc()->co_check_graceful();
            rpc()->co_language(get_translator().language());
            bool need_list;
            {
                mirn::rec_lock l(m_lock);
                need_list = m_plugin_list.empty();
            }
            if (need_list) {
                log("getting plugins");
                std::vector<string_map> list;
                callback().cb_query_plugins(list);
                mirn::rec_lock l(m_lock);
                m_plugin_list = std::move(list);
            }
            serve_features();
            if (new_channel) {
                const std::string code = m_config->get("session_params.code");
                notification_ref n;
                {
                    mirn::rec_lock l(m_lock);
                    n = m_notification;
                }
                if (!code.empty() && n) {
                    n->notify(1, uint64_t(mirn::atoi(code)));
                    if (n->has_slot())
                        n->write_status({{"code", code}, {"status", "connecting"}});
                }
                // Published before it starts: its thread may report a
                // status at once (a fetch that fails fast), and the status
                // handler acts on the session's channel.
                {
                    mirn::rec_lock l(m_lock);
                    m_channel = attempt_channel;
                }
                attempt_channel->start(mirn::object<mirn::rptChannelFactory>(m_factory), -1,
                                       netbuf::from_string(std::string("version ") + light_version));
                stop_on_failure.reset();
            } else {
                attempt_channel->reconnect();
            }
            if (secrets_restored) {
                m_config->erase("reconnect_params");
                if (m_side == 2)
                    m_config->erase("session_params.attach_session");
            }
        } catch (mirn::repeat_connect &) {
            log("repeating");
            if (m_connector)
                m_connector->forget_transport();
            mirn::object<relay_services> old;
            {
                mirn::rec_lock l(m_lock);
                old = std::move(m_services);
                m_services.reset();
            }
            try {
                if (old)
                    old->disconnect();
            } catch (...) {
            }
            continue;
        } catch (qel::control_rpc::exception &e) {
            log(mirn::format("got exception %1%", e.code));
            if (e.code == qel::control_rpc::E_PAUSE_SESSION) {
                log("pausing session");
                m_config->erase("connect_params");
                connect_file_clear(true);
                brake_sink(true);
                schedule_handle_command("close_connection_cc");
                ended = true;
            } else if (e.code == qel::control_rpc::E_NO_SESSION && known) {
                brake_sink(true);
                schedule_handle_command("close_connection_cc");
                ended = true;
            } else {
                error = get_lang_description(e);
            }
        } catch (mirn::exception &e) {
            error = get_lang_description(e, false);
        } catch (std::string &text) {
            error = text;
        } catch (...) {
            log("unknown error");
            mirn::drop_dead();
        }
        break;
    }

    if (!error.empty()) {
        log("err: " + error);
        if (known) {
            stop_on_failure.reset();
            channel_status("connect_failed");
        } else {
            brake_sink(true);
            schedule_handle_command("close_connection_cc");
            try {
                callback().cb_error(error);
            } catch (...) {
            }
        }
    } else if (!ended) {
        after_connect();
    }
    if (stop_on_failure) {
        try {
            stop_on_failure->stop(1, false);
        } catch (...) {
        }
    }
}

void session::after_connect()
{
    bool message_pending, info_pending;
    {
        mirn::rec_lock l(m_lock);
        message_pending = m_session_message;
        info_pending = m_session_info;
    }
    try {
        const std::string text = m_config->get("options.session-message");
        if (message_pending && !text.empty()) {
            // The message is the operator's URL query: its values may be
            // anything, so only its length is logged.
            log(mirn::format("Sending session message (%1% bytes)", text.size()));
            mirn::object<relay_services> s = services();
            netbuf type;
            mirn_packet<std::string>::push(type, std::string("client"));
            s->send_message("software_type", type);
            string_map query = cgi_parse_param(text, '&', '=');
            query["actionType"] = "cmd";
            netbuf payload;
            mirn_packet<std::string>::push(payload, std::string("session_message"));
            mirn_packet<string_map>::push(payload, query);
            s->send_message("message", payload);
        }
        if (info_pending) {
            log("checking session info");
            string_map info;
            rpc()->co_get_session_info(info);
            auto it = info.find("username");
            if (it != info.end())
                m_config->set("session_params.username", it->second);
        }
        mirn::rec_lock l(m_lock);
        m_session_message = false;
        m_session_info = false;
    } catch (...) {
    }
    if (flag_delay_network_interfaces.enabled()) {
        bool pending;
        {
            mirn::rec_lock l(m_lock);
            pending = m_pending_network_interfaces;
        }
        if (pending) {
            try {
                rpc()->co_network_interfaces(mirn::get_nifs(true));
                mirn::rec_lock l(m_lock);
                m_pending_network_interfaces = false;
            } catch (...) {
            }
        }
    }
    mirn::object<session> keep = self();
    get_executor(ThreadPool::commands).post([keep] { keep->post_running(); });
}

void session::post_running()
{
    try {
        callback().cb_running();
    } catch (...) {
    }
}

void session::establish_mux_channels(bool skip_timers)
{
    log("establish_mux_channels");
    m_config->set("connection.to", "...");
    std::string error;
    mirn::object<relay_services> opened;
    try {
        if (!m_connector)
            throw mirn::exception::function("establish_mux_channels");
        opened = m_connector->open(*this);
        callback().cb_connected();
        mirn::object<qel::control_rpc> client(new qel::control_rpc(opened->rpc_link()));
        const std::string bound = m_config->get("options.rpc_call_timeout");
        if (mirn::atoi(bound) > 0)
            client->set_call_timeout_ms(int64_t(mirn::atoi(bound)) * 1000);
        mirn::object<mirn::SRDownloader> transfers;
        try {
            transfers = opened->plugin_downloader(sink_handle());
        } catch (...) {
            log("no plugin downloads on this connection");
        }
        set_plugin_transfers(transfers);
        {
            mirn::rec_lock l(m_lock);
            m_rpc = client;
            m_close_call.reset();
            m_services = opened;
            m_check_timer.clear(*m_clock);
            m_keepalive_timer.clear(*m_clock);
            m_retry_timer.clear(*m_clock);
        }
        if (!skip_timers) {
            mirn::object<session> keep = self();
            mirn::rec_lock l(m_lock);
            m_clock->run_every(&m_keepalive_timer.id, 30000, mirn::executor(), [keep] { keep->keep_alive_task(); });
            m_clock->run_every(&m_check_timer.id, 20000, get_executor(ThreadPool::commands), [keep] {
                try {
                    keep->check_connection();
                } catch (...) {
                }
            });
        }
        log("done");
    } catch (qel::control_rpc::exception &e) {
        {
            mirn::rec_lock l(m_lock);
            m_reconnect_allowed = false;
        }
        connect_file_clear(true);
        error = get_lang_description(e);
    } catch (std::string &text) {
        error = text;
    } catch (mirn::exception &e) {
        error = get_lang_description(e, true);
    } catch (...) {
        error = "unknown error";
    }
    if (error.empty()) {
        std::string server = opened->server();
        if (server.compare(0, 6, "server") == 0 && server.size() > 6 && std::isdigit((unsigned char)server[6])) {
            size_t end = 6;
            while (end < server.size() && std::isdigit((unsigned char)server[end]))
                ++end;
            server = server.substr(6, end - 6);
        }
        m_config->set("connection.to", server);
        return;
    }
    std::string progress = m_connector ? m_connector->progress() : std::string();
    if (!progress.empty()) {
        progress = escape_html(progress);
        replace_all(progress, "\r", "");
        replace_all(progress, "\n", "<br/>");
        std::string line = tr_session("[output=html]Connecting through: <_arg _T=\"progress\">%1%</_arg>");
        replace_all(line, "%1%", progress);
        error += "<br/><br/>" + line + "<br/><br/>";
    }
    log("failed");
    throw error;
}

mirn::object<mirn::rptChannelLink> session::connection_factory::get_channel(mirn::object<mirn::rptChannelSink> sink)
{
    std::string error;
    try {
        return m_session->establish_session_channels(sink);
    } catch (mirn::repeat_connect &) {
        throw;
    } catch (qel::control_rpc::exception &e) {
        m_session->connect_file_clear(true);
        error = m_session->get_lang_description(e);
    } catch (mirn::exception &e) {
        error = m_session->get_lang_description(e, false);
    } catch (std::string &text) {
        error = text;
    }
    m_session->log("get_channel error: " + error);
    {
        mirn::rec_lock l(m_session->m_lock);
        m_session->m_reconnect_allowed = false;
    }
    // The channel's thread catches library exceptions only: the text travels
    // in one.
    throw mirn::exception(error);
}

mirn::object<mirn::rptChannelLink> session::establish_session_channels(mirn::object<mirn::rptChannelSink> sink)
{
    log("establish_session_channels");
    // No CA, no channel: a host that cannot check the desk talks to nobody.
    const peer_tls tls = load_peer_tls();
    try {
        mirn::object<relay_services> s = services();
        return make_peer_link(tls, [&s](mirn::object<rptTransportSink> upper) { return s->session_transport(upper); },
                              sink);
    } catch (mirn::repeat_connect &) {
        throw;
    } catch (mirn::exception &e) {
        log("error in start2: " + e.description());
        throw mirn::repeat_connect();
    }
}

void session::brake_sink(bool full)
{
    mirn::object<qel::control_rpc> r;
    mirn::object<relay_services> s;
    {
        mirn::rec_lock l(m_lock);
        r = std::move(m_rpc);
        m_rpc.reset();
        s = std::move(m_services);
        m_services.reset();
        set_plugin_transfers(mirn::object<mirn::SRDownloader>());
        m_keepalive_timer.clear(*m_clock);
        m_retry_timer.clear(*m_clock);
        if (full)
            m_check_timer.clear(*m_clock);
    }
    try {
        if (s)
            s->disconnect();
    } catch (...) {
    }
}

void session::mux_disconnect()
{
    mirn::object<relay_services> s = services();
    brake_sink(true);
    try {
        if (s)
            s->disconnect();
    } catch (...) {
    }
}

void session::stop() { begin_stop(false); }

std::shared_ptr<close_call> session::begin_stop(bool answer)
{
    log("stop");
    if (m_config && m_config->get("session_params.ignore_stop") == "true") {
        log("ignoring stop command...");
        return nullptr;
    }
    {
        // A retry already due would run the road again for a stopped
        // session, and holds it alive until then.
        mirn::rec_lock l(m_lock);
        m_reconnect_allowed = false;
        m_retry_timer.clear(*m_clock);
    }
    connect_file_clear(true);
    mirn::object<qel::control_rpc> r = rpc();
    if (!r)
        return nullptr;
    std::shared_ptr<close_call> pending;
    {
        // The relay answers our close with its own "close_connection": that
        // stop waits for the call already made instead of making another.
        mirn::rec_lock l(m_lock);
        if (answer && m_close_call)
            return m_close_call;
        pending = m_close_call = std::make_shared<close_call>();
    }
    mirn::scheduler_pool().post([r, pending] {
        try {
            r->co_close_session();
        } catch (...) {
        }
        pending->finish();
    });
    return pending;
}

void session::stop_and_end_channel()
{
    std::shared_ptr<close_call> pending = begin_stop(true);
    if (!pending) {
        try {
            channel()->stop(0, true);
        } catch (...) {
        }
        return;
    }
    // Stopping the channel tears the relay link down; the close call must be
    // out by then or the session stays open on the relay.
    mirn::object<session> keep = self();
    mirn::scheduler_pool().post([keep, pending] {
        pending->wait_bounded();
        try {
            keep->channel()->stop(0, true);
        } catch (...) {
        }
    });
}

void session::force_stop()
{
    log("force stop");
    {
        mirn::rec_lock l(m_lock);
        m_reconnect_allowed = false;
    }
    connect_file_clear(true);
    try {
        channel()->stop(5, false);
    } catch (...) {
    }
}

void session::check_connection()
{
    try {
        mirn::object<mirn::rptSafeChannel> ch = channel();
        {
            mirn::rec_lock l(m_lock);
            if (!ch || m_connection_start == 0)
                return;
        }
        const int64_t now = m_clock->wall_ms();
        const int64_t idle = now - last_peer_contact_ms();
        if (idle > 40000) {
            bool report = false;
            {
                mirn::rec_lock l(m_lock);
                if (m_remote_version_seen) {
                    m_remote_version_seen = false;
                    report = true;
                } else {
                    report = now - m_last_inactivity_report >= 80000;
                }
                if (report)
                    m_last_inactivity_report = now - 41000;
            }
            if (report) {
                append_chat_session(tr_session("[output=gui]Connection inactive."), false, "client", false);
                m_config->set("connection.status", "down");
            }
            return;
        }
        bool seen;
        {
            mirn::rec_lock l(m_lock);
            seen = m_remote_version_seen;
        }
        if (seen)
            return;
        mirn::mirn_lock();
        const bool up = ch->connected();
        mirn::mirn_unlock();
        if (!up)
            return;
        {
            mirn::rec_lock l(m_lock);
            m_remote_version_seen = true;
        }
        append_chat_session(tr_session("[output=gui]Connection reestablished."), false, "client", false);
        m_config->set("connection.status", "up");
    } catch (...) {
    }
}

} // namespace qel_light
