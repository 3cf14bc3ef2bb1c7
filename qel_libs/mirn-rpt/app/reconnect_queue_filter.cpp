#include "reconnect_queue_filter.h"

#include <mirn-rpt/app/rqueue.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/crypto_random.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/http.h>
#include <mirn-rpt/relay/connect_option_shown.h>
#include <mirn-rpt/relay/destination.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace mirn {

reconnect_queue_timing &reconnect_queue_filter_timing()
{
    static reconnect_queue_timing timing;
    return timing;
}

std::string reconnect_queue_request(const std::string &key, uint64_t state, const std::string &server,
                                    const string_map &report)
{
    std::string out = "RQ / HTTP/1.0\r\nKey: " + key + "\r\nState: " + std::to_string(state) + "\r\n";
    int lb = 0;
    std::string host = server;
    bool have_lb = extract_lb_server(lb, host);
    if (!have_lb) {
        auto it = report.find("lb");
        have_lb = it != report.end() && std::sscanf(it->second.c_str(), "%d", &lb) == 1;
    }
    if (have_lb)
        out += "Lb: " + std::to_string(lb) + "\r\n";
    return out + "\r\n";
}

string_map reconnect_queue_options(const string_map &options, const string_map &report, const std::string &server)
{
    string_map out = options;
    for (const auto &[key, value] : report)
        out[key] = value;
    if (!server.empty()) {
        std::string &connect = out["connect"];
        const size_t colon = connect.find(':');
        connect = colon == std::string::npos ? server : server + connect.substr(colon);
    }
    out.erase("additional");
    return out;
}

bool reconnect_queue_server_usable(const std::string &server)
{
    return !server.empty() && server.find_first_of(std::string(" \r\n\0", 4)) == std::string::npos;
}

namespace {

const char *const log_tag = "Reconnect transport";

std::string shown(const string_map &options)
{
    std::string out;
    for (const auto &[key, value] : shown_connect_options(options))
        out += (out.empty() ? "" : ", ") + key + "=" + value;
    return out;
}

class filter;
class stream;

class wrapper : public AutoTransportFilter::Sink {
public:
    wrapper(object<filter> f, object<rptTransportSink> user, const std::string &tag)
        : m_filter(std::move(f)), m_user(std::move(user)), m_tag(tag)
    {}
    const std::string &obj_tag() override { return m_tag; }
    void received(const netbuf &data) override;
    void broken() override;
    void queue_empty() override;
    void attach(object<rptTransport> &out, object<rptTransport> transport, long timeout, string_map *info) override;

    // Under the global lock: serve `raw` for `s`.
    void serve(object<stream> s, rptTransport *raw)
    {
        m_stream = std::move(s);
        m_raw = raw;
    }

private:
    object<stream> current();

    object<filter> m_filter;
    object<rptTransportSink> m_user;
    object<stream> m_stream;
    rptTransport *m_raw = nullptr;
    std::string m_tag;
};

class filter : public AutoTransportFilter {
public:
    explicit filter(const std::string &name)
        : m_tag(fmt_dbg_obj::tag(name, "RQ", g_counter.fetch_add(1)))
    {}
    void configure(const string_map &options, std::string &, void (*report_fn)(void *, std::string),
                   void *report_ctx, object<httpt_password> password) override
    {
        global_lock l;
        if (&options != &m_options)
            m_options = options;
        m_report_fn = report_fn;
        m_report_ctx = report_ctx;
        m_password = std::move(password);
    }
    object<Sink> wrap_sink(object<rptTransportSink> sink) override
    {
        return object<Sink>(new wrapper(object<filter>(this), std::move(sink), m_tag));
    }

    const std::string m_tag;
    string_map m_options;
    void (*m_report_fn)(void *, std::string) = nullptr;
    void *m_report_ctx = nullptr;
    object<httpt_password> m_password;

    static inline std::atomic<int> g_counter{0};
};

class stream : public AutoTransportFilter::Sink {
public:
    stream(object<filter> f, object<rptTransportSink> user)
        : m_filter(std::move(f)), m_user(std::move(user)), m_queue(false, &default_rqueue_api),
          m_log(log_tag, true, &m_filter->m_tag), m_last_received(relative_time())
    {
        m_answer.request = false;
    }
    const std::string &obj_tag() override { return m_filter->m_tag; }

    void attach(object<rptTransport> &out, object<rptTransport> transport, long timeout, string_map *info) override;
    void received(const netbuf &data) override;
    void broken() override;
    void queue_empty() override
    {
        global_lock l;
        if (!pump() && m_user) {
            try {
                m_user->queue_empty();
            } catch (...) {
            }
        }
    }

    // The sender's side, each under the global lock.
    void send(const netbuf &data)
    {
        global_lock l;
        if (m_closing)
            return;
        netbuf copy(data);
        netmt_packet_handled token;
        try {
            m_queue.push_by_user(copy, token);
        } catch (...) {
            close();
            throw;
        }
        pump();
    }
    void close()
    {
        global_lock l;
        m_closing = true;
        broken();
    }
    void set_sink(object<rptTransportSink> sink)
    {
        global_lock l;
        m_user = std::move(sink);
    }
    void no_delay()
    {
        global_lock l;
        m_no_delay = true;
        if (m_raw) {
            try {
                m_raw->no_delay();
            } catch (...) {
            }
        }
    }
    int64_t last_received()
    {
        global_lock l;
        return m_last_received;
    }
    void ioctl(const std::string &request, std::string &answer)
    {
        object<rptTransport> raw;
        {
            global_lock l;
            raw = m_raw;
        }
        if (!raw)
            throw exception::function("ioctl");
        raw->ioctl(request, answer);
    }
    rptTransport *current_raw() const { return m_raw.raw(); }

private:
    void reconnect();
    bool pump();
    void send_request()
    {
        const std::string request =
            reconnect_queue_request(m_key, m_queue.received_state(), m_server, m_report);
        try {
            m_raw->send(netbuf::from_string(request));
        } catch (...) {
        }
    }
    // Under the global lock, before a request goes out: a signal of its own
    // for the answer, so a late wake-up of an earlier wait never takes it.
    std::shared_ptr<semaphore> expect_answer()
    {
        m_answered = std::make_shared<semaphore>(1000000, 0);
        return m_answered;
    }
    bool wait_answer(semaphore &answered)
    {
        const bool got = answered.wait_ms(int64_t(m_timeout) * reconnect_queue_filter_timing().ms_per_timeout_second);
        std::function<void()> hook;
        {
            global_lock l;
            hook = reconnect_queue_filter_timing().answered;
        }
        if (hook)
            hook();
        return got;
    }

    object<filter> m_filter;
    object<rptTransportSink> m_user;
    std::string m_key;
    rqueue m_queue;
    fmt_dbg m_log;
    bool m_established = false;
    xstd::http m_answer;
    std::shared_ptr<semaphore> m_answered = std::make_shared<semaphore>(1000000, 0);
    // Reconnections scheduled so far: a waiter that finds more than when it
    // sent its request knows its link broke after the answer and that the
    // scheduled reconnection carries the stream on.
    uint64_t m_reconnections = 0;
    object<rptTransport> m_raw;
    int64_t m_last_received;
    bool m_no_delay = false;
    bool m_closing = false;
    // While the first connection is being set up: a failure then belongs to
    // attach alone and never reaches the user sink.
    bool m_attaching = false;
    string_map m_report;
    long m_timeout = 0;
    std::string m_server;
};

class sender : public rptTransport {
public:
    explicit sender(object<stream> s) : m_stream(std::move(s)) {}
    ~sender() override
    {
        try {
            m_stream->close();
        } catch (...) {
        }
    }
    void send(const netbuf &data) override { m_stream->send(data); }
    void disconnect() override { m_stream->close(); }
    void set_sink(object<rptTransportSink> sink) override { m_stream->set_sink(std::move(sink)); }
    void no_delay() override { m_stream->no_delay(); }
    int64_t last_received() override { return m_stream->last_received(); }
    void ioctl(const std::string &request, std::string &answer) override { m_stream->ioctl(request, answer); }

private:
    object<stream> m_stream;
};

// --- wrapper ---

object<stream> wrapper::current()
{
    if (m_stream && m_stream->current_raw() == m_raw && m_raw)
        return m_stream;
    return {};
}

void wrapper::received(const netbuf &data)
{
    global_lock l;
    if (object<stream> s = current())
        s->received(data);
}

void wrapper::queue_empty()
{
    global_lock l;
    if (object<stream> s = current())
        s->queue_empty();
}

void wrapper::broken()
{
    global_lock l;
    object<stream> s = current();
    if (!s)
        return;
    m_filter.reset();
    m_user.reset();
    m_stream.reset();
    m_raw = nullptr;
    s->broken();
}

void wrapper::attach(object<rptTransport> &out, object<rptTransport> transport, long timeout, string_map *info)
{
    object<stream> s;
    {
        global_lock l;
        m_raw = transport.raw();
        s = object<stream>(new stream(m_filter, m_user));
        m_stream = s;
    }
    s->attach(out, std::move(transport), timeout, info);
}

// --- stream ---

void stream::attach(object<rptTransport> &out, object<rptTransport> transport, long timeout, string_map *info)
{
    uint64_t reconnections = 0;
    std::shared_ptr<semaphore> answered;
    {
        global_lock l;
        m_raw = std::move(transport);
        if (info)
            m_report = *info;
        m_timeout = timeout;
        std::string random;
        xstd::crypto_random_bytes(random, 16, true);
        m_key = xstd::hexcode(random);
        m_attaching = true;
        reconnections = m_reconnections;
        answered = expect_answer();
        send_request();
    }
    wait_answer(*answered);
    global_lock l;
    m_attaching = false;
    // Answered, and either still on that link or already set to resume
    // after it broke.
    if (!m_closing && (m_established || m_reconnections != reconnections)) {
        out = object<rptTransport>(new sender(object<stream>(this)));
        return;
    }
    m_user.reset();
    m_closing = true;
    broken();
    throw exception::function("connect");
}

void stream::received(const netbuf &data)
{
    global_lock l;
    m_last_received = relative_time();
    if (!m_user || data.empty())
        return;
    netbuf rest;
    if (!m_established) {
        bool complete = false;
        try {
            complete = m_answer.push(data, rest);
        } catch (...) {
            m_log.fmt_verbose("malformed response");
            close();
            return;
        }
        if (!complete)
            return;
        netbuf text;
        m_answer.pop(text);
        m_log.fmt_verbose("response: [%1%]", text.to_string());
        if (m_answer.status != 200) {
            close();
            return;
        }
        const std::string state_text = m_answer.get_field("State");
        char *end = nullptr;
        unsigned long long state = std::strtoull(state_text.c_str(), &end, 10);
        if (state_text.empty() || *end != '\0' || state_text[0] == '-')
            state = 0;
        try {
            m_queue.reconnected(state);
        } catch (...) {
            close();
            m_answered->post();
            return;
        }
        if (m_attaching) {
            // The first answer names the host of every reconnection; read it
            // now, before a break could clear the answer.
            const std::string server = m_answer.get_field("Server");
            if (reconnect_queue_server_usable(server))
                m_server = server;
            else
                m_log.fmt_verbose("no usable server in the answer; reconnections keep the connect host");
        }
        m_established = true;
        m_answered->post();
        if (rest.empty()) {
            try {
                pump();
            } catch (...) {
            }
            return;
        }
    } else {
        rest = data;
    }
    netmt_packet_handled token;
    try {
        m_queue.push_by_network(rest, token);
    } catch (...) {
        close();
        return;
    }
    try {
        pump();
    } catch (...) {
    }
}

bool stream::pump()
{
    if (!m_user || !m_raw || !m_established)
        return false;
    bool sent = false;
    try {
        for (;;) {
            if (!sent && m_raw) {
                netbuf out;
                netmt_packet_handled token;
                if (m_queue.pop_for_network(out, token)) {
                    try {
                        m_raw->send(out);
                    } catch (...) {
                    }
                    sent = true;
                }
            }
            netbuf in;
            netmt_packet_handled token;
            if (!m_user || !m_queue.pop_for_user(in, token))
                break;
            object<rptTransportSink> user = m_user;
            try {
                user->received(in);
            } catch (...) {
            }
        }
    } catch (...) {
        close();
        throw;
    }
    return sent;
}

void stream::broken()
{
    global_lock l;
    object<rptTransport> old = std::move(m_raw);
    m_raw.reset();
    object<rptTransportSink> user;
    if (m_closing || !m_established) {
        m_closing = true;
        user = std::move(m_user);
        m_user.reset();
    }
    if (old) {
        try {
            old->disconnect();
        } catch (...) {
        }
    }
    if (m_closing) {
        // A wait for an answer ends now rather than at its time-out.
        m_answered->post();
        if (user && !m_attaching) {
            try {
                user->broken();
            } catch (...) {
            }
        }
        return;
    }
    m_established = false;
    m_answer = xstd::http();
    m_answer.request = false;
    ++m_reconnections;
    object<stream> self(this);
    schedule_task(relative_time() + reconnect_queue_filter_timing().reconnect_delay_ms, task_at, true,
                  runnable::make([self]() mutable {
                      try {
                          self->reconnect();
                      } catch (...) {
                      }
                      self.reset();
                  }));
    m_log.fmt_verbose("restarting the connection after a short delay...");
}

void stream::reconnect()
{
    try {
        const bool flag = mirn_rpt_flag_2018_01_05_rqueue_report();
        object<wrapper> w;
        string_map options;
        long timeout = 0;
        {
            global_lock l;
            if (flag && m_closing)
                return;
            w = object<wrapper>(new wrapper(m_filter, m_user, m_filter->m_tag));
            options = reconnect_queue_options(m_filter->m_options, m_report, m_server);
            timeout = m_timeout;
        }
        m_log.fmt_verbose("running reconnect");
        m_log.fmt_verbose("reconnect options: %1%", shown(options));
        std::string last;
        AutoTransport at(options, last, {}, m_filter->m_tag);
        if (!flag)
            at.set_report(m_filter->m_report_fn, m_filter->m_report_ctx);
        at.set_httpt_password(m_filter->m_password);
        object<rptTransport> raw = at.get_next(object<rptTransportSink>(w), false, timeout, nullptr, nullptr, nullptr);
        uint64_t reconnections = 0;
        std::shared_ptr<semaphore> answered_signal;
        {
            global_lock l;
            if (m_closing) {
                try {
                    raw->disconnect();
                } catch (...) {
                }
                return;
            }
            w->serve(object<stream>(this), raw.raw());
            m_raw = raw;
            reconnections = m_reconnections;
            answered_signal = expect_answer();
            send_request();
        }
        const bool answered = wait_answer(*answered_signal);
        global_lock l;
        if (!m_closing && m_reconnections != reconnections) {
            m_log.fmt_verbose("the new link broke after its answer; the next reconnection takes over");
            return;
        }
        if (!answered || !m_established) {
            close();
            throw exception::function("reconnect");
        }
        if (m_no_delay && m_raw) {
            try {
                m_raw->no_delay();
            } catch (...) {
            }
        }
        queue_empty();
    } catch (...) {
        close();
        throw;
    }
}

} // namespace

object<AutoTransportFilter> create_reconnect_queue_filter(const std::string &name)
{
    return object<AutoTransportFilter>(new filter(name));
}

} // namespace mirn
