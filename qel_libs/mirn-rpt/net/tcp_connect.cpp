#include "tcp_connect.h"

#include "tcp_engine.h"
#include "tcp_socket.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/socket.h>
#include <mirn-rpt/core/timebase.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace mirn {

namespace {

// A sink that throws from failed() cannot be told anything more.
void report_failure(const refc_obj<i_netmt_connect_sink> &sink, const exception &e) noexcept
{
    try {
        sink->failed(e);
    } catch (...) {
    }
}

// Runs one step of a connect; when it throws, the sink learns why and false
// comes back, so the caller only has to stop.
template <class Step> bool step_or_report(const refc_obj<i_netmt_connect_sink> &sink, Step &&step)
{
    try {
        step();
        return true;
    } catch (const exception &e) {
        report_failure(sink, e);
    } catch (...) {
        report_failure(sink, exception::function("run"));
    }
    return false;
}

class wait_for_connect;

// One connect after resolution; its fields are touched only by steps on its
// queued executor, one at a time.
class connector : public refc_obj_class {
public:
    connector(addrinfo *addresses, const refc_obj<i_netmt_connect_sink> &sink)
        : m_exec(tcp_engine().connect_pool->as_executor()), m_addresses(addresses), m_next(addresses), m_sink(sink)
    {
    }
    ~connector() override
    {
        if (m_addresses)
            freeaddrinfo(m_addresses);
    }

    template <class F>
    void post(F &&f)
    {
        refc_obj<connector> self(this);
        m_exec.post([self, f = std::forward<F>(f)]() mutable { f(*self); });
    }

    void start_new();
    void attempt_failed(const exception &e);
    // Event thread of the connected socket: whether this attempt is the
    // first to connect, and then the sink it hands the socket to.
    bool claim(refc_obj<i_netmt_connect_sink> &sink);
    // Connector executor, after an attempt connected (won or not).
    void attempt_connected(bool won);

private:
    void keep_error(const exception &e)
    {
        if (!m_first_error)
            m_first_error = std::make_unique<exception>(e);
    }
    void cancel_retry()
    {
        try {
            cancel_task(m_retry_task);
        } catch (...) {
        }
        m_retry_task = -1;
    }
    void check_done();

    queued_executor m_exec;
    addrinfo *m_addresses;
    addrinfo *m_next;
    refc_obj<i_netmt_connect_sink> m_sink;
    int64_t m_retry_task = -1;
    std::unique_ptr<exception> m_first_error;
    int m_pending = 0;
    bool m_done = false;
    // Taken by the first attempt that connects, on its event thread, so the
    // socket starts there without a round trip through the connector.
    std::atomic<bool> m_claimed{false};
};

// One attempt, watched for write readiness on the event thread that the
// connected socket will use.
class wait_for_connect : public i_socket_event_listener::i_sink {
public:
    wait_for_connect(int fd, const refc_obj<connector> &c)
        : m_fd(fd), m_listener(tcp_engine().slot_of(fd).listener.get()), m_connector(c)
    {
    }
    ~wait_for_connect() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int fd() const { return m_fd; }
    i_socket_event_listener &listener() { return *m_listener; }

    // Listener thread.
    void watch(bool in_progress)
    {
        try {
            if (in_progress) {
                m_registration = m_listener->listen(refc_obj<i_socket_event_listener::i_sink>(this), m_fd,
                                                    i_socket_event_listener::event_connect);
                return;
            }
        } catch (const exception &e) {
            fail(e);
            return;
        }
        on_event();
    }

    void on_event() override
    {
        m_registration.reset();
        try {
            int error = 0;
            socklen_t len = sizeof error;
            if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                throw exception::system_error("socket_error", "getsockopt_SO_ERROR");
            if (error != 0)
                throw exception::system_error("socket_event", "connect",
                                              std::to_string(error) + ", " + safe_strerror(error));
            refc_obj<i_netmt_connect_sink> sink;
            const bool won = m_connector->claim(sink);
            m_connector->post([won](connector &c) { c.attempt_connected(won); });
            if (!won)
                return; // a later attempt: the destructor closes the descriptor
            // This is the connected socket's own event thread.
            refc_obj<tcp_socket> socket(new tcp_socket(m_fd));
            m_fd = -1;
            start_socket(socket, sink);
        } catch (const exception &e) {
            fail(e);
        } catch (...) {
            fail(exception::function("socket_event"));
        }
    }

private:
    void fail(const exception &e)
    {
        m_connector->post([e](connector &c) { c.attempt_failed(e); });
    }

    static void start_socket(const refc_obj<tcp_socket> &socket, const refc_obj<i_netmt_connect_sink> &sink)
    {
        if (!step_or_report(sink, [&] { socket->init("connect"); }))
            return;
        try {
            sink->connected(refc_obj<i_netmt_transport>(socket.get()), socket->sink());
        } catch (...) {
        }
    }

    int m_fd;
    i_socket_event_listener *m_listener;
    refc_obj<connector> m_connector;
    refc_obj<i_socket_event_listener::i_registration> m_registration;
};

void connector::start_new()
{
    check_done();
    if (m_done || m_claimed.load() || !m_next)
        return;
    addrinfo *a = m_next;
    m_next = m_next->ai_next;
    refc_obj<wait_for_connect> attempt;
    bool in_progress = false;
    try {
        const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0)
            throw exception::system_error("start_new", "socket");
        attempt = refc_obj<wait_for_connect>(new wait_for_connect(fd, refc_obj<connector>(this)));
        fd_utils::set_nonblocking(fd, true);
        if (g_netmt_tcpip_resolver_log)
            fmt_dbg("NetMT UNIX").fmt_verbose("connect %1%", format_sockaddr(a->ai_addr));
        int rc;
        do
            rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            if (errno != EINPROGRESS)
                throw exception::system_error("start_new", "connect");
            in_progress = true;
        }
    } catch (const exception &e) {
        keep_error(e);
        attempt.reset();
        post([](connector &c) { c.start_new(); });
        return;
    }
    attempt->listener().execute(runnable::make([attempt, in_progress] { attempt->watch(in_progress); }));
    ++m_pending;
    // With no address left the staggered start step could only find what
    // the attempt's own end already settles (check_done runs there), so it
    // is not scheduled: a connect to one address arms no timer, and the
    // scheduler need not start a thread for it.
    if (!m_next)
        return;
    refc_obj<connector> self(this);
    schedule_task_executor(&m_retry_task, relative_time() + tcp_connect_stagger_ms, task_at, m_exec.as_executor(),
                           runnable::make([self] { self->start_new(); }));
}

void connector::attempt_failed(const exception &e)
{
    --m_pending;
    keep_error(e);
    check_done();
    if (!m_done && m_next && m_pending == 0) {
        cancel_retry();
        start_new();
    }
}

bool connector::claim(refc_obj<i_netmt_connect_sink> &sink)
{
    bool expected = false;
    if (!m_claimed.compare_exchange_strong(expected, true))
        return false;
    // The attempt still counts as pending, so nothing on the connector's
    // executor moves the sink away until attempt_connected runs.
    sink = m_sink;
    return true;
}

void connector::attempt_connected(bool won)
{
    --m_pending;
    if (!won)
        return;
    m_done = true;
    cancel_retry();
    m_sink.reset();
}

void connector::check_done()
{
    if (m_done || m_next || m_pending != 0)
        return;
    m_done = true;
    const refc_obj<i_netmt_connect_sink> sink = std::move(m_sink);
    report_failure(sink, m_first_error ? *m_first_error
                                       : exception("failed to start connection to any of the addresses provided by getaddrinfo"));
}

} // namespace

void tcp_connect(const refc_obj<i_netmt_connect_sink> &sink, const std::string &host, int port)
{
    tcp_engine().resolver_pool->post([sink, host, port] {
        addrinfo hints{};
        hints.ai_flags = AI_ADDRCONFIG;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        const std::string service = std::to_string(port);
        addrinfo *result = nullptr;
        if (!step_or_report(sink, [&] {
                netmt_getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &result, true);
            }))
            return;
        refc_obj<connector> c(new connector(result, sink));
        c->post([](connector &self) { self.start_new(); });
    });
}

} // namespace mirn
