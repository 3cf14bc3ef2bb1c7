#include "jox_control_rpc.h"

#include "jox_client_object.h"

#include "jox_control_internal.h"
#include "jox_mux_struct.h"
#include "jox_save_event.h"

#include <qel_ondurix/shell/jox_utils.h>
#include <qel_ondurix/shell/jox_version.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/signals.h>
#include <mirn-rpt/core/timebase.h>

#include <chrono>
#include <thread>

namespace qel_jox {

namespace {

const char tag[] = "control_rpc";

int64_t schedule_every(int64_t period_ms, const mirn::executor &where, const mirn::runnable &task)
{
    int64_t id = -1;
    mirn::schedule_task_executor(&id, period_ms, mirn::task_every_after, where, task);
    return id;
}

// How deep the current thread is inside notification calls of any
// connection: a clear from inside a call must not wait for itself.
thread_local int t_delivering = 0;

} // namespace

std::string mask_secret(const std::string &secret) { return "***(" + std::to_string(secret.size()) + ")"; }

control_rpc::timers_t control_rpc::g_timers = {&mirn::relative_time, &schedule_every, &mirn::cancel_task};

control_rpc::exits_t &control_rpc::g_exits()
{
    static exits_t exits;
    static bool made = false;
    if (!made) {
        made = true;
        reset_exits();
    }
    return exits;
}

void control_rpc::reset_exits()
{
    exits_t &e = g_exits();
    e.fatal = [] { fatal_stop(); };
    e.terminate = [] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        mirn::errlog::wait_for_flush();
        mirn::silent_terminate(false);
    };
}

control_rpc::control_rpc(const connection_def &def)
    : grant_lock(jox_utils::grant_lock_name()), definition(def)
{
    last_activity = g_timers.now();
}

control_rpc::~control_rpc() { clean_timers(); }

control_rpc::notification_ref control_rpc::begin_call()
{
    std::lock_guard<mirn::rec_mutex> l(mutex);
    if (!notify)
        return {};
    std::lock_guard<std::mutex> c(m_calls_mutex);
    ++m_calls;
    ++t_delivering;
    return notify;
}

void control_rpc::end_call()
{
    --t_delivering;
    std::lock_guard<std::mutex> c(m_calls_mutex);
    if (--m_calls == 0)
        m_calls_done.notify_all();
}

mirn::refc_obj<control_rpc> control_rpc::start_connect_rpc(const connection_def &def, notification_ref sink,
                                                           mirn::refc_obj<on_demand_rpc> listener)
{
    std::string key;
    try {
        key = def.get_grid_conf();
    } catch (const mirn::exception &) {
    }
    jox_log(tag, "starting new connection thread to %2% - %1%", key, int(def.location));
    jox_log(tag, "before new control_rpc");
    mirn::refc_obj<control_rpc> rpc(new control_rpc(def));
    {
        std::lock_guard<mirn::rec_mutex> l(rpc->mutex);
        rpc->notify = std::move(sink);
    }
    if (g_server_mode.load() && listener) {
        rpc->on_demand = listener;
        rpc->on_demand_hold = listener->hold(2);
    }
    jox_log(tag, "creating server connect thread...");
    jox_log(tag, "executing on thread pool...");
    server_connect_thread::start(def, sink_ref(rpc.raw()));
    return rpc;
}

void control_rpc::clear_notifications()
{
    notification_ref gone;
    {
        std::lock_guard<mirn::rec_mutex> l(mutex);
        gone = std::move(notify);
        notify.reset();
    }
    if (t_delivering == 0) {
        std::unique_lock<std::mutex> c(m_calls_mutex);
        m_calls_done.wait(c, [this] { return m_calls == 0; });
    }
}

control_rpc::notification_ref control_rpc::notify_object() const
{
    std::lock_guard<mirn::rec_mutex> l(mutex);
    return notify;
}

std::string control_rpc::get_domain_setting_item(const std::string &key) const
{
    std::lock_guard<mirn::rec_mutex> l(mutex);
    auto it = domain_settings.find(key);
    return it == domain_settings.end() ? std::string() : it->second;
}

std::string control_rpc::get_log_name(const char *text) const
{
    return std::string(text) + "(" + std::to_string(relay_id) + ")";
}

void control_rpc::clean_timers()
{
    int64_t ping = -1, token = -1;
    {
        mirn::global_lock l;
        std::swap(ping, ping_task);
        std::swap(token, token_task);
    }
    for (int64_t id : {ping, token})
        if (id != -1) {
            try {
                g_timers.cancel(id);
            } catch (...) {
            }
        }
}

void control_rpc::start_ping_task()
{
    notification_ref sink = notify_object();
    if (!sink)
        return;
    mirn::executor where;
    try {
        where = sink->get_ping_executor();
    } catch (...) {
        return;
    }
    mirn::refc_obj<control_rpc> self(this);
    int32_t period;
    {
        mirn::global_lock l;
        period = ping_period_ms;
    }
    const int64_t id = g_timers.every(period, where, mirn::runnable::make([self] { self->do_ping(); }));
    mirn::global_lock l;
    ping_task = id;
}

void control_rpc::connected()
{
    online = true;
    std::string language = "en";
    if (notification_ref sink = notify_object()) {
        try {
            const std::string current = sink->get_current_language();
            if (!current.empty())
                language = current;
        } catch (...) {
        }
    }
    co_set_language(language);
    {
        mirn::global_lock l;
        last_activity = g_timers.now();
    }
    start_ping_task();
    std::string key;
    try {
        key = definition.get_grid_conf();
    } catch (const mirn::exception &) {
    }
    jox_log(tag, "connection established %1%-%2%", int(definition.location), key);
    co_send_protocol(jox_version());
    deliver([](control_rpc_notification &n) { n.connected(); });
}

void control_rpc::send_login()
{
    std::string user, password;
    try {
        user = definition.get_user();
        password = definition.get_user_password();
    } catch (const mirn::exception &) {
    }
    if (user.empty() || password.empty()) {
        jox_log(tag, "no password provided");
        deliver([](control_rpc_notification &n) { n.login(false); });
        return;
    }
    co_login_plaintext(definition.get_server(), user, password);
}

void control_rpc::do_ping()
{
    const int64_t now = g_timers.now();
    int64_t elapsed, period;
    {
        mirn::global_lock l;
        elapsed = now - last_activity;
        period = ping_period_ms;
    }
    if (elapsed < period + 30000) {
        try {
            co_ping();
        } catch (const mirn::exception &e) {
            jox_log(tag, "ping failed: %1%", e.description());
        }
        return;
    }
    jox_log(tag, "ping is missing: %1%", elapsed);
    disconnect();
}

void control_rpc::broken()
{
    clean_timers();
    online = false;
    std::string key;
    try {
        key = definition.get_grid_conf();
    } catch (const mirn::exception &) {
    }
    jox_log(tag, "connection broken %1%-%2%", int(definition.location), key);
    deliver([](control_rpc_notification &n) { n.broken(); });
}

void control_rpc::handler_missing()
{
    deliver([](control_rpc_notification &n) {
        n.handle_error_code("login", {"qel_jox", "Qel Ondurix module is not present on this server."});
    });
}

void control_rpc::download_status(const std::string &id, const std::string &status, const std::string &text,
                                  uint64_t number)
{
    deliver([&](control_rpc_notification &n) { n.download_status(id, status, text, number); });
}

void control_rpc::stop()
{
    jox_log(tag, "stop");
    co_stop(3);
}

void control_rpc::missing_channels(mux_struct *relay)
{
    int64_t programs = -1, actions = -1, ch;
    {
        mirn::global_lock l;
        if (relay) {
            programs = relay->programs_channel;
            actions = relay->actions_channel;
        }
        ch = channel;
    }
    jox_log(tag, "no download channel established prog=%1%,act=%2%,ch=%3%", programs, actions, ch);
    try {
        stop();
    } catch (...) {
    }
    // Only this connection leaves the relay connection; the others on it,
    // the relay connection itself and the process go on.
    if (relay) {
        try {
            relay->missing_channels(sink_ref(this));
        } catch (...) {
        }
    }
}

void control_rpc::co_save_jox_event(const std::string &client, const std::string &kind, const std::string &status)
{
    save_event event(kind, definition, true);
    event.fields["status"] = status;
    client_ref object = get_client_object(client);
    if (object)
        event.info(object->info);
    event.fields["session"] = client;
    jox_log(tag, "co_save_jox_event %1% from %2%(%3%)", kind, status, bool(object));
}

void control_rpc::release_on_demand()
{
    on_demand_hold.reset();
    on_demand.reset();
}

} // namespace qel_jox
