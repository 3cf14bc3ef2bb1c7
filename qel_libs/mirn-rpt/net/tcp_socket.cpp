#include "tcp_socket.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/ip_address.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/socket.h>
#include <mirn-rpt/core/thread.h>
#include <mirn-rpt/data/compress.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace mirn {

namespace {

ssize_t system_sendmsg(int fd, const msghdr *m, int flags)
{
    return ::sendmsg(fd, m, flags);
}
ssize_t system_recv(int fd, void *b, size_t n, int flags)
{
    return ::recv(fd, b, n, flags);
}

std::atomic<ssize_t (*)(int, const msghdr *, int)> g_sendmsg{&system_sendmsg};
std::atomic<ssize_t (*)(int, void *, size_t, int)> g_recv{&system_recv};

enum op_kind {
    op_disconnect = 0,
    op_send = 1,
    op_apply_setting = 2,
    op_resume = 3,
    op_close_write = 4,
    op_flush = 5
};

} // namespace

bool tcp_pacing::paused(bool was_paused, int64_t limit, int64_t count)
{
    if (limit <= 0)
        return false;
    return was_paused ? count >= limit : count > limit;
}

bool tcp_pacing::release_resumes(int64_t limit, int64_t count, int64_t size)
{
    return count == 0 || (count < limit && limit <= count + size);
}

void set_tcp_io_functions(const tcp_io_functions &f)
{
    g_sendmsg = f.sendmsg ? f.sendmsg : &system_sendmsg;
    g_recv = f.recv ? f.recv : &system_recv;
}

// One posted operation; what it still owns when destroyed (buffer,
// completion) is freed and released then.
struct tcp_socket::operation {
    refc_obj<tcp_socket> socket;
    int kind = 0;
    netbuf data;
    netmt_packet_handled completion;
    int type = tcpip_common::setting_count;
    int32_t value = 0;

    void run() { socket->run_operation(*this); }
};

// The receive completion of one delivered buffer.
struct tcp_socket::packet_handled : refc_obj_class {
    refc_obj<tcp_socket> socket;
    int64_t size;
    int64_t limit;

    packet_handled(tcp_socket *s, int64_t n, int64_t l) : socket(s), size(n), limit(l) {}
    ~packet_handled() override
    {
        const int64_t n = socket->m_unhandled.fetch_sub(size) - size;
        if (tcp_pacing::release_resumes(limit, n, size) && socket->m_pause_seen.load()) {
            try {
                socket->post(op_resume, nullptr, nullptr, tcpip_common::setting_count, 0);
            } catch (...) {
            }
        }
    }
};

tcp_socket::tcp_socket(int fd) : m_fd(fd), m_slot(&tcp_engine().slot_of(fd)) {}

tcp_socket::~tcp_socket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void tcp_socket::init(const char *label)
{
    socklen_t len = sizeof m_local;
    if (getsockname(m_fd, reinterpret_cast<sockaddr *>(&m_local), &len) != 0)
        throw exception::system_error("init", "getsockname");
    len = sizeof m_remote;
    if (getpeername(m_fd, reinterpret_cast<sockaddr *>(&m_remote), &len) != 0)
        throw exception::system_error("init", "getpeername");
    if (g_netmt_tcpip_resolver_log)
        fmt_dbg("NetMT UNIX")
            .fmt_verbose("(ok) %1% local=%2% remote=%3%", label, format_sockaddr(reinterpret_cast<sockaddr *>(&m_local)),
                         format_sockaddr(reinterpret_cast<sockaddr *>(&m_remote)));
    unmap_ipv4_address(&m_local);
    unmap_ipv4_address(&m_remote);
    // A process that switched the no-delay default on (the session host)
    // carries interactive traffic whose small writes must not wait for the
    // peer's delayed acknowledgement. Stored like any setting, so the
    // slot's global values and later setters still override it.
    if (mirn::socket::g_nodelay)
        apply_setting_cb(tcpip_common::no_delay, 1);
    m_slot->global_settings.add(this);
    m_registration = m_slot->listener->listen(refc_obj<i_socket_event_listener::i_sink>(this), m_fd,
                                              i_socket_event_listener::event_read);
    update_interest();
}

void tcp_socket::address_of(const sockaddr_storage &s, std::string *address, int *port, std::string *address_port)
{
    std::string text;
    int p = 0;
    bool v6 = false;
    if (s.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&s);
        text = ip_address::ipv4_from_raw(reinterpret_cast<const unsigned char *>(&a->sin_addr));
        p = ntohs(a->sin_port);
    } else if (s.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&s);
        text = ip_address::ipv6_from_raw(a->sin6_addr.s6_addr);
        p = ntohs(a->sin6_port);
        v6 = true;
    } else {
        throw exception::function(address_port ? "get_addressport" : address ? "get_address" : "get_port");
    }
    if (address)
        *address = text;
    if (port)
        *port = p;
    if (address_port)
        *address_port = (v6 ? "[" + text + "]" : text) + ":" + std::to_string(p);
}

void tcp_socket::get_local_address(std::string *address, int *port, std::string *address_port)
{
    address_of(m_local, address, port, address_port);
}

void tcp_socket::get_remote_address(std::string *address, int *port, std::string *address_port)
{
    address_of(m_remote, address, port, address_port);
}

executor tcp_socket::get_executor()
{
    return m_slot->listener->as_executor();
}

void tcp_socket::post(int kind, netbuf *data, netmt_packet_handled *completion, int type, int32_t value)
{
    auto *op = new operation;
    op->socket = refc_obj<tcp_socket>(this);
    op->kind = kind;
    if (data)
        op->data.swap(*data);
    if (completion)
        op->completion.swap(*completion);
    op->type = type;
    op->value = value;
    m_slot->listener->execute(runnable_f<operation>::of(op));
}

void tcp_socket::send(netbuf &data, netmt_packet_handled &completion)
{
    post(op_send, &data, &completion, tcpip_common::setting_count, 0);
}

void tcp_socket::disconnect()
{
    post(op_disconnect, nullptr, nullptr, tcpip_common::setting_count, 0);
}

void tcp_socket::set_setting(int type, int32_t value)
{
    post(op_apply_setting, nullptr, nullptr, type, value);
}

void tcp_socket::run_operation(operation &op)
{
    if (m_closed)
        return;
    try {
        // Whatever was sent before this operation was posted is written
        // before it takes effect.
        if (m_flush_due && op.kind != op_send && op.kind != op_flush)
            flush_send_();
        if (m_closed)
            return;
        switch (op.kind) {
        case op_disconnect:
            close_with_error(exception("disconnect"));
            break;
        case op_send: {
            if (m_close_write_requested)
                return; // the record frees the buffer and releases the completion
            pending p;
            p.data.swap(op.data);
            p.completion.swap(op.completion);
            m_send_queue.push_back(std::move(p));
            // The write waits for the end of the tasks already queued on
            // this thread, so that sends posted together (a request that
            // its rule makes two sends) leave in one sendmsg instead of the
            // second waiting under Nagle's rule for the peer's delayed
            // acknowledgement of the first. The flush task runs before the
            // thread polls again: a send alone still leaves at once.
            if (!m_want_write && !m_flush_due) {
                m_flush_due = true;
                post(op_flush, nullptr, nullptr, tcpip_common::setting_count, 0);
            }
            break;
        }
        case op_flush:
            if (m_flush_due)
                flush_send_();
            break;
        case op_apply_setting:
            apply_setting_cb(op.type, op.value);
            break;
        case op_resume:
            update_read_pause(get_setting(tcpip_common::max_unhandled), m_unhandled.load());
            handle_event(false);
            break;
        case op_close_write:
            m_close_write_requested = true;
            check_close_write_();
            break;
        }
    } catch (const exception &e) {
        close_with_error(e);
    } catch (...) {
        close_with_error(exception::function("run"));
    }
}

void tcp_socket::on_event()
{
    handle_event(true);
}

bool tcp_socket::check_hang_up()
{
    // Reading is paused and nothing waits to be sent, so poll asks only for
    // errors and hang-ups; a real one, left alone, would wake it again at
    // once. The wake-up may also be left over from the readiness of a poll
    // whose cycle first ran a resume that read everything and paused again:
    // then nothing waits and the stream has not ended.
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        throw exception::system_error("socket_error", "getsockopt_SO_ERROR");
    if (error != 0) {
        errno = error;
        throw exception::system_error("socket_event", "recv");
    }
    int waiting = 0;
    if (::ioctl(m_fd, FIONREAD, &waiting) != 0 || waiting <= 0) {
        char byte;
        ssize_t n;
        do
            n = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n == 0)
            throw exception("remote closed");
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true; // nothing to read yet: keep waiting for the resume
            throw exception::system_error("socket_event", "recv");
        }
    }
    // Bytes are still waiting for the sink. Only a real hang-up would wake
    // poll again at once: stop watching until the sink resumes then. After
    // a left-over wake-up the watch stays, so that writes still wake it.
    pollfd now{m_fd, 0, 0};
    int ready;
    do
        ready = ::poll(&now, 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready > 0 && (now.revents & POLLHUP)) {
        m_registration.reset();
        m_unwatched = true;
    }
    return true;
}

void tcp_socket::handle_event(bool from_poll)
{
    if (m_closed)
        return;
    try {
        if (from_poll && m_reading_paused && !m_want_write && check_hang_up())
            return;
        check_close_write_();
        int waiting = 0;
        if (::ioctl(m_fd, FIONREAD, &waiting) != 0 || waiting < 0)
            waiting = 0;
        netbuf data;
        bool got = false;
        if (!m_reading_paused) {
            char *space = nullptr;
            int length = 0;
            data.wish_allocate_back(waiting > 0 ? waiting : 1, space, length);
            ssize_t n;
            do
                n = g_recv.load()(m_fd, space, static_cast<size_t>(length), 0);
            while (n < 0 && errno == EINTR);
            if (n > 0) {
                data.erase_back(length - static_cast<int>(n));
                got = true;
            } else if (n == 0) {
                throw exception("remote closed");
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                data.clear();
            } else {
                throw exception::system_error("socket_event", "recv");
            }
        }
        flush_send_();
        if (got && m_sink && !m_closed) {
            netmt_packet_handled token;
            const int32_t limit = get_setting(tcpip_common::max_unhandled);
            if (limit > 0) {
                const int64_t size = data.size();
                refc_obj<packet_handled> ph(new packet_handled(this, size, limit));
                const int64_t count = m_unhandled.fetch_add(size) + size;
                update_read_pause(limit, count);
                token = refc_voidp::from(ph);
            }
            refc_obj<i_netmt_sink> sink = m_sink;
            try {
                sink->received(data, token);
            } catch (...) {
            }
        }
    } catch (const exception &e) {
        close_with_error(e);
    } catch (...) {
        close_with_error(exception::function("socket_event"));
    }
}

void tcp_socket::flush_send_()
{
    m_flush_due = false;
    if (m_closed)
        return;
    const bool was_not_empty = !m_send_queue.empty();
    std::vector<iovec> &iov = m_slot->iov;
    int limit = static_cast<int>(network_chunk);
    const int32_t max_send = get_setting(tcpip_common::max_send);
    if (max_send > 0 && max_send < limit)
        limit = max_send;
    while (!m_send_queue.empty()) {
        // One call gathers the chunks of the queued buffers in order, up to
        // the per-call limit, so that buffers queued together leave
        // together.
        size_t count = 0;
        int covered = 0;
        for (const pending &p : m_send_queue) {
            if (count == iov.size() || covered == limit)
                break;
            for (netbuf::iterator it(p.data); it.valid() && count < iov.size() && covered < limit; it.next()) {
                const char *d = nullptr;
                int l = 0;
                it.get(d, l);
                if (l <= 0)
                    continue;
                const int take = std::min(l, limit - covered);
                iov[count].iov_base = const_cast<char *>(d);
                iov[count].iov_len = static_cast<size_t>(take);
                ++count;
                covered += take;
            }
        }
        int64_t left = 0;
        if (covered > 0) {
            msghdr m{};
            m.msg_iov = iov.data();
            m.msg_iovlen = count;
            ssize_t written;
            do
                // MSG_NOSIGNAL: a peer that reset must not raise SIGPIPE.
                written = g_sendmsg.load()(m_fd, &m, MSG_NOSIGNAL);
            while (written < 0 && errno == EINTR);
            if (written < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    m_want_write = true;
                    update_interest();
                    return;
                }
                throw exception::system_error("flush_send_", "send");
            }
            if (written == 0) {
                // Nothing taken from a non-empty list: wait for writability
                // instead of asking again at once.
                m_want_write = true;
                update_interest();
                return;
            }
            left = written;
        }
        // Retire what was written: whole buffers (and the empty ones among
        // them) release their completions oldest first; a buffer written in
        // part keeps its rest first in the queue.
        while (!m_send_queue.empty()) {
            pending &first = m_send_queue.front();
            const int size = first.data.size();
            if (size > left) {
                if (left > 0)
                    first.data.erase_front(static_cast<int>(left));
                break;
            }
            left -= size;
            netmt_packet_handled done;
            done.swap(first.completion);
            m_send_queue.pop_front();
            done.reset();
        }
    }
    m_want_write = false;
    update_interest();
    if (was_not_empty && m_sink) {
        refc_obj<i_netmt_sink> sink = m_sink;
        try {
            sink->queue_empty();
        } catch (...) {
        }
    }
    check_close_write_();
}

void tcp_socket::check_close_write_()
{
    if (m_closed || !m_close_write_requested || m_close_write_done || !m_send_queue.empty())
        return;
    m_close_write_done = true;
    int rc;
    do
        rc = ::shutdown(m_fd, SHUT_WR);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        throw exception::system_error("check_close_write_", "ret");
}

void tcp_socket::update_read_pause(int64_t limit, int64_t count)
{
    bool paused = tcp_pacing::paused(m_reading_paused, limit, count);
    if (paused && !m_reading_paused) {
        // A release that ran before the flag was set posted no resume:
        // look at the count again once releases can see the flag.
        m_pause_seen.store(true);
        paused = tcp_pacing::paused(false, limit, m_unhandled.load());
    }
    if (!paused)
        m_pause_seen.store(false);
    if (paused != m_reading_paused) {
        m_reading_paused = paused;
        update_interest();
    }
}

void tcp_socket::update_interest()
{
    if (m_closed)
        return;
    if (m_unwatched && !m_reading_paused) {
        // Reading resumes after a hang-up seen while paused: watch again.
        m_unwatched = false;
        m_registration = m_slot->listener->listen(refc_obj<i_socket_event_listener::i_sink>(this), m_fd,
                                                  i_socket_event_listener::event_read);
    }
    if (!m_registration)
        return;
    int mode;
    if (!m_reading_paused)
        mode = m_want_write ? i_socket_event_listener::event_read_write : i_socket_event_listener::event_read;
    else
        mode = m_want_write ? i_socket_event_listener::event_write : i_socket_event_listener::event_none;
    m_registration->set_mode(mode);
}

void tcp_socket::close_with_error(const exception &e)
{
    if (m_closed)
        return;
    m_closed = true;
    refc_obj<tcp_socket> self(this); // the watch may hold the last reference
    refc_obj<i_socket_event_listener::i_registration> registration = std::move(m_registration);
    refc_obj<i_netmt_sink> sink = std::move(m_sink);
    m_slot->global_settings.remove(this);
    registration.reset();
    ::close(m_fd);
    m_fd = -1;
    while (!m_send_queue.empty()) {
        netmt_packet_handled done;
        done.swap(m_send_queue.front().completion);
        m_send_queue.pop_front();
        done.reset();
    }
    if (sink) {
        try {
            sink->error(e);
        } catch (...) {
        }
    }
}

void tcp_socket::apply_to_socket(int type, int32_t value)
{
    if (m_closed)
        return;
    const int on = value != 0 ? 1 : 0;
    switch (type) {
    case tcpip_common::send_buffer:
        tcpip_common::set_buffer(m_fd, true, value);
        break;
    case tcpip_common::receive_buffer:
        tcpip_common::set_buffer(m_fd, false, value);
        break;
    case tcpip_common::no_delay:
        if (setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
            throw exception::system_error("set_tcp_no_delay", "setsockopt_TCP_NODELAY");
        break;
    case tcpip_common::keep_alive:
        if (setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
            throw exception::system_error("set_tcp_keep_alive", "setsockopt_SO_KEEPALIVE");
        break;
    default:
        break;
    }
}

void tcp_socket::settings_string(std::string &answer)
{
    if (m_closed) {
        answer = exception::function("run").description();
        return;
    }
    struct option {
        int level, name;
        const char *key, *call;
        bool flag;
    };
    static const option options[] = {
        {SOL_SOCKET, SO_SNDBUF, "sndbuf=", "getsockopt_SO_SNDBUF", false},
        {SOL_SOCKET, SO_RCVBUF, "rcvbuf=", "getsockopt_SO_RCVBUF", false},
        {SOL_SOCKET, SO_KEEPALIVE, "keepalive=", "getsockopt_SO_KEEPALIVE", true},
        {IPPROTO_TCP, TCP_NODELAY, "nodelay=", "getsockopt_TCP_NODELAY", true},
    };
    std::string text;
    for (const option &o : options) {
        int v = 0;
        socklen_t len = sizeof v;
        if (getsockopt(m_fd, o.level, o.name, &v, &len) != 0) {
            answer = exception::system_error("run", o.call).description();
            return;
        }
        text += o.key + std::to_string(o.flag ? (v != 0 ? 1 : 0) : v) + ";";
    }
    text += "maxsend=" + std::to_string(get_setting(tcpip_common::max_send)) + ";";
    text += "maxunhandled=" + std::to_string(get_setting(tcpip_common::max_unhandled)) + ";";
    answer += text;
}

void tcp_socket::ioctl(const std::string &request, std::string &answer)
{
    if (request == "tcpip::tcp::close_write") {
        post(op_close_write, nullptr, nullptr, tcpip_common::setting_count, 0);
        answer = "1";
        return;
    }
    if (tcpip_common::tcp_implement_ioctl(this, request, answer))
        return;
    if (request == "tcpip::tcp_settings_string") {
        // On the socket's own thread a wait would never end: answer inline.
        if (get_current_thread_id() == m_slot->thread_id.load()) {
            settings_string(answer);
            return;
        }
        semaphore done(INT_MAX, 0);
        refc_obj<tcp_socket> self(this);
        m_slot->listener->execute(runnable::make([self, &answer, &done] {
            self->settings_string(answer);
            done.post();
        }));
        done.wait();
        return;
    }
    throw exception::function("ioctl");
}

} // namespace mirn
