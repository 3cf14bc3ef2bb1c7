#include "session.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/fs_notifier.h>
#include <mirn-rpt/data/lock_file.h>
#include <mirn-rpt/data/xstd_text.h>
#include <mirn-rpt/relay/auto_transport.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qel_light {

namespace {
// Filled once by the session layer's start-up; read from any thread.
std::atomic<mirn::tr_callback *> g_translator{nullptr};
std::atomic<bool> g_started{false};
mirn::executor g_executors[4];
} // namespace

mirn::tr_callback &get_translator()
{
    static mirn::tr_callback passthrough;
    mirn::tr_callback *t = g_translator.load();
    return t ? *t : passthrough;
}

std::string tr_session(const std::string &source)
{
    std::string out;
    get_translator().translate(out, "session", source);
    return out;
}

mirn::executor &get_executor(ThreadPool pool)
{
    return g_executors[int(pool) & 3];
}

void session::startup(mirn::tr_callback *translator)
{
    if (g_started.exchange(true))
        throw mirn::exception::function("startup");
    for (int i = 0; i < 4; ++i) {
        // Never destroyed: tasks may still be queued when the process ends.
        auto *pool = new mirn::thread_pool(1, 1000, mirn::thread::normal);
        g_executors[i] = pool->as_executor();
    }
    g_translator.store(translator);
}

// The clock seam's default: the library's clocks and timed scheduler.
int64_t session_clock::monotonic_ms() { return mirn::relative_time(); }

int64_t session_clock::wall_ms() { return xstd::get_ms_time(); }

void session_clock::run_after(int64_t *id, int64_t delay_ms, const mirn::executor &e, std::function<void()> task)
{
    mirn::schedule_task_executor(id, mirn::relative_time() + delay_ms, mirn::task_at, e,
                                 mirn::runnable::make(std::move(task)));
}

void session_clock::run_every(int64_t *id, int64_t period_ms, const mirn::executor &e, std::function<void()> task)
{
    if (e)
        mirn::schedule_task_executor(id, period_ms, mirn::task_every_after, e, mirn::runnable::make(std::move(task)));
    else
        mirn::schedule_task(id, period_ms, mirn::task_every_after, false, mirn::runnable::make(std::move(task)));
}

void session_clock::cancel(int64_t id) { mirn::cancel_task(id); }

void session_clock::sleep(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void session::timer_strct::clear(session_clock &clock)
{
    int64_t old = id;
    id = 0;
    if (old != 0) {
        try {
            clock.cancel(old);
        } catch (...) {
        }
    }
}

session::session()
    : downloader(m_lock), m_seq(std::string()), m_tag(m_seq.tag()), m_plugins(std::make_shared<plugin_hooks>()),
      m_clock(std::make_shared<session_clock>())
{
    m_factory = mirn::object<connection_factory>(new connection_factory(this));
}

session::~session()
{
    m_keepalive_timer.clear(*m_clock);
    m_check_timer.clear(*m_clock);
    m_retry_timer.clear(*m_clock);
}

mirn::object<session> session::self() { return mirn::object<session>(this); }

void session::init(configuration_ref configuration, notification_ref notification)
{
    m_config = std::move(configuration);
    m_notification = std::move(notification);
    set_progress_target(m_config);
    set_end_check([this](const mirn::refc_obj<plugin_def> &def) {
        mirn::object<session> keep = self();
        get_executor(ThreadPool::plugins).post([keep, def] {
            std::shared_ptr<plugin_hooks> hooks;
            {
                mirn::rec_lock l(keep->m_lock);
                hooks = keep->m_plugins;
            }
            try {
                hooks->plugins_prepare_download(def);
            } catch (...) {
            }
        });
    });
    m_plugins->init(false);
    m_config->set("connection.status", "down");
    m_config->set("connection.channel_status", "init");
}

void session::set_plugins(std::shared_ptr<plugin_hooks> hooks) { m_plugins = std::move(hooks); }

void session::set_relay_connector(std::shared_ptr<relay_connector> connector) { m_connector = std::move(connector); }

void session::set_clock(std::shared_ptr<session_clock> clock) { m_clock = std::move(clock); }

void session::set_channel_options(const mirn::rptSafeChannel::options &options) { m_channel_options = options; }

void session::log(const std::string &text) const { log_tagged("qellight", text); }

void session::log_tagged(const char *tag, const std::string &text) const
{
    mirn::errlog(tag, true, &m_tag).log(0, text);
}

session &session::callback()
{
    if (!m_callback_enabled.load())
        throw mirn::exception::function("callback");
    return *this;
}

session &session::clear_callback()
{
    int32_t was = m_callback_enabled.exchange(0);
    try {
        stop();
    } catch (...) {
    }
    if (!was)
        throw mirn::exception::function("clear_callback");
    return *this;
}

int64_t session::session_duration() const
{
    mirn::rec_lock l(m_lock);
    if (m_connection_start == 0)
        return 0;
    return int64_t(mirn::to_time_t(m_clock->monotonic_ms())) - m_connection_start;
}

mirn::object<mirn::rptSafeChannel> session::channel()
{
    mirn::rec_lock l(m_lock);
    return m_channel;
}

mirn::object<qel::control_rpc> session::rpc()
{
    mirn::rec_lock l(m_lock);
    return m_rpc;
}

mirn::object<relay_services> session::services()
{
    mirn::rec_lock l(m_lock);
    return m_services;
}

session::string_map session::features(const std::string &name)
{
    mirn::rec_lock l(m_lock);
    auto it = m_features.find(name);
    return it == m_features.end() ? string_map() : it->second;
}

bool session::is_connected()
{
    mirn::rec_lock l(m_lock);
    return m_channel && m_remote_version_seen;
}

int64_t session::last_peer_contact_ms() { return m_last_peer_contact.load(); }

namespace {

// The header of an error text with the configured server address, escaped:
// it comes from a command line or a grid file and lands inside markup.
std::string server_header(const std::string &source, const std::string &server)
{
    std::string text = tr_session(source);
    if (text.empty())
        text = "-";
    replace_all(text, "%1%", escape_html(server));
    return text;
}

// A description from a library or a peer, made safe for an HTML text.
std::string html_lines(const std::string &description)
{
    std::string text = escape_html(description);
    replace_all(text, "\r", "");
    replace_all(text, "\n", "<br/>");
    return text;
}

} // namespace

std::string session::get_lang_description(const qel::control_rpc::exception &e)
{
    static const std::map<int32_t, const char *> lines = {
        {qel::control_rpc::E_PROTOCOL, "[output=html]Protocol/network error."},
        {qel::control_rpc::E_ERROR, "[output=html]General/server error."},
        {qel::control_rpc::E_NOT_EXISTING, "[output=html]User or host does not exist."},
        {qel::control_rpc::E_RESOLVE, "[output=html]Error resolving hostname."},
        {qel::control_rpc::E_NOT_ALLOWED, "[output=html]Only privileged users are allowed to log into proxy."},
        {qel::control_rpc::E_ALREADY,
         "[output=html]Privileged user with provided username already exists, password is needed."},
        {qel::control_rpc::E_PASSWORD,
         "[output=html]Provided username/password is wrong.\nNote that the username/password is case sensitive."},
        {qel::control_rpc::E_WANT_TUNNEL, "[output=html]Only tunneled connections are available."},
        {qel::control_rpc::E_NO_H225, "[output=html]No local H.225 channel available."},
        {qel::control_rpc::E_UNAVAILABLE, "[output=html]Service unavailable."},
        {qel::control_rpc::E_DISABLED, "[output=html]Your account is disabled. Please contact administrator."},
        {qel::control_rpc::E_NO_SESSION, "[output=html]Session does not exist or not in session."},
        {qel::control_rpc::E_NO_ADMIN,
         "[output=html]User 'admin' is not allowed to get the code. Please use valid user."},
        {qel::control_rpc::E_MUST_LOGIN, "[output=html]You must login first."},
    };
    std::string text = server_header("[output=html]Server <_arg _T=\"srv\">%1%</_arg> reported error: <br/><br/>",
                                     m_config ? m_config->get("connect_params.original") : std::string());
    auto it = lines.find(e.code);
    text += tr_session(it == lines.end() ? "[output=html]General/server error." : it->second);
    return text;
}

std::string session::get_lang_description(const mirn::exception &e, bool connecting)
{
    const std::string server = m_config ? m_config->get("connect_params.original") : std::string();
    std::string text =
        connecting ? server_header("[output=html]Error connecting to server <_arg _T=\"srv\">%1%</_arg>!<br/><br/>", server)
                   : server_header("[output=html]Server <_arg _T=\"srv\">%1%</_arg> reported error: <br/><br/>", server);
    if (!connecting)
        return text;
    if (e.description() == mirn::find_transport_e)
        text += tr_session(std::string("[output=html]") + mirn::find_transport_e);
    else
        text += html_lines(e.description());
    return text;
}

void session::append_chat_session(const std::string &text, bool send, const char *sender, bool attach)
{
    string_map m;
    if (sender && *sender)
        m["tag"] = sender;
    m["send"] = send ? "true" : "false";
    m["text"] = text;
    m["translate"] = "false";
    m["header"] = "simple";
    if (attach)
        m["chat_attach"] = "true";
    mirn::netbuf payload;
    mirn_packet<string_map>::push(payload, m);
    m_plugins->invoke_callback("chat.append", payload);
}

void session::message(const std::string &name, mirn::netbuf &payload)
{
    if (name == "rec") {
        m_plugins->invoke_callback("rec.clear", payload);
        return;
    }
    std::string line = "Post message function [" + name + "]:";
    try {
        while (!payload.empty()) {
            std::string value;
            mirn_packet<std::string>::pop(payload, value);
            line += " [" + value + "]";
        }
    } catch (std::exception &) {
    }
    log_tagged("session_message", line);
}

void session::cb_message(const char *, const char *, int) {}

int session::cb_message_box(const char *, const char *, int) { return 0; }

void session::cb_channel_created(bool) {}

void session::cb_session_connect() {}

void session::cb_reconnecting() {}

void session::cb_query_plugins(std::vector<string_map> &plugins)
{
    mirn::object<qel::control_rpc> r = rpc();
    plugins = r->co_get_plugins();
}

void session::cb_callback_names(string_map &) {}

void session::cb_attached_sessions(mirn::netbuf &) { throw mirn::exception::function("cb_attached_sessions"); }

std::string session::kvsc_daemon_package_file() { throw mirn::exception::function("kvsc_daemon_package_file"); }

void session::cb_client_caps(std::set<std::string> &caps)
{
    try {
        mirn::netbuf empty;
        cb_attached_sessions(empty);
        caps.insert("rsess");
        caps.insert("rattach");
    } catch (...) {
    }
}

} // namespace qel_light

namespace qel_light {

int32_t session::side() const
{
    mirn::rec_lock l(m_lock);
    return m_side;
}

std::vector<session::string_map> session::plugin_list()
{
    mirn::rec_lock l(m_lock);
    return m_plugin_list;
}

notification_ref session::notification()
{
    mirn::rec_lock l(m_lock);
    return m_notification;
}


} // namespace qel_light
