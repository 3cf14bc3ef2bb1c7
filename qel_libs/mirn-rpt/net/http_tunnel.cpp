#include "http_tunnel.h"

#include "netmt_queue.h"
#include "ssl_starters.h"
#include "util_sock.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/rand.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/core/url.h>
#include <mirn-rpt/data/crypto_random.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/relay/destination.h>

#include <cstring>
#include <map>
#include <memory>

namespace mirn {

namespace {

const char *const k_log_tag = "HTTP tunnel";
constexpr long long k_small_post_limit = 10240;

int64_t reconnect_delay_ms() { return int64_t(mirn::rand() % 50) + 50; }

class c_http_getpost_session : public i_netmt_transport {
public:
    enum kind : int32_t {
        get_connected = 10,
        get_complete = 13,
        get_data = 14,
        reopen_get = 15,
        post_connected = 20,
        post_sent = 21,
        post_ended = 23,
        reopen_post = 24,
        send_data = 30,
        fail = -1,
    };
    struct task {
        explicit task(kind k) : what(k) {}
        kind what;
        netbuf data;
        netmt_packet_handled token;
        refc_obj<i_netmt_transport> transport;
        std::unique_ptr<exception> failure;
    };

    c_http_getpost_session(const httpt_auth_engine &engine, std::unique_ptr<c_http_getpost_context> get_context,
                           std::unique_ptr<c_http_getpost_context> post_context,
                           const refc_obj<i_netmt_connect_sink> &caller, long long content_length)
        : m_caller_sink(caller), m_engine(engine), m_get_context(std::move(get_context)),
          m_post_context(std::move(post_context)), m_send_queue(i_netmt_queue::create()),
          m_post_size(content_length < k_small_post_limit + 1 ? content_length : 0),
          m_executor(m_get_context->executor), m_tag(caller ? caller->obj_tag() : i_netmt_obj_base::g_empty_string)
    {}

    void post(std::shared_ptr<task> t)
    {
        refc_obj<c_http_getpost_session> self(this);
        m_executor.post([self, t] { self->run_task(*t); });
    }
    void post_failure(const exception &e)
    {
        auto t = std::make_shared<task>(fail);
        t->failure = std::make_unique<exception>(e);
        post(t);
    }

    // i_netmt_transport
    void ioctl(const std::string &, std::string &) override { throw exception("ioctl"); }
    void send(netbuf &data, netmt_packet_handled &token) override
    {
        if (data.empty()) {
            token.reset();
            return;
        }
        auto t = std::make_shared<task>(send_data);
        t->data.swap(data);
        t->token.swap(token);
        post(t);
    }
    void disconnect() override { post_failure(exception("disconnect")); }
    executor get_executor() override { return m_executor; }
    const std::string &obj_tag() const { return m_tag; }

private:
    fmt_dbg log() const { return fmt_dbg(k_log_tag, true, &m_tag); }

    void run_task(task &t)
    {
        if (m_closed) {
            if (t.transport)
                try {
                    t.transport->disconnect();
                } catch (...) {
                }
            return;
        }
        try {
            switch (t.what) {
            case get_connected:
                on_get_connected(t);
                break;
            case get_data:
            case get_complete:
                on_get_data(t);
                break;
            case reopen_get:
                open_get();
                break;
            case post_connected:
                m_post_transport = std::move(t.transport);
                after_post_step();
                break;
            case post_sent:
                after_post_step();
                break;
            case post_ended:
                on_post_ended(t);
                break;
            case reopen_post:
                open_post();
                break;
            case send_data:
                m_send_queue->push(t.data, t.token, true);
                pump();
                break;
            case fail:
                fail_session(t.failure ? *t.failure : exception("run"));
                break;
            }
        } catch (const exception &e) {
            fail_session(e);
        } catch (...) {
            fail_session(exception("run"));
        }
    }

    void on_get_connected(task &t)
    {
        m_get_transport = std::move(t.transport);
        if (!m_caller_sink)
            return;
        refc_obj<i_netmt_connect_sink> caller = std::move(m_caller_sink);
        log().fmt_verbose("tunnel established");
        try {
            caller->connected(refc_obj<i_netmt_transport>(this), m_data_sink);
        } catch (...) {
        }
        open_post();
    }

    void on_get_data(task &t)
    {
        if (m_data_sink)
            try {
                m_data_sink->received(t.data, t.token);
            } catch (...) {
            }
        if (t.what != get_complete)
            return;
        refc_obj<i_netmt_transport> done = std::move(m_get_transport);
        if (done)
            try {
                done->disconnect();
            } catch (...) {
            }
        schedule(reopen_get);
    }

    void schedule(kind k)
    {
        refc_obj<c_http_getpost_session> self(this);
        auto t = std::make_shared<task>(k);
        schedule_task_executor(relative_time() + reconnect_delay_ms(), task_at, m_executor,
                               runnable::make([self, t] { self->run_task(*t); }));
    }

    void open_get();
    void open_post();

    void on_post_ended(task &t)
    {
        refc_obj<i_netmt_transport> ended = std::move(m_post_transport);
        if (ended)
            try {
                ended->disconnect();
            } catch (...) {
            }
        m_post_ready = false;
        if (m_post_left > 0) {
            fail_session(exception("HTTP POST sender broke before all data was sent: " +
                                   (t.failure ? t.failure->description() : std::string())));
            return;
        }
        schedule(reopen_post);
    }

    void after_post_step()
    {
        m_post_ready = true;
        if (m_data_sink && m_send_queue->byte_count() == 0)
            try {
                m_data_sink->queue_empty();
            } catch (...) {
            }
        pump();
    }

    void pump()
    {
        if (!m_post_transport || m_post_left <= 0 || !m_post_ready)
            return;
        netbuf piece;
        netmt_packet_handled token;
        do {
            if (!m_send_queue->pop(piece, token, false))
                return;
        } while (piece.empty());
        if (piece.size() > m_post_left) {
            netbuf rest(piece, int(m_post_left));
            piece.erase_back(piece.size() - int(m_post_left));
            // Both parts hold the token: the caller hears of the buffer
            // only when the next POST has carried the rest too.
            netmt_packet_handled shared = token;
            m_send_queue->push(rest, shared, false);
        }
        m_post_ready = false;
        m_post_left -= piece.size();
        m_post_transport->send(piece, token);
    }

    void fail_session(const exception &e)
    {
        if (m_closed)
            return;
        m_closed = true;
        log().fmt_verbose("tunnel ended: %1%", e.description());
        refc_obj<i_netmt_transport> get = std::move(m_get_transport);
        refc_obj<i_netmt_transport> post = std::move(m_post_transport);
        refc_obj<i_netmt_connect_sink> caller = std::move(m_caller_sink);
        refc_obj<i_netmt_sink> data = std::move(m_data_sink);
        m_send_queue = i_netmt_queue::create();
        for (refc_obj<i_netmt_transport> *t : {&get, &post})
            if (*t)
                try {
                    (*t)->disconnect();
                } catch (...) {
                }
        if (caller)
            try {
                caller->failed(e);
            } catch (...) {
            }
        if (data)
            try {
                data->error(e);
            } catch (...) {
            }
    }

    bool m_closed = false;
    refc_obj<i_netmt_sink> m_data_sink;
    refc_obj<i_netmt_connect_sink> m_caller_sink;
    httpt_auth_engine m_engine;
    std::unique_ptr<c_http_getpost_context> m_get_context;
    refc_obj<i_netmt_transport> m_get_transport;
    std::unique_ptr<c_http_getpost_context> m_post_context;
    refc_obj<i_netmt_transport> m_post_transport;
    refc_obj<i_netmt_queue> m_send_queue;
    bool m_post_ready = false;
    int64_t m_post_left = 0;
    int64_t m_post_size = 0;
    qexecutor m_executor;
    std::string m_tag;
};

// The sink of a GET connection: counts the body down and hands it on.
class receiver : public i_netmt_sink {
public:
    receiver(const refc_obj<c_http_getpost_session> &session, long long remaining)
        : m_session(session), m_remaining(remaining)
    {}
    void received(netbuf &data, netmt_packet_handled &token) override
    {
        if (!m_session || data.empty())
            return;
        using task = c_http_getpost_session::task;
        if (data.size() < m_remaining) {
            m_remaining -= data.size();
            auto t = std::make_shared<task>(c_http_getpost_session::get_data);
            t->data.swap(data);
            t->token.swap(token);
            m_session->post(t);
            return;
        }
        // Bytes beyond the declared length belong to no tunnel data.
        data.erase_back(data.size() - int(m_remaining));
        m_remaining = 0;
        auto t = std::make_shared<task>(c_http_getpost_session::get_complete);
        t->data.swap(data);
        t->token.swap(token);
        refc_obj<c_http_getpost_session> session = std::move(m_session);
        session->post(t);
    }
    void error(const exception &e) override
    {
        refc_obj<c_http_getpost_session> session = std::move(m_session);
        if (session)
            session->post_failure(exception("HTTP GET receiver broken: " + e.description()));
    }
    void queue_empty() override {}

private:
    refc_obj<c_http_getpost_session> m_session;
    long long m_remaining;
};

// The sink of a POST connection: an answer or an end means the POST is over.
class sender : public i_netmt_sink {
public:
    explicit sender(const refc_obj<c_http_getpost_session> &session) : m_session(session) {}
    void received(netbuf &, netmt_packet_handled &) override
    {
        if (m_session)
            error(exception("response received"));
    }
    void error(const exception &e) override
    {
        refc_obj<c_http_getpost_session> session = std::move(m_session);
        if (!session)
            return;
        auto t = std::make_shared<c_http_getpost_session::task>(c_http_getpost_session::post_ended);
        t->failure = std::make_unique<exception>("HTTP POST sender broken: " + e.description());
        session->post(t);
    }
    void queue_empty() override
    {
        if (m_session)
            m_session->post(std::make_shared<c_http_getpost_session::task>(c_http_getpost_session::post_sent));
    }

private:
    refc_obj<c_http_getpost_session> m_session;
};

class get_accept : public i_netmt_connect_sink {
public:
    get_accept(const refc_obj<c_http_getpost_session> &session, const refc_xptr<long long> &cell)
        : m_session(session), m_cell(cell)
    {}
    void connected(const refc_obj<i_netmt_transport> &transport, refc_obj<i_netmt_sink> &sink_out) override
    {
        sink_out = refc_obj<i_netmt_sink>(new receiver(m_session, m_cell.load()));
        auto t = std::make_shared<c_http_getpost_session::task>(c_http_getpost_session::get_connected);
        t->transport = transport;
        m_session->post(t);
    }
    void failed(const exception &e) override { m_session->post_failure(e); }
    const std::string &obj_tag() override { return m_session->obj_tag(); }

private:
    refc_obj<c_http_getpost_session> m_session;
    refc_xptr<long long> m_cell;
};

class post_accept : public i_netmt_connect_sink {
public:
    explicit post_accept(const refc_obj<c_http_getpost_session> &session) : m_session(session) {}
    void connected(const refc_obj<i_netmt_transport> &transport, refc_obj<i_netmt_sink> &sink_out) override
    {
        sink_out = refc_obj<i_netmt_sink>(new sender(m_session));
        auto t = std::make_shared<c_http_getpost_session::task>(c_http_getpost_session::post_connected);
        t->transport = transport;
        m_session->post(t);
    }
    void failed(const exception &e) override { m_session->post_failure(e); }
    const std::string &obj_tag() override { return m_session->obj_tag(); }

private:
    refc_obj<c_http_getpost_session> m_session;
};

void c_http_getpost_session::open_get()
{
    auto copy = std::make_unique<c_http_getpost_context>(*m_get_context);
    copy->content_length = refc_xptr<long long>::make(0);
    refc_obj<i_netmt_connect_sink> accept(new get_accept(refc_obj<c_http_getpost_session>(this), copy->content_length));
    start_http_connection(&httpt_finish_connect, std::move(copy), accept, &m_engine);
}

void c_http_getpost_session::open_post()
{
    m_post_left = m_post_size ? m_post_size : int64_t(mirn::rand() % 500000) + 500000;
    m_post_ready = false;
    auto copy = std::make_unique<c_http_getpost_context>(*m_post_context);
    copy->request.set_field("Content-Length", std::to_string(m_post_left));
    refc_obj<i_netmt_connect_sink> accept(new post_accept(refc_obj<c_http_getpost_session>(this)));
    start_http_connection(&httpt_finish_connect, std::move(copy), accept, &m_engine);
}

// Holds what the session needs until the first GET's transport is handed on.
class start_session : public i_netmt_accept_connection {
public:
    start_session(const httpt_auth_engine &engine, std::unique_ptr<c_http_getpost_context> get_context,
                  std::unique_ptr<c_http_getpost_context> post_context, const refc_obj<i_netmt_connect_sink> &caller,
                  long long content_length)
        : m_engine(engine), m_get_context(std::move(get_context)), m_post_context(std::move(post_context)),
          m_caller(caller), m_content_length(content_length)
    {}
    void connected(const refc_obj<i_netmt_transport> &transport, refc_obj<i_netmt_sink> &sink_out) override
    {
        refc_obj<c_http_getpost_session> session(new c_http_getpost_session(
            m_engine, std::move(m_get_context), std::move(m_post_context), m_caller, m_content_length));
        m_caller.reset();
        sink_out = refc_obj<i_netmt_sink>(new receiver(session, m_content_length));
        auto t = std::make_shared<c_http_getpost_session::task>(c_http_getpost_session::get_connected);
        t->transport = transport;
        session->post(t);
    }

private:
    httpt_auth_engine m_engine;
    std::unique_ptr<c_http_getpost_context> m_get_context;
    std::unique_ptr<c_http_getpost_context> m_post_context;
    refc_obj<i_netmt_connect_sink> m_caller;
    long long m_content_length;
};

void retarget(c_http_getpost_context &c, const xstd::http &response, bool alternate)
{
    destination pair(c.server_host, c.lb);
    const std::string server = c.server_host;
    set_target_serverfield_opts opts;
    opts.target.server = &server;
    opts.alternate = alternate;
    if (!set_target(pair, c.original, response, &opts))
        return;
    c.server_host = pair.first;
    c.lb = pair.second;
    httpt_prepare_request(c);
}

void open_tunnel(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                 const std::string &relay, const std::string &proxy, const std::string &original, bool strict,
                 syscert_ctx &syscert, const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                 const refc_obj<i_netmt_connection_settings> &settings)
{
    auto c = std::make_unique<c_http_getpost_context>();
    refc_obj<i_netmt_connect_sink> caller = sink;
    try {
        c->executor = executor;
        c->timeout_ms = timeout_ms;
        c->settings = settings;
        c->password = password;
        c->via_proxy = !proxy.empty();
        const hostport server = hostport::parse(relay, 80);
        c->server_host = server.host;
        c->server_port = server.port == 80 ? 0 : server.port;
        if (c->via_proxy) {
            const hostport p = hostport::parse(proxy, 8080);
            c->host = p.host;
            c->port = p.port;
            c->web_proxy = true;
        }
        c->lb = lb_none;
        c->tunnel_id = make_httpt_tunnel_id();
        c->original = original;
        c->first = true;
        c->content_length = refc_xptr<long long>::make(0);
        c->request = xstd::get_http_request("GET", "", 1, 1);
        c->request.set_field("User-Agent", "Qel");
        c->request.set_field("Connection", "keep-alive");
        httpt_prepare_request(*c);
        if (strict)
            caller = netmt_strict_ssl_timeout_wrapped(c->executor, timeout_ms, sink, syscert, c->server_host);
        start_http_connection(&httpt_finish_connect, std::move(c), caller, nullptr);
    } catch (const exception &e) {
        sink->failed(e);
    }
}

} // namespace

std::string make_httpt_tunnel_id()
{
    unsigned char bytes[16];
    xstd::crypto_random_bytes(bytes, sizeof bytes, true);
    uint64_t a = 0, b = 0;
    std::memcpy(&a, bytes, 8);
    std::memcpy(&b, bytes + 8, 8);
    return std::to_string(a) + std::to_string(b);
}

void httpt_prepare_request(c_http_getpost_context &c)
{
    if (!c.via_proxy) {
        c.host = c.server_host;
        c.port = c.server_port ? c.server_port : 80;
    }
    url u;
    u.protocol = "http";
    u.host = c.server_host;
    u.port = uint32_t(c.server_port);
    u.path = "/webaccess/" + xstd::hexcode(cgi_get_param({{"id", c.tunnel_id}}, urlencode_strict));
    c.request.path = c.via_proxy ? u.as_string(urlencode_strict) : u.get_http_path(urlencode_strict);
    c.request.set_field("Host", u.get_http_host());
    if (c.lb != lb_none)
        c.request.set_field("Cookie", "CPLBF=" + std::to_string(c.lb));
    else
        c.request.erase_field("Cookie");
}

void httpt_finish_connect(http_handover &h)
{
    auto *c = dynamic_cast<c_http_getpost_context *>(&h.context);
    if (!c)
        throw exception::function("httpt_finish_connect");
    long long length = 0;
    if (!c->content_length.empty()) {
        length = h.engine.response().content_length();
        c->content_length.store(length);
        if (length < 1)
            throw exception("httpt_finish_connect");
    }
    if (!c->first) {
        refc_obj<i_netmt_connect_sink> caller = std::move(h.caller_sink);
        caller->connected(h.transport, h.next_sink);
        return;
    }
    auto get = std::make_unique<c_http_getpost_context>(*c);
    get->password.reset();
    get->first = false;
    get->content_length = refc_xptr<long long>();
    auto post = std::make_unique<c_http_getpost_context>(*get);
    post->request.method = "POST";
    post->request.set_field("Content-Type", "application/octet-stream");
    post->request.set_field("Cache-Control", "private,max-age=0");
    retarget(*get, h.engine.response(), false);
    retarget(*post, h.engine.response(), true);
    refc_obj<i_netmt_accept_connection> start(
        new start_session(h.engine, std::move(get), std::move(post), h.caller_sink, length));
    h.caller_sink.reset();
    start->connected(h.transport, h.next_sink);
}

void httpt_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                 const std::string &relay, const std::string &original, bool strict, syscert_ctx &syscert,
                 const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                 const refc_obj<i_netmt_connection_settings> &settings)
{
    open_tunnel(executor, timeout_ms, sink, relay, std::string(), original, strict, syscert, password, settings);
}

void httpt_proxy_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                       const std::string &relay, const std::string &proxy, const std::string &original, bool strict,
                       syscert_ctx &syscert, const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                       const refc_obj<i_netmt_connection_settings> &settings)
{
    open_tunnel(executor, timeout_ms, sink, relay, proxy, original, strict, syscert, password, settings);
}

} // namespace mirn
