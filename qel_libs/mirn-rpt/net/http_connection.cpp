#include "http_connection.h"

#include "netmt_connect_timeout.h"
#include "ssl_starters.h"
#include "tcp_connect.h"
#include "util_sock.h"

#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/relay/connect_option_shown.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <tuple>

namespace mirn {

namespace {

const char *const k_log_tag = "HTTP connection";

bool copy_tag()
{
    return mirn_rpt_flag_2018_11_12_copy_obj_tag_string && mirn_rpt_flag_2018_11_12_copy_obj_tag_string();
}

bool host_flag()
{
    return mirn_rpt_flag_2018_07_12_add_Host_header_to_CONNECT && mirn_rpt_flag_2018_07_12_add_Host_header_to_CONNECT();
}

std::atomic<int32_t> g_connection_seq{0};

// A destination text may come from a relay redirect or a "Server" field: a
// line break or NUL in it would let the peer add lines to our request.
bool unsafe_value(const std::string &v)
{
    return v.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

void check_request(const xstd::http &r)
{
    if (unsafe_value(r.path) || r.path.find(' ') != std::string::npos || unsafe_value(r.method))
        throw exception("bad request");
    for (const auto &f : r.fields) {
        if (unsafe_value(f.first))
            throw exception("bad request");
        for (const std::string &v : f.second)
            if (unsafe_value(v))
                throw exception("bad request");
    }
}

void start_connect(const c_http_connection_context &head, const refc_obj<i_netmt_connect_sink> &sink)
{
    if (head.connector) {
        head.connector->connect(sink);
        return;
    }
    const std::string target = hostport::make(head.host, head.port);
    fmt_dbg(k_log_tag, true, &sink->obj_tag())
        .fmt_verbose("TCP connect to %1%", head.web_proxy ? shown_connect_option("http_proxy", target) : target);
    refc_obj<i_netmt_connect_sink> timed = create_netmt_connect_timeout(head.executor, sink, head.timeout_ms);
    tcp_connect(i_netmt_connection_settings::create_netmt_connect_sink_filter(timed, head.settings), head.host,
                head.port);
}

class c_http_connection;

class connect_sink : public i_netmt_connect_sink {
public:
    connect_sink(http_finisher finisher, std::unique_ptr<c_http_connection_context> context,
                 std::unique_ptr<httpt_auth_engine> engine, const refc_obj<i_netmt_connect_sink> &caller)
        : m_finisher(finisher), m_context(std::move(context)), m_engine(std::move(engine)), m_caller(caller),
          m_tag(caller->obj_tag())
    {}
    void failed(const exception &e) override
    {
        refc_obj<i_netmt_connect_sink> caller = std::move(m_caller);
        if (caller)
            caller->failed(e);
    }
    const std::string &obj_tag() override
    {
        if (copy_tag() || !m_caller)
            return m_tag;
        return m_caller->obj_tag();
    }
    void connected(const refc_obj<i_netmt_transport> &transport, refc_obj<i_netmt_sink> &sink_out) override;
    const c_http_connection_context &context() const { return *m_context; }

private:
    http_finisher m_finisher;
    std::unique_ptr<c_http_connection_context> m_context;
    std::unique_ptr<httpt_auth_engine> m_engine;
    refc_obj<i_netmt_connect_sink> m_caller;
    std::string m_tag;
};

class c_http_connection : public i_netmt_sink {
public:
    c_http_connection(http_finisher finisher, const refc_obj<i_netmt_transport> &transport,
                      std::unique_ptr<c_http_connection_context> context, std::unique_ptr<httpt_auth_engine> engine,
                      refc_obj<i_netmt_connect_sink> caller, const std::string &caller_tag)
        : m_tag(fmt_dbg_obj::tag(caller_tag, "HTTP", g_connection_seq.fetch_add(1))), m_finisher(finisher),
          m_transport(transport), m_context(std::move(context)), m_engine(std::move(engine)),
          m_caller(std::move(caller))
    {}

    const std::string &obj_tag() override { return m_tag; }

    void queue_empty() override
    {
        refc_obj<i_netmt_sink> next;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            next = m_next;
        }
        if (next)
            next->queue_empty();
    }

    void error(const exception &e) override
    {
        refc_obj<i_netmt_connect_sink> caller;
        refc_obj<i_netmt_sink> next;
        refc_obj<i_netmt_transport> transport;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            caller = std::move(m_caller);
            next = std::move(m_next);
            cancel_timer();
            // Before the handover nobody else will use the connection: close
            // it rather than leave the proxy's socket open.
            if (caller)
                transport = std::move(m_transport);
        }
        if (transport)
            try {
                transport->disconnect();
            } catch (...) {
            }
        if (caller)
            try {
                caller->failed(e);
            } catch (...) {
            }
        if (next)
            try {
                next->error(e);
            } catch (...) {
            }
    }

    void received(netbuf &data, netmt_packet_handled &token) override
    {
        std::unique_lock<std::recursive_mutex> lock(m_mutex);
        cancel_timer();
        if (m_next) {
            refc_obj<i_netmt_sink> next = m_next;
            lock.unlock();
            next->received(data, token);
            return;
        }
        if (!m_caller || !m_engine)
            return;
        try {
            if (!m_asking && m_context->timeout_ms > 0)
                arm_timer();
            handle(data, token, lock);
        } catch (const exception &e) {
            if (lock.owns_lock())
                lock.unlock();
            error(e);
        } catch (...) {
            if (lock.owns_lock())
                lock.unlock();
            error(exception("received"));
        }
    }

private:
    fmt_dbg log() const { return fmt_dbg(k_log_tag, true, &m_tag); }

    void cancel_timer()
    {
        if (m_timer != -1) {
            try {
                cancel_task(m_timer);
            } catch (...) {
            }
            m_timer = -1;
        }
    }

    void arm_timer()
    {
        refc_obj<c_http_connection> self(this);
        int64_t id = -1;
        schedule_task_executor(&id, relative_time() + m_context->timeout_ms, task_at, m_transport->get_executor(),
                               runnable::make([self] { self->timed_out(); }));
        m_timer = id;
    }

    void timed_out()
    {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_timer = -1;
            if (!m_caller)
                return;
        }
        error(exception("timeout"));
    }

    void send(netbuf &out)
    {
        if (out.empty())
            return;
        log().fmt_verbose("Sending [%1%]", http_loggable_request(out.to_string()));
        m_transport->send(out);
    }

    void handle(netbuf &data, netmt_packet_handled &token, std::unique_lock<std::recursive_mutex> &lock)
    {
        netbuf out;
        const int32_t r = m_engine->received(data, token, out);
        switch (r) {
        case httpt_auth_engine::send_and_wait:
            send(out);
            return;
        case httpt_auth_engine::done: {
            send(out);
            log().fmt_verbose("HTTP handshake done");
            http_handover h{m_transport, *m_context, *m_engine, m_caller, m_next};
            m_finisher(h);
            m_caller.reset();
            netbuf rest;
            netmt_packet_handled rest_token;
            m_engine->flush_received(rest, rest_token);
            m_engine.reset();
            m_context.reset();
            if (!rest.empty()) {
                lock.unlock();
                received(rest, rest_token);
            } else {
                cancel_timer();
            }
            return;
        }
        case httpt_auth_engine::need_credentials:
        case httpt_auth_engine::rejected:
            ask(r == httpt_auth_engine::rejected);
            return;
        case httpt_auth_engine::failure:
            log().fmt_verbose("Error");
            throw exception("received");
        case httpt_auth_engine::reconnect:
        case httpt_auth_engine::start_over:
            reconnect(r == httpt_auth_engine::start_over);
            return;
        default:
            return;
        }
    }

    void ask(bool again)
    {
        if (!m_context->password) {
            log().fmt_verbose("Authentication failed");
            throw exception("received");
        }
        log().fmt_verbose("Asking for credentials");
        m_asking = true;
        refc_obj<c_http_connection> self(this);
        refc_obj<httpt_auth_engine::i_httpt_password> provider = m_context->password;
        const std::string proxy = m_engine->proxy_address();
        provider->get_executor().post([self, provider, again, proxy] {
            std::string address = proxy, user, password;
            std::unique_ptr<exception> failure;
            try {
                provider->get_credentials(again, address, user, password);
            } catch (const exception &e) {
                failure = std::make_unique<exception>(e);
            } catch (...) {
                failure = std::make_unique<exception>("run");
            }
            auto result = std::make_shared<std::tuple<std::string, std::string, std::string, std::unique_ptr<exception>>>(
                address, user, password, std::move(failure));
            executor back = self->transport_executor();
            if (!back) {
                return;
            }
            back.post([self, result] { self->answered(*result); });
        });
    }

    executor transport_executor()
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_transport ? m_transport->get_executor() : executor();
    }

    void answered(std::tuple<std::string, std::string, std::string, std::unique_ptr<exception>> &result)
    {
        std::unique_lock<std::recursive_mutex> lock(m_mutex);
        m_asking = false;
        if (std::get<3>(result)) {
            lock.unlock();
            error(*std::get<3>(result));
            return;
        }
        if (!m_engine)
            return;
        try {
            m_engine->set_credentials(std::get<0>(result), std::get<1>(result), std::get<2>(result));
        } catch (const exception &e) {
            lock.unlock();
            error(e);
            return;
        } catch (...) {
            lock.unlock();
            error(exception("run"));
            return;
        }
        // A late answer: the attempt has ended; the engine knows the
        // credentials but nothing is sent.
        if (!m_caller)
            return;
        lock.unlock();
        netbuf none;
        netmt_packet_handled no_token;
        received(none, no_token);
    }

    void reconnect(bool fresh_engine)
    {
        log().fmt_verbose("Creating new connection");
        if (fresh_engine)
            m_engine = std::make_unique<httpt_auth_engine>(m_context->request, m_context->host, m_context->port,
                                                           m_engine.get());
        else
            m_engine->connection_was_reset();
        cancel_timer();
        refc_obj<i_netmt_connect_sink> sink(
            new connect_sink(m_finisher, std::move(m_context), std::move(m_engine), m_caller));
        m_caller.reset();
        refc_obj<i_netmt_transport> old = std::move(m_transport);
        try {
            old->disconnect();
        } catch (...) {
        }
        start_connect(static_cast<connect_sink *>(sink.get())->context(), sink);
    }

    std::recursive_mutex m_mutex;
    std::string m_tag;
    http_finisher m_finisher;
    refc_obj<i_netmt_transport> m_transport;
    std::unique_ptr<c_http_connection_context> m_context;
    std::unique_ptr<httpt_auth_engine> m_engine;
    refc_obj<i_netmt_sink> m_next;
    refc_obj<i_netmt_connect_sink> m_caller;
    int64_t m_timer = -1;
    bool m_asking = false;
};

void connect_sink::connected(const refc_obj<i_netmt_transport> &transport, refc_obj<i_netmt_sink> &sink_out)
{
    if (!m_caller) {
        transport->disconnect();
        return;
    }
    const std::string tag = obj_tag();
    refc_obj<c_http_connection> c(
        new c_http_connection(m_finisher, transport, std::move(m_context), std::move(m_engine), std::move(m_caller), tag));
    sink_out = refc_obj<i_netmt_sink>(c.get());
    netbuf none;
    netmt_packet_handled token;
    c->received(none, token);
}

} // namespace

void start_http_connection(http_finisher finisher, std::unique_ptr<c_http_connection_context> context,
                           const refc_obj<i_netmt_connect_sink> &caller_sink, const httpt_auth_engine *previous)
{
    check_request(context->request);
    auto engine = std::make_unique<httpt_auth_engine>(context->request, context->host, context->port, previous);
    auto *sink = new connect_sink(finisher, std::move(context), std::move(engine), caller_sink);
    refc_obj<i_netmt_connect_sink> handle(sink);
    start_connect(sink->context(), handle);
}

void https_proxy_finish_connect(http_handover &h)
{
    refc_obj<i_netmt_connect_sink> timed =
        create_netmt_connect_timeout(h.context.executor, h.caller_sink, h.context.timeout_ms);
    refc_obj<i_netmt_connect_sink> tls = h.context.tls_host.empty()
                                             ? netmt_fake_ssl_if_available(timed)
                                             : netmt_strict_ssl(timed, h.context.syscert, h.context.tls_host);
    h.caller_sink.reset();
    try {
        tls->connected(h.transport, h.next_sink);
    } catch (...) {
    }
}

void http_proxy_finish_connect(http_handover &h)
{
    refc_obj<i_netmt_connect_sink> caller = std::move(h.caller_sink);
    try {
        caller->connected(h.transport, h.next_sink);
    } catch (...) {
    }
}

std::unique_ptr<c_http_connection_context> prepare_connect_context(
    const qexecutor &executor, long long timeout_ms, const std::string &relay, const std::string &proxy,
    bool strict, syscert_ctx &syscert, const refc_obj<httpt_auth_engine::i_httpt_password> &password,
    const refc_obj<i_netmt_connection_settings> &settings)
{
    if (relay.empty() || unsafe_value(relay) || relay.find(' ') != std::string::npos)
        throw exception("bad request");
    auto c = std::make_unique<c_http_connection_context>();
    const hostport p = hostport::parse(proxy, 8080);
    c->host = p.host;
    c->port = p.port;
    c->web_proxy = true;
    c->password = password;
    c->settings = settings;
    c->executor = executor;
    c->timeout_ms = timeout_ms;
    c->request = xstd::get_http_request("CONNECT", relay, 1, 1);
    if (host_flag())
        c->request.set_field("Host", relay);
    c->request.set_field("User-Agent", "Qel");
    if (strict) {
        c->tls_host = hostport::parse(relay, 0).host;
        c->syscert = syscert;
    }
    return c;
}

void https_proxy_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                       const std::string &relay, const std::string &proxy, bool strict, syscert_ctx &syscert,
                       const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                       const refc_obj<i_netmt_connection_settings> &settings)
{
    std::unique_ptr<c_http_connection_context> c;
    try {
        c = prepare_connect_context(executor, timeout_ms, relay, proxy, strict, syscert, password, settings);
    } catch (const exception &e) {
        sink->failed(e);
        return;
    }
    start_http_connection(&https_proxy_finish_connect, std::move(c), sink, nullptr);
}

ssl_connector::ssl_connector(const qexecutor &executor, long long timeout_ms,
                             const refc_obj<i_netmt_connection_settings> &settings, const std::string &host, int port,
                             bool strict, const syscert_ctx &syscert)
    : m_strict(strict)
{
    m_head.executor = executor;
    m_head.timeout_ms = timeout_ms;
    m_head.settings = settings;
    m_head.host = host;
    m_head.port = port;
    if (strict)
        m_head.syscert = syscert;
}

void ssl_connector::connect(const refc_obj<i_netmt_connect_sink> &sink)
{
    refc_obj<i_netmt_connect_sink> wrapped =
        m_strict ? netmt_strict_ssl_timeout_wrapped(m_head.executor, m_head.timeout_ms, sink, m_head.syscert, m_head.host)
                 : netmt_fake_ssl_if_available_timeout_wrapped(m_head.executor, m_head.timeout_ms, sink);
    start_connect(m_head, wrapped);
}

http_proxy_connector::http_proxy_connector(std::unique_ptr<c_http_connection_context> proxy_context, int tls_mode)
    : m_proxy_context(std::move(proxy_context)), m_tls_mode(tls_mode)
{}

void http_proxy_connector::connect(const refc_obj<i_netmt_connect_sink> &sink)
{
    std::unique_ptr<c_http_connection_context> copy = m_proxy_context->clone();
    if (m_tls_mode != 2)
        copy->tls_host.clear();
    try {
        start_http_connection(m_tls_mode == 0 ? &http_proxy_finish_connect : &https_proxy_finish_connect,
                              std::move(copy), sink, nullptr);
    } catch (const exception &e) {
        sink->failed(e);
    }
}

std::string http_loggable_request(const std::string &text)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        static const std::string name = "proxy-authorization:";
        std::string head = line.substr(0, name.size());
        for (char &ch : head)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (head == name) {
            std::string value = line.substr(name.size());
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
                value.pop_back();
            const size_t start = value.find_first_not_of(' ');
            value = start == std::string::npos ? std::string() : value.substr(start);
            const size_t blank = value.find(' ');
            const std::string scheme = value.substr(0, blank);
            const size_t length = blank == std::string::npos ? 0 : value.size() - blank - 1;
            line = line.substr(0, name.size()) + " " + scheme + " (" + std::to_string(length) + " bytes)\r\n";
        }
        out += line;
        at = end;
    }
    return out;
}

} // namespace mirn
