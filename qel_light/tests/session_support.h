#pragma once
// Test pieces around qel_light::session: a recording callback object and
// plug-in layer, a manual clock, and a stand-in relay whose peer channel
// transports meet an in-process desk side (a real reliable channel).
#include "fake_rpc_link.h"
#include "support.h"

#include <qel_light/session/peer_transport.h>
#include <qel_light/session/session.h>

#include <TestPki.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/net/mbedtls_engine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel_light_test {

using mirn::netbuf;
using mirn::object;

// A translator that can blank the error headers, to reach their fallback.
class test_translator : public mirn::tr_callback {
public:
    void translate(std::string &out, const std::string &context, const std::string &source) override
    {
        (void)context;
        out = blank_headers.load() && source.find("%1%</_arg>") != std::string::npos &&
                      source.find("srv") != std::string::npos
                  ? std::string()
                  : source;
    }
    std::atomic<bool> blank_headers{false};
};

inline test_translator &translator()
{
    static test_translator *t = new test_translator;
    return *t;
}

// The library object of the test process, once session_layer made it.
inline mirn::init *&test_library()
{
    static mirn::init *library = nullptr; // kept for the life of the process
    return library;
}

// The library and the session layer, started once per test process.
inline void session_layer()
{
    static std::once_flag once;
    std::call_once(once, [] {
        test_library() = new mirn::init(nullptr);
        // Flags bind on the start-up thread, before any session thread
        // tests one.
        mirn_flag_init_system();
        qel_light::session::startup(&translator());
    });
}

// Waits until every task queued on the executor so far has run. The marker
// task owns its state: after a time-out it still runs, later, on its own.
// The default bound is long because fixtures drain in their teardown before
// what a session's tasks call back into goes away: a connect road that is
// still trying relays may take tens of seconds under a sanitizer.
inline bool drain(qel_light::ThreadPool pool, int ms = 120000)
{
    struct marker {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<marker>();
    qel_light::get_executor(pool).post([state] {
        std::lock_guard<std::mutex> l(state->m);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(state->m);
    return state->cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return state->done; });
}

// Something that happened, in order, with a condition to wait on.
class event_log {
public:
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> l(m);
        events.push_back(e);
        cv.notify_all();
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> l(m);
        return events;
    }
    int count(const std::string &e)
    {
        std::lock_guard<std::mutex> l(m);
        return int(std::count(events.begin(), events.end(), e));
    }
    int count_prefix(const std::string &p)
    {
        std::lock_guard<std::mutex> l(m);
        return int(std::count_if(events.begin(), events.end(), [&](const std::string &e) { return e.rfind(p, 0) == 0; }));
    }
    bool wait(const std::string &e, int ms = 10000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms),
                           [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
    bool wait_for_count(const std::string &e, int n, int ms = 10000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms),
                           [&] { return int(std::count(events.begin(), events.end(), e)) >= n; });
    }
    bool wait_prefix(const std::string &p, int ms = 10000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
            return std::any_of(events.begin(), events.end(), [&](const std::string &e) { return e.rfind(p, 0) == 0; });
        });
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(m);
        events.clear();
    }
    void erase_prefix(const std::string &p)
    {
        std::lock_guard<std::mutex> l(m);
        events.erase(std::remove_if(events.begin(), events.end(), [&](const std::string &e) { return e.rfind(p, 0) == 0; }),
                     events.end());
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
};

class recording_plugins : public qel_light::plugin_hooks {
public:
    explicit recording_plugins(event_log &log) : log(log) {}
    void init(bool connection) override { log.add(std::string("init ") + (connection ? "1" : "0")); }
    void invoke_callback(const std::string &name, const netbuf &payload) override
    {
        {
            std::lock_guard<std::mutex> l(m);
            payloads[name].push_back(payload.to_string());
        }
        log.add("callback " + name);
    }
    void plugins_handle_message(const std::string &text) override { log.add("plugin_message " + text); }
    void forward_to_deskop(const std::string &text) override { log.add("desktop " + text); }
    void forward_to_sysinfo(const netbuf &data) override { log.add("sysinfo " + data.to_string()); }
    void forward_to_sysinfo_init(const std::string &text) override { log.add("sysinfo_init " + text); }
    void remote_call(const std::string &text) override { log.add("remote_call " + text); }
    void received_channel(int channel, const netbuf &data) override
    {
        log.add("channel " + std::to_string(channel) + " " + data.to_string());
    }
    void connected() override { log.add("connected"); }
    void reconnecting_session() override { log.add("reconnecting_session"); }
    void query_server_plugins() override { log.add("query_server_plugins"); }
    void clear() override { log.add("clear"); }
    bool plugin_is_loaded(const std::string &name) override { return name == loaded; }

    // The maps handed to "chat.append", in order.
    std::vector<std::map<std::string, std::string>> chat_lines()
    {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::map<std::string, std::string>> out;
        for (const std::string &p : payloads["chat.append"]) {
            std::string copy = p;
            std::map<std::string, std::string> line;
            mirn_packet<std::map<std::string, std::string>>::pop(copy, line);
            out.push_back(line);
        }
        return out;
    }

    event_log &log;
    std::mutex m;
    std::map<std::string, std::vector<std::string>> payloads;
    std::string loaded;
};

// The callback object of a test: every cb_ call is an event.
class recording_session : public qel_light::session {
public:
    explicit recording_session(event_log &log) : log(log) {}
    void cb_message(const char *title, const char *text, int flag) override
    {
        log.add(std::string("message ") + title + "|" + text + "|" + std::to_string(flag));
    }
    void cb_canceled() override { log.add("canceled"); }
    void cb_channel_created(bool created) override { log.add(std::string("channel_created ") + (created ? "1" : "0")); }
    void cb_connected() override { log.add("cb_connected"); }
    void cb_running() override { log.add("running"); }
    void cb_continue() override { log.add("continue"); }
    void cb_session_connect() override { log.add("session_connect"); }
    void cb_disconnected() override { log.add("disconnected"); }
    void cb_restarting() override { log.add("restarting"); }
    void cb_reconnecting() override { log.add("reconnecting"); }
    void cb_error(const std::string &text) override { log.add("error " + text); }
    void cb_rpc(netbuf &request) override { log.add("rpc " + request.to_string()); }
    bool cb_get_auth(std::string &, std::string &) override { return false; }
    void cb_session_code(const std::string &, const std::string &, int, const std::string &,
                         const std::string &) override
    {}
    void cb_callback_names(string_map &names) override { names = callback_names; }
    void cb_query_plugins(std::vector<string_map> &plugins) override
    {
        if (ask_server)
            qel_light::session::cb_query_plugins(plugins);
        else
            plugins = plugin_list;
    }
    void cb_attached_sessions(netbuf &data) override
    {
        if (attached)
            log.add("attached " + data.to_string());
        else
            qel_light::session::cb_attached_sessions(data);
    }

    event_log &log;
    string_map callback_names{{"message.remote", "1"}};
    std::vector<string_map> plugin_list{{{"name", "chat"}}};
    bool ask_server = false;
    bool attached = false;
};

// Time stands still until the test moves it; tasks run when fired.
class manual_clock : public qel_light::session_clock {
public:
    struct task {
        int64_t id;
        int64_t delay;
        bool periodic;
        mirn::executor e;
        std::function<void()> fn;
    };
    int64_t monotonic_ms() override { return mono.load(); }
    int64_t wall_ms() override { return wall.load(); }
    void run_after(int64_t *id, int64_t delay_ms, const mirn::executor &e, std::function<void()> fn) override
    {
        std::lock_guard<std::mutex> l(m);
        *id = ++next;
        tasks.push_back({*id, delay_ms, false, e, std::move(fn)});
        cv.notify_all();
    }
    void run_every(int64_t *id, int64_t period_ms, const mirn::executor &e, std::function<void()> fn) override
    {
        std::lock_guard<std::mutex> l(m);
        *id = ++next;
        tasks.push_back({*id, period_ms, true, e, std::move(fn)});
        cv.notify_all();
    }
    void cancel(int64_t id) override
    {
        std::lock_guard<std::mutex> l(m);
        tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [&](const task &t) { return t.id == id; }), tasks.end());
        ++cancels;
    }
    // One-shot tasks with this delay, oldest first.
    std::vector<int64_t> pending_delays(bool periodic)
    {
        std::lock_guard<std::mutex> l(m);
        std::vector<int64_t> out;
        for (const task &t : tasks)
            if (t.periodic == periodic)
                out.push_back(t.delay);
        return out;
    }
    bool wait_pending(size_t n, bool periodic, int ms = 10000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
            return size_t(std::count_if(tasks.begin(), tasks.end(), [&](const task &t) { return t.periodic == periodic; })) >= n;
        });
    }
    // Runs the oldest one-shot task as its executor would; false when none.
    bool fire_oneshot()
    {
        task t;
        {
            std::lock_guard<std::mutex> l(m);
            auto it = std::find_if(tasks.begin(), tasks.end(), [](const task &x) { return !x.periodic; });
            if (it == tasks.end())
                return false;
            t = *it;
            tasks.erase(it);
        }
        if (t.e)
            t.e.post(t.fn);
        else
            t.fn();
        return true;
    }

    std::atomic<int64_t> mono{1000000};
    std::atomic<int64_t> wall{1700000000000};
    std::mutex m;
    std::condition_variable cv;
    std::vector<task> tasks;
    int64_t next = 0;
    int cancels = 0;
};

// An in-process byte pipe between the host's session transport and the
// desk's: one pump thread delivers in order and reports each drain.
struct pipe_wire {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool dead = false;
    object<rptTransportSink> ends[2];
    std::thread pump;
    void post(std::function<void()> job)
    {
        std::lock_guard<std::mutex> l(m);
        if (dead)
            throw mirn::exception("pipe is down");
        jobs.push_back(std::move(job));
        cv.notify_all();
    }
    object<rptTransportSink> end(int side)
    {
        std::lock_guard<std::mutex> l(m);
        return ends[side];
    }
    void kill()
    {
        std::lock_guard<std::mutex> l(m);
        if (dead)
            return;
        dead = true;
        jobs.clear();
        auto a = ends[0], b = ends[1];
        ends[0].reset();
        ends[1].reset();
        jobs.push_back([a, b] {
            if (a)
                a->broken();
            if (b)
                b->broken();
        });
        cv.notify_all();
    }
    void run()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return !jobs.empty() || dead; });
                if (jobs.empty())
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            try {
                job();
            } catch (std::exception &) {
            }
        }
    }
};

class pipe_transport : public rptTransport {
public:
    pipe_transport(std::shared_ptr<pipe_wire> w, int side) : w(std::move(w)), side(side) {}
    ~pipe_transport() override { w->kill(); }
    void send(const netbuf &data) override
    {
        auto wire = w.get();
        int s = side;
        w->post([wire, s, data] {
            if (auto peer = wire->end(1 - s))
                peer->received(data);
            if (auto self = wire->end(s))
                self->queue_empty();
        });
    }
    void disconnect() override { w->kill(); }
    void set_sink(object<rptTransportSink> sink) override
    {
        std::lock_guard<std::mutex> l(w->m);
        if (!w->dead)
            w->ends[side] = sink;
    }
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string &, std::string &) override { throw mirn::exception::function("ioctl"); }
    std::shared_ptr<pipe_wire> w;
    int side;
};

// Pairs a host transport with a desk transport, as the relay pairs the two
// ends of one session. The first comer waits a bounded time.
struct meeting {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<pipe_wire> waiting;
    std::vector<std::shared_ptr<pipe_wire>> wires;
    object<rptTransport> join(object<rptTransportSink> sink)
    {
        std::unique_lock<std::mutex> l(m);
        if (!waiting) {
            auto w = std::make_shared<pipe_wire>();
            w->ends[0] = sink;
            waiting = w;
            if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return w->pump.joinable(); })) {
                waiting.reset();
                throw mirn::repeat_connect();
            }
            return object<rptTransport>(new pipe_transport(w, 0));
        }
        auto w = std::move(waiting);
        waiting.reset();
        w->ends[1] = sink;
        w->pump = std::thread([w] { w->run(); });
        wires.push_back(w);
        cv.notify_all();
        return object<rptTransport>(new pipe_transport(w, 1));
    }
    void kill_current()
    {
        std::lock_guard<std::mutex> l(m);
        if (!wires.empty())
            wires.back()->kill();
    }
    void close()
    {
        std::vector<std::shared_ptr<pipe_wire>> all;
        {
            std::lock_guard<std::mutex> l(m);
            all.swap(wires);
        }
        for (auto &w : all) {
            w->kill();
            if (w->pump.joinable())
                w->pump.join();
        }
    }
    // The last hold may go inside a channel's stop, under the library's
    // global lock, which a pump needs to deliver "broken": what close()
    // did not end is let go, not waited for. Each pump holds its own wire
    // and ends once the kill is delivered.
    ~meeting()
    {
        for (auto &w : wires) {
            w->kill();
            if (w->pump.joinable())
                w->pump.detach();
        }
    }
};

// The desk's certificate and key under a CA made for this process, and a
// second CA's desk for the refusal case.
struct peer_pki {
    peer_pki()
        : dir(mirn_test::make_process_temp_dir("peer-pki")),
          foreign_dir(mirn_test::make_process_temp_dir("peer-pki-foreign"))
    {
        std::string error;
        ok = manager_server::makeTestPki(dir, error) && manager_server::makeTestPki(foreign_dir, error);
    }
    static std::string read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    qel_light::peer_tls desk(bool foreign) const
    {
        const std::string &d = foreign ? foreign_dir : dir;
        qel_light::peer_tls t;
        t.server = true;
        t.cert = read(d + "/localhost.pem");
        t.key = read(d + "/localhost.key");
        return t;
    }
    std::string ca() const { return read(dir + "/ca.pem"); }
    static const peer_pki &get()
    {
        static peer_pki *p = new peer_pki; // kept for the life of the process
        return *p;
    }
    std::string dir, foreign_dir;
    bool ok = false;
};

// The host's deployment settings: the test CA and the public DH group.
inline void install_peer_tls(bool with_ca)
{
    xstd::set_config_string_ex(xstd::system, qel_light::peer_ca_key, with_ca ? peer_pki::get().ca() : std::string(),
                               xstd::memory);
    xstd::set_config_string_ex(xstd::system, qel_light::peer_dh_key, mirn::ffdhe2048_pem(), xstd::memory);
}

// The desk's transports: TLS server over a pipe that meets the host's.
class meeting_factory : public mirn::rptChannelFactory {
public:
    meeting_factory(std::shared_ptr<meeting> mt, qel_light::peer_tls tls) : mt(std::move(mt)), tls(std::move(tls)) {}
    object<mirn::rptChannelLink> get_channel(object<mirn::rptChannelSink> sink) override
    {
        auto m = mt;
        return qel_light::make_peer_link(tls, [m](object<rptTransportSink> upper) { return m->join(upper); }, sink);
    }
    std::shared_ptr<meeting> mt;
    qel_light::peer_tls tls;
};

// The operator's end: records the main stream and reconnects on "broken".
class desk_sink : public mirn::rptSafeChannelSink {
public:
    const std::string &obj_tag() override { return name; }
    void received(const netbuf &) override {}
    void received_channel(int channel, const netbuf &data) override
    {
        if (channel == -1)
            log.add(data.to_string());
        else if (log_channels)
            log.add("chan " + std::to_string(channel) + " " + data.to_string());
    }
    void channel_status(std::string status) override
    {
        log.add("status " + status);
        if (status == "broken" && sc)
            sc.load()->reconnect();
    }
    void queue_empty() override {}
    void channel_reinit() override {}
    std::string name = "desk";
    event_log log;
    bool log_channels = false;
    std::atomic<mirn::rptSafeChannel *> sc{nullptr};
};

class fake_relay;

class fake_services : public qel_light::relay_services {
public:
    fake_services(fake_relay *relay, object<qel::rpc_link> link) : relay(relay), link(std::move(link)) {}
    object<qel::rpc_link> rpc_link() override { return link; }
    void send_message(const std::string &name, const netbuf &payload) override;
    object<rptTransport> session_transport(object<rptTransportSink> sink) override;
    std::string server() override;
    std::map<std::string, std::string> info() override { return {}; }
    void disconnect() override;
    fake_relay *relay;
    object<qel::rpc_link> link;
};

// The relay as the session sees it: every open makes a fresh RPC link
// answered by `script`, and session transports meet the desk.
class fake_relay : public qel_light::relay_connector {
public:
    object<qel_light::relay_services> open(qel_light::session &) override
    {
        std::function<void()> fail;
        {
            std::lock_guard<std::mutex> l(m);
            ++opens;
            fail = open_fails;
        }
        if (fail)
            fail();
        auto *link = new fake_rpc_link;
        object<qel::rpc_link> obj(link);
        if (script)
            script(*link);
        {
            std::lock_guard<std::mutex> l(m);
            links.push_back(obj);
        }
        log.add("open");
        return object<qel_light::relay_services>(new fake_services(this, obj));
    }
    std::string progress() override { return progress_text; }
    fake_rpc_link &last_link()
    {
        std::lock_guard<std::mutex> l(m);
        return static_cast<fake_rpc_link &>(*links.back().get());
    }
    // Every call number sent on any connection, in order per connection.
    std::vector<int64_t> all_numbers()
    {
        std::vector<object<qel::rpc_link>> copy;
        {
            std::lock_guard<std::mutex> l(m);
            copy = links;
        }
        std::vector<int64_t> out;
        for (auto &o : copy)
            for (int64_t n : static_cast<fake_rpc_link &>(*o.get()).numbers())
                out.push_back(n);
        return out;
    }

    std::mutex m;
    std::function<void(fake_rpc_link &)> script;
    std::function<void()> open_fails;
    std::vector<object<qel::rpc_link>> links;
    std::shared_ptr<meeting> mt = std::make_shared<meeting>();
    std::string server_name = "server42";
    std::string progress_text;
    int opens = 0;
    event_log log;
};

inline void fake_services::send_message(const std::string &name, const netbuf &payload)
{
    relay->log.add("msg " + name + " " + payload.to_string());
}
inline object<rptTransport> fake_services::session_transport(object<rptTransportSink> sink)
{
    return relay->mt->join(sink);
}
inline std::string fake_services::server() { return relay->server_name; }
inline void fake_services::disconnect()
{
    relay->log.add("disconnect");
    link->disconnect();
}

// Answers a relay gives a code it knows: resolution to a sid and key with
// no redirect, the session information, graceful checks.
inline void standard_script(fake_rpc_link &link)
{
    link.answer_bytes(51, reply_buffer(resolve_value("sid-1", "key-1", 0, "")));
    link.answer_bytes(57, reply_buffer(string_value("")));
    mirn::netbuf info;
    mirn_packet<std::map<std::string, std::string>>::push(info, {{"username", "alice"}});
    link.answer_bytes(49, reply_buffer(info));
    link.answer_bytes(41, reply_status(2));
}

} // namespace qel_light_test
