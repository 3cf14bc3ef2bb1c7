#include "recording_session.h"

#include "recorder.h"
#include "recording_files.h"

#include <qel_light/plugins/common/builtin_frame.h>
#include <qel_light/plugins/common/once_bool.h>
#include <qel_light/plugins/common/tagged_log.h>

#include <qel_light/common/init_ifc.h>
#include <qel_light/common/plugin_state.h>
#include <qel_light/common/state_notify_ifc.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/files.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

flag::item flag_recording_consent("2017-11-20 support for recording consent", false);

namespace plugin_recording {

std::atomic<int32_t> g_recording_socket_count{0};
std::atomic<int32_t> g_recording_session_count{0};
std::atomic<int32_t> g_recording_options_count{0};
std::atomic<int32_t> g_recording_remote_host_notify_count{0};

namespace {

using element = qeljson::element;
using mirn::netbuf;
std::atomic<int64_t> g_wait_ms{5000};
// How long the local user may take to answer the peer's request.
constexpr int64_t k_answer_wait_ms = 600000;

using builtin::log_tagged;
using builtin::once_bool;

element string_element(const std::string &s)
{
    element e;
    e.make_string() = s;
    return e;
}

class recording_session;

class recording_socket final : public plugin_abi::socket_sink, public mirn::refc_obj_class {
public:
    recording_socket(recording_session *s, plugin_abi::socket_trans *t);
    ~recording_socket() override;
    int32_t AddRef() override { return add_reference(); }
    int32_t Release() override
    {
        const int32_t left = drop_reference();
        if (left == 0)
            delete this;
        return left;
    }
    int32_t version() override { return 1; }
    void closed() override;
    void opened() override;
    void nop() override {}
    void received(void *handle) override;
    void command(void *) override {}

private:
    std::mutex m_lock;
    recording_session *m_session;
    mirn_abi::refc_obj<plugin_abi::socket_trans> m_trans;
    builtin::counted<&g_recording_socket_count> m_count;
};

class recording_session final : public plugin_abi::session_plugin_ifc_v2,
                                public plugin_abi::callback_ifc,
                                public mirn::refc_obj_class {
public:
    explicit recording_session(plugin_abi::session_program_ifc *program);

    int32_t AddRef() override { return add_reference(); }
    int32_t Release() override
    {
        const int32_t left = drop_reference();
        if (left == 0)
            delete this;
        return left;
    }
    int32_t version() override { return 2; }
    void close() override;
    int32_t start() override { return 10; }
    int32_t set_remote_version(int32_t level) override
    {
        m_remote_level = level;
        return level == 1 || level == 10;
    }
    plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *t) override
    {
        return new recording_socket(this, t);
    }
    void started() override;

    int32_t call(xapi_in<std::string> name, void *data) override
    {
        if (name.str() != "rec.data" || !data)
            return 0;
        mirn::refc_obj<qel_recording::recorder_i> r;
        {
            std::lock_guard<std::mutex> l(m_recorder_lock);
            r = m_recorder;
        }
        if (r)
            r->add_packet(netbuf(xapi_in<netbuf>{data}));
        return 0;
    }

    // From the socket.
    void socket_linked(plugin_abi::socket_trans *t);
    void socket_received(const netbuf &data, plugin_abi::socket_trans *t);

    // From the option callbacks, on the executor.
    element option(const std::string &name, const element &value);
    mirn::fut<element> consent_start();

    void remote_host_changed();
    plugin::state &state() { return m_state; }
    bool closed() const { return m_closed.load(); }

private:
    struct options_callback;
    struct host_watch;
    struct question;

    template <class F>
    void post(F f)
    {
        mirn::refc_obj<recording_session> self(this);
        m_exec.post([self, f]() mutable { f(*self.get()); });
    }
    // Runs f(timed_out) on the executor once the peer's host name is known,
    // at close, or after the wait.
    void after_remote_host(std::function<void(bool timed_out)> f);
    void start_on_connect(bool timed_out);
    void start_on_socket(bool timed_out);
    void start_after_consent(bool silent, bool granted);
    std::shared_ptr<once_bool> renew_consent();
    bool request_permission();
    void ask(const mirn::fut<element> &answer);
    void answer_permission(const element *value, bool failed, const std::string &why,
                           const mirn_abi::refc_obj<plugin_abi::socket_trans> &channel);
    void begin_file(std::unique_ptr<qel_recording::rec_file> file, bool silent, bool reset);
    bool settings_start_value(std::string &value);
    std::string setting(const std::string &key);
    void send_peer(const netbuf &message);

    mirn::refc_obj<qel_recording::recorder_i> recorder()
    {
        std::lock_guard<std::mutex> l(m_recorder_lock);
        return m_recorder;
    }
    // The session program until close, which may run on another thread.
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> program()
    {
        std::lock_guard<std::mutex> l(m_recorder_lock);
        return m_program;
    }

    plugin::state m_state;
    plugin::state m_node;
    mirn::qexecutor m_exec;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    std::atomic<int32_t> m_remote_level{0};
    std::mutex m_recorder_lock;
    mirn::refc_obj<qel_recording::recorder_i> m_recorder;
    long long m_released = 0;
    bool m_consent_flag = false;
    bool m_ask_consent = false;
    std::shared_ptr<once_bool> m_remote_host = std::make_shared<once_bool>();
    std::mutex m_consent_lock;
    std::shared_ptr<once_bool> m_consent = std::make_shared<once_bool>();
    mirn::rec_mutex m_socket_lock;
    mirn_abi::refc_obj<plugin_abi::socket_trans> m_peer;
    bool m_start_pending = false;
    // The local user's answer to the peer's request while it is awaited, and
    // the channel of the latest request it answers (executor only).
    std::shared_ptr<question> m_question;
    mirn_abi::refc_obj<plugin_abi::socket_trans> m_question_channel;
    mirn_abi::refc_obj<options_callback> m_options;
    mirn_abi::refc_obj<host_watch> m_watch;
    std::atomic<bool> m_closed{false};
    std::mutex m_timer_lock;
    std::vector<int64_t> m_timers; // the waits for the host name, cancelled at close
    builtin::counted<&g_recording_session_count> m_count;
};

struct recording_session::options_callback final : plugin::state_callback_proxy {
    options_callback(recording_session *s, const mirn::executor &e) : plugin::state_callback_proxy(e), session(s) {}
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &name, const element &value) override
    {
        mirn::refc_obj<recording_session> s = held();
        return s ? s->option(name, value) : element();
    }
    mirn::fut<element> handle_callback_ex(const std::string &name, const element &value) override
    {
        if (name == "start") {
            if (mirn::refc_obj<recording_session> s = held())
                return s->consent_start();
        }
        return plugin::state_callback_proxy::handle_callback_ex(name, value);
    }
    mirn::refc_obj<recording_session> held()
    {
        std::lock_guard<std::mutex> l(lock);
        return session;
    }
    void drop()
    {
        std::lock_guard<std::mutex> l(lock);
        session.reset();
    }
    std::mutex lock;
    mirn::refc_obj<recording_session> session;
    builtin::counted<&g_recording_options_count> count;
};

struct recording_session::host_watch final : plugin_abi::state_notify_ifc, mirn::refc_obj_class {
    explicit host_watch(recording_session *s) : session(s) {}
    int32_t AddRef() override { return add_reference(); }
    int32_t Release() override
    {
        const int32_t left = drop_reference();
        if (left == 0)
            delete this;
        return left;
    }
    void changed(xapi_in<std::string>) override
    {
        mirn::refc_obj<recording_session> s;
        {
            std::lock_guard<std::mutex> l(lock);
            s = session;
        }
        if (s)
            s->remote_host_changed();
    }
    void drop()
    {
        std::lock_guard<std::mutex> l(lock);
        session.reset();
    }
    std::mutex lock;
    mirn::refc_obj<recording_session> session;
    builtin::counted<&g_recording_remote_host_notify_count> count;
};

// The local user's answer to one request of the peer. Decided once: by the
// answer, by the time bound or by the close; it holds the session only until
// then, and no thread waits for it.
struct recording_session::question {
    std::mutex lock;
    mirn::refc_obj<recording_session> session;
    int64_t timer = 0;

    void decide(std::optional<element> value, const std::string &why)
    {
        mirn::refc_obj<recording_session> s;
        int64_t t = 0;
        {
            std::lock_guard<std::mutex> l(lock);
            s = std::move(session);
            session.reset();
            t = timer;
        }
        if (!s)
            return;
        if (t)
            mirn::cancel_task_id(t);
        s->post([value, why](recording_session &s) {
            s.m_question.reset();
            mirn_abi::refc_obj<plugin_abi::socket_trans> asked = std::move(s.m_question_channel);
            s.m_question_channel.reset();
            if (!s.closed())
                s.answer_permission(value ? &*value : nullptr, !value, why, asked);
        });
    }
};

void recording_session::ask(const mirn::fut<element> &answer)
{
    auto q = std::make_shared<question>();
    q->session = mirn::refc_obj<recording_session>(this);
    m_question = q;
    // The bound first, so that an answer already given cancels it.
    int64_t id = 0;
    mirn::fut<int> timer = mirn::ptimer(mirn::relative_time_now() + k_answer_wait_ms, &id);
    {
        std::lock_guard<std::mutex> l(q->lock);
        q->timer = id;
    }
    {
        std::lock_guard<std::mutex> l(m_timer_lock);
        m_timers.push_back(id);
    }
    using outcome_t = mirn::svar2<element, mirn::exception>;
    mirn::pcall_(
        mirn::executor::immediate(),
        [q](const outcome_t &outcome) {
            if (outcome.tag() == 1)
                q->decide(outcome.get<1>(), std::string());
            else
                q->decide(std::nullopt, outcome.tag() == 2 ? outcome.get<2>().what() : "unhandled");
            return 0;
        },
        mirn::pcatch(mirn::executor::immediate(), answer));
    mirn::pcall_(
        mirn::executor::immediate(),
        [q](int) {
            q->decide(std::nullopt, "/timeout");
            return 0;
        },
        timer);
}

recording_session::recording_session(plugin_abi::session_program_ifc *program)
    : m_exec(mirn::scheduler_pool()), m_program(program)
{
    const std::string empty, node = "recording";
    m_state = plugin::state(program->get_state(xapi_in<std::string>::from(&empty)));
    m_node = plugin::state(program->get_state(xapi_in<std::string>::from(&node)));
    log_tagged("session recording", "session recording");
    try {
        m_recorder = qel_recording::get_recorder();
    } catch (...) {
        log_tagged("session recording", "Could not create recording object");
    }
    const std::string rec = "rec.data";
    program->callback_manage(xapi_in<std::string>::from(&rec), this, true);
    m_options = mirn_abi::refc_obj<options_callback>(new options_callback(this, m_exec));
    m_options->state_init(m_node.raw());
    m_consent_flag = flag_recording_consent.enabled();
    m_options->state_callback_add("destination.select");
    m_options->state_callback_add("stop");
    if (m_consent_flag)
        m_options->state_callback_add("start");
    m_node.state_get("released", m_released);
    m_node.state_set("released", 0);
    if (m_consent_flag)
        m_ask_consent = setting("customization.ask_for_recording_consent") == "true";
}

std::string recording_session::setting(const std::string &key)
{
    try {
        element v = m_state.state_settings_get(key);
        if (v.is_null() && plugin_abi::g_init_ifc)
            v = plugin::state(plugin_abi::g_init_ifc->get_root_state()).state_settings_get(key);
        if (const std::string *s = v.string_value())
            return *s;
        // Boolean settings read as the numbers 1 and 0.
        if (const long long *n = v.number_value())
            return *n ? "true" : "false";
        // No schema declares the customization keys: their plain value in
        // the root state is the one there is.
        std::string plain;
        if (v.is_null() && plugin_abi::g_init_ifc &&
            plugin::state(plugin_abi::g_init_ifc->get_root_state()).state_get(key, plain))
            return plain;
    } catch (...) {
    }
    return std::string();
}

bool recording_session::settings_start_value(std::string &value)
{
    try {
        plugin_abi::settings_origin origin = -1;
        element v = m_state.state_settings_get("recording.start_recording", &origin);
        if (v.is_null() && plugin_abi::g_init_ifc) {
            origin = -1;
            v = plugin::state(plugin_abi::g_init_ifc->get_root_state())
                    .state_settings_get("recording.start_recording", &origin);
        }
        // Only a value set above the defaults starts a recording.
        if (v.is_null() || origin <= 0)
            return false;
        const std::string *s = v.string_value();
        value = s ? *s : std::string();
        return true;
    } catch (...) {
        return false;
    }
}

void recording_session::started()
{
    post([](recording_session &s) {
        if (s.closed())
            return;
        if (s.m_released != 0) {
            std::string destination;
            s.m_node.state_get("destination", destination);
            if (!destination.empty()) {
                log_tagged("recording", "resume recording");
                if (auto file = qel_recording::open_for_resume(destination)) {
                    long long base = 0;
                    s.m_node.state_get("begin_timestamp", base);
                    if (auto r = s.recorder())
                        r->resume_file(std::move(file), base);
                    return;
                }
                log_tagged("recording", mirn::format("failed to resume recording: %1%",
                                                     std::string("recording resume file does not exist")));
            }
        }
        mirn_abi::refc_obj<host_watch> watch(new host_watch(&s));
        {
            std::lock_guard<std::mutex> l(s.m_recorder_lock);
            if (s.closed())
                return;
            s.m_watch = watch;
        }
        plugin::state(s.m_state.get_state_ifc("sysinfo").raw())
            .state_notify_add("simple.host", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(watch.raw()), true);
        if (s.m_consent_flag && s.m_ask_consent) {
            log_tagged("recording", "using recording consent msgs");
            return;
        }
        s.after_remote_host([&s](bool timed_out) { s.start_on_connect(timed_out); });
    });
}

void recording_session::remote_host_changed()
{
    std::string host;
    m_state.state_get("sysinfo.simple.host", host);
    if (host.empty())
        return;
    log_tagged("remote_host notify", mirn::format("remote host changed: %1%", host));
    m_remote_host->complete(true);
}

void recording_session::after_remote_host(std::function<void(bool)> f)
{
    auto once = std::make_shared<std::atomic<bool>>(false);
    mirn::refc_obj<recording_session> self(this);
    auto run = [self, once, f](bool timed_out) {
        if (once->exchange(true))
            return;
        self->post([f, timed_out](recording_session &s) {
            if (!s.closed())
                f(timed_out);
        });
    };
    m_remote_host->then([run](bool) { run(false); });
    int64_t id = 0;
    mirn::schedule_task(&id, mirn::relative_time() + g_wait_ms.load(), mirn::task_at, true,
                        mirn::runnable::make([run] { run(true); }));
    std::lock_guard<std::mutex> l(m_timer_lock);
    m_timers.push_back(id);
}

void recording_session::start_on_connect(bool timed_out)
{
    if (timed_out)
        log_tagged("recording", "don't have info about remote host");
    std::string value;
    if (!settings_start_value(value))
        return;
    log_tagged("recording", mirn::format("start recording: %1%", value));
    try {
        const auto vars = qel_recording::header_variables(m_state);
        std::string destination = setting("recording.destination");
        auto file = qel_recording::open_recording_file(vars, destination, setting("recording.file_template"));
        if (file)
            begin_file(std::move(file), value == "silent", false);
        else
            log_tagged("recording", "cannot open recording file");
    } catch (const std::exception &) {
        log_tagged("recording", "cannot open recording file");
    }
}

void recording_session::socket_linked(plugin_abi::socket_trans *t)
{
    if (!m_consent_flag)
        return;
    log_tagged("socket_start", mirn::format("use_recording_consent: %1%", m_ask_consent ? "true" : "false"));
    if (!m_ask_consent)
        return;
    {
        mirn::rec_lock l(m_socket_lock);
        m_peer = mirn_abi::refc_obj<plugin_abi::socket_trans>(t);
    }
    post([](recording_session &s) {
        s.after_remote_host([&s](bool timed_out) { s.start_on_socket(timed_out); });
    });
}

void recording_session::start_on_socket(bool timed_out)
{
    if (timed_out)
        log_tagged("recording", "don't have info about remote host");
    std::string value;
    if (!settings_start_value(value)) {
        if (m_start_pending) {
            m_start_pending = false;
            request_permission();
        }
        return;
    }
    log_tagged("recording", mirn::format("start recording: %1%", value));
    std::shared_ptr<once_bool> consent = renew_consent();
    if (value == "silent" || value == "true")
        consent->complete(true);
    else
        request_permission();
    const bool silent = value == "silent";
    mirn::refc_obj<recording_session> self(this);
    consent->then([self, silent](bool granted) {
        self->post([silent, granted](recording_session &s) {
            if (!s.closed())
                s.start_after_consent(silent, granted);
        });
    });
}

void recording_session::start_after_consent(bool silent, bool granted)
{
    if (!granted)
        return;
    try {
        const auto vars = qel_recording::header_variables(m_state);
        std::string destination = setting("recording.destination");
        if (auto file = qel_recording::open_recording_file(vars, destination, setting("recording.file_template")))
            begin_file(std::move(file), silent, true);
        else
            log_tagged("recording", "cannot open recording file");
    } catch (const std::exception &) {
        log_tagged("recording", "cannot open recording file");
    }
}

std::shared_ptr<once_bool> recording_session::renew_consent()
{
    std::shared_ptr<once_bool> old, fresh = std::make_shared<once_bool>();
    {
        std::lock_guard<std::mutex> l(m_consent_lock);
        old = m_consent;
        m_consent = fresh;
    }
    old->complete(false);
    return fresh;
}

void recording_session::send_peer(const netbuf &message)
{
    mirn_abi::refc_obj<plugin_abi::socket_trans> peer;
    {
        mirn::rec_lock l(m_socket_lock);
        peer = m_peer;
    }
    if (!peer)
        throw mirn::exception("no peer socket");
    netbuf copy(message);
    peer->send(xapi_in<netbuf>::from(&copy));
}

bool recording_session::request_permission()
{
    netbuf m;
    mirn_packet<std::string>::push(m, std::string("permission"));
    mirn_packet<std::string>::push(m, std::string("request"));
    try {
        send_peer(m);
        return true;
    } catch (const mirn::exception &) {
        return false;
    }
}

void recording_session::answer_permission(const element *value, bool failed, const std::string &why,
                                          const mirn_abi::refc_obj<plugin_abi::socket_trans> &channel)
{
    bool allowed = false;
    if (!failed && value) {
        log_tagged("my consent", mirn::format("returning: %1%", value->to_javascript()));
        const element *action = value->c_get("action");
        allowed = action && action->string_value() && *action->string_value() == "allow";
    } else if (why.find("no handler") != std::string::npos) {
        // Nobody here to ask (unattended access): allowed.
        log_tagged("my consent", "returning ok - no handler");
        allowed = true;
    } else {
        // A handler that failed could not ask the console user: refused.
        log_tagged("my consent", "refusing - the handler failed");
    }
    netbuf m;
    mirn_packet<bool>::push(m, allowed);
    mirn_packet<std::string>::push(m, std::string("permission"));
    mirn_packet<std::string>::push(m, std::string("notify"));
    try {
        send_peer(m);
    } catch (const mirn::exception &) {
        // No consent channel stored (this side does not ask itself): the
        // answer goes back on the channel the request came on.
        if (channel)
            channel->send(xapi_in<netbuf>::from(&m));
    }
}

void recording_session::socket_received(const netbuf &data, plugin_abi::socket_trans *t)
{
    netbuf copy(data);
    mirn_abi::refc_obj<plugin_abi::socket_trans> channel(t);
    post([copy, channel](recording_session &s) mutable {
        if (s.closed())
            return;
        std::string command, second;
        try {
            mirn_packet<std::string>::pop(copy, command);
            mirn_packet<std::string>::pop(copy, second);
        } catch (const std::exception &) {
            return;
        }
        if (command == "request" && second == "permission") {
            if (!s.m_consent_flag) {
                netbuf m;
                mirn_packet<bool>::push(m, true);
                mirn_packet<std::string>::push(m, std::string("permission"));
                mirn_packet<std::string>::push(m, std::string("notify"));
                if (channel)
                    channel->send(xapi_in<netbuf>::from(&m));
                log_tagged("session recording", "remote requesting");
                return;
            }
            log_tagged("session recording", "remote requesting consent");
            // One question to the local user at a time: a request that comes
            // while one is open is answered by that question's answer (the
            // peer takes its latest answer).
            s.m_question_channel = channel;
            if (s.m_question) {
                log_tagged("session recording", "a question is open already");
                return;
            }
            element request;
            request.make_object();
            mirn::fut<element> answer;
            try {
                answer = s.m_state.state_callback_invoke("recording.remote_recording_request", request, false);
            } catch (const mirn::exception &e) {
                s.m_question_channel.reset();
                s.answer_permission(nullptr, true, e.what(), channel);
                return;
            }
            s.ask(answer);
        } else if (command == "notify" && second == "permission") {
            bool allowed = false;
            try {
                mirn_packet<bool>::pop(copy, allowed);
            } catch (const std::exception &) {
                return;
            }
            log_tagged("session recording", mirn::format("remote permission: %1%", allowed ? "true" : "false"));
            if (s.m_consent_flag) {
                std::shared_ptr<once_bool> c;
                {
                    std::lock_guard<std::mutex> l(s.m_consent_lock);
                    c = s.m_consent;
                }
                c->complete(allowed);
            }
        } else if (command == "notify" && second == "recording") {
            bool on = false;
            try {
                mirn_packet<bool>::pop(copy, on);
            } catch (const std::exception &) {
            }
            log_tagged("session recording", mirn::format("remote toggled: %1%", on ? "true" : "false"));
        }
    });
}

void recording_session::begin_file(std::unique_ptr<qel_recording::rec_file> file, bool silent, bool reset)
{
    const std::string path = file->path();
    if (!silent) {
        std::string first;
        m_node.state_get("destination_first", first);
        if (first.empty())
            m_node.state_set("destination_first", path);
    }
    // The key goes up only once the file is queued on the recorder: a packet
    // added by whoever sees the key lands after the start, never in the
    // pre-buffer that a reset start drops.
    auto r = recorder();
    if (!r) {
        m_node.state_set("destination", path);
        return;
    }
    r->start_file(std::move(file), qel_recording::header_variables(m_state), reset);
    m_node.state_set("destination", path);
    const int64_t cut = r->last_cut_time();
    netbuf init;
    mirn_packet<std::string>::push(init, path);
    mirn_packet<int64_t>::push(init, cut);
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
    if (!p)
        return;
    const std::string name = "rec.init";
    p->invoke_callback(xapi_in<std::string>::from(&name), init.get_ptr());
    p->chat_line_status("started recording.");
    const std::map<std::string, std::string> line{
        {"text", "[output=html] recording to file: <_arg _T=\"file_name\">%1</_arg>."},
        {"%1", path},
        {"header", "simple"},
        {"send", "false"},
        {"translate", "true"}};
    p->chat_append(xapi_in<std::map<std::string, std::string>>::from(&line));
}

element recording_session::option(const std::string &name, const element &value)
{
    if (closed())
        return element();
    if (name == "destination.select") {
        const std::string *folder = value.string_value();
        if (!folder || folder->empty())
            return element();
        log_tagged("recording", mirn::format("selecting destination: %1%", *folder));
        m_state.state_settings_set("recording.destination", string_element(*folder), plugin_abi::settings_origin(5));
        bool opened = false;
        try {
            const auto vars = qel_recording::header_variables(m_state);
            std::string destination = *folder;
            if (auto file =
                    qel_recording::open_recording_file(vars, destination, setting("recording.file_template"))) {
                begin_file(std::move(file), false, true);
                opened = true;
            }
        } catch (const std::exception &) {
        }
        log_tagged("recording", mirn::format("opened file: %1%", opened ? "true" : "false"));
    } else if (name == "stop") {
        if (setting("recording.allow_stop") != "true") {
            log_tagged("recording", "not allowed to stop recording");
            return element();
        }
        mirn::refc_obj<qel_recording::recorder_i> old;
        {
            std::lock_guard<std::mutex> l(m_recorder_lock);
            old = m_recorder;
            m_recorder = qel_recording::get_recorder();
        }
        m_node.state_set("destination", element());
        if (old)
            old->close_file();
        if (auto p = program())
            p->chat_line_status("stopped recording.");
    }
    return element();
}

mirn::fut<element> recording_session::consent_start()
{
    mirn::fut<element> answer;
    if (!m_ask_consent) {
        element one;
        one.make_number() = 1;
        answer.set(one);
        return answer;
    }
    post([answer](recording_session &s) {
        if (s.closed())
            return;
        log_tagged("recording", "scheduling consent");
        std::shared_ptr<once_bool> consent = s.renew_consent();
        if (!s.request_permission()) {
            log_tagged("recording", "waiting for socket");
            if (auto p = s.program())
                p->socket_enable("recording", 1);
            s.m_start_pending = true;
        }
        consent->then([answer](bool granted) {
            element n;
            n.make_number() = granted ? 1 : 0;
            try {
                answer.set(n);
            } catch (const mirn::exception &) {
            }
        });
    });
    return answer;
}

void recording_session::close()
{
    if (m_closed.exchange(true))
        return;
    {
        mirn::rec_lock l(m_socket_lock);
        m_peer.reset();
    }
    m_node.state_set("released", 1);
    if (auto r = recorder())
        m_node.state_set("begin_timestamp", (long long)r->time_base());
    if (m_options) {
        m_options->state_callback_clear();
        m_options->drop();
    }
    post([](recording_session &s) {
        s.renew_consent();
        if (s.m_question)
            s.m_question->decide(std::nullopt, "closed");
    });
    m_remote_host->complete(false);
    // The waits end now; their timers need not keep the session alive.
    std::vector<int64_t> timers;
    {
        std::lock_guard<std::mutex> l(m_timer_lock);
        timers.swap(m_timers);
    }
    for (int64_t id : timers)
        mirn::cancel_task_id(id);
    mirn_abi::refc_obj<host_watch> watch;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> program;
    {
        std::lock_guard<std::mutex> l(m_recorder_lock);
        watch = std::move(m_watch);
        program = std::move(m_program);
    }
    if (watch) {
        plugin::state(m_state.get_state_ifc("sysinfo").raw())
            .state_notify_del("simple.host", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(watch.raw()));
        watch->drop();
    }
    if (program) {
        const std::string rec = "rec.data";
        program->callback_manage(xapi_in<std::string>::from(&rec), this, false);
    }
    if (auto r = recorder())
        r->close_file();
}

recording_socket::recording_socket(recording_session *s, plugin_abi::socket_trans *t) : m_session(s), m_trans(t)
{
    s->AddRef();
}

recording_socket::~recording_socket()
{
    if (m_session)
        m_session->Release();
}

void recording_socket::closed()
{
    recording_session *s = nullptr;
    {
        std::lock_guard<std::mutex> l(m_lock);
        s = std::exchange(m_session, nullptr);
        m_trans.reset();
    }
    if (s)
        s->Release();
}

void recording_socket::opened()
{
    mirn::refc_obj<recording_session> s;
    mirn_abi::refc_obj<plugin_abi::socket_trans> t;
    {
        std::lock_guard<std::mutex> l(m_lock);
        s = m_session;
        t = m_trans;
    }
    if (s && t)
        s->socket_linked(t.raw());
}

void recording_socket::received(void *handle)
{
    mirn::refc_obj<recording_session> s;
    mirn_abi::refc_obj<plugin_abi::socket_trans> t;
    {
        std::lock_guard<std::mutex> l(m_lock);
        s = m_session;
        t = m_trans;
    }
    if (s)
        s->socket_received(netbuf(xapi_in<netbuf>{handle}), t.raw());
}

} // namespace

plugin_abi::session_plugin_ifc *make_session(plugin_abi::session_program_ifc *program)
{
    try {
        return program ? new recording_session(program) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

void set_remote_host_wait_ms(int64_t ms) { g_wait_ms = ms; }

} // namespace plugin_recording
