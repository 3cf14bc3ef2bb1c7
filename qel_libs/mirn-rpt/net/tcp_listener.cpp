/*
 * Binds listening sockets in one stage and accepts on them in a second. create resolves the host
 * and collects an accept_socket per usable address in a tcp_listener; start on the staged object
 * then registers each with its accept event thread. From there on_event takes a connection, wraps
 * it in a tcp_socket and posts to that socket's own executor, where it is initialised and given to
 * the acceptor. Destroying the tcp_listener posts a stop to each watch.
 */
#include "tcp_listener.h"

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

int system_accept(int fd, sockaddr *address, socklen_t *length)
{
    return ::accept(fd, address, length);
}

// Atomic, so that it can be swapped while event threads are accepting; a change counts from the
// next on_event.
std::atomic<int (*)(int, sockaddr *, socklen_t *)> g_accept{&system_accept};

// Owns one listening descriptor and its watch. Tasks posted to the event thread hold a reference,
// so the descriptor stays open until the last of them is done.
class accept_socket : public i_socket_event_listener::i_sink {
public:
    explicit accept_socket(int fd) : m_fd(fd) {}
    ~accept_socket() override { ::close(m_fd); }

    int fd() const { return m_fd; }

    void start(const refc_obj<i_netmt_accept_connection> &acceptor)
    {
        // Set on the caller's thread before the task is posted; stop relies on it to tell whether
        // start ever ran.
        m_listener = &tcp_engine().accept_listener_of(m_fd);
        m_acceptor = acceptor;
        refc_obj<accept_socket> self(this);
        m_listener->execute(runnable::make([self] {
            try {
                self->m_registration = self->m_listener->listen(refc_obj<i_socket_event_listener::i_sink>(self.get()),
                                                                self->m_fd, i_socket_event_listener::event_accept);
            } catch (...) {
            }
        }));
    }

    void stop()
    {
        // Bound but never started: no watch exists, and releasing the object closes the
        // descriptor.
        if (!m_listener)
            return;
        refc_obj<accept_socket> self(this);
        m_listener->execute(runnable::make([self] {
            // A resume scheduled by pause may still be pending; the flag keeps it from switching
            // the watch on again.
            self->m_stopped = true;
            self->m_registration.reset();
        }));
    }

    void on_event() override
    {
        // Takes one connection per event. The peer address is not asked for here.
        const int fd = g_accept.load()(m_fd, nullptr, nullptr);
        if (fd < 0) {
            // Other errors, such as a connection aborted while it was queued, just wait for the
            // next event.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pause();
            return;
        }
        try {
            fd_utils::set_nonblocking(fd, true);
        } catch (...) {
            ::close(fd);
            return;
        }
        refc_obj<tcp_socket> socket(new tcp_socket(fd));
        refc_obj<i_netmt_accept_connection> acceptor = m_acceptor;
        // Leaves the accept thread, so a slow or throwing acceptor does not hold up further
        // accepts. init comes first, because connected may use the transport at once.
        socket->get_executor().post([socket, acceptor] {
            try {
                socket->init("accept");
            } catch (...) {
                return; // dropped without a report; the descriptor closes
            }
            try {
                acceptor->connected(refc_obj<i_netmt_transport>(socket.get()), socket->sink());
            } catch (...) {
            }
        });
    }

private:
    // The backlog stays readable, so watching it now would spin.
    void pause()
    {
        if (!m_registration)
            return;
        m_registration->set_mode(-1); // no events
        refc_obj<accept_socket> self(this);
        // The resume runs on the listener's own executor, the thread that also runs the start and
        // stop tasks, so m_stopped and m_registration need no lock.
        schedule_task_executor(relative_time() + tcp_accept_pause_ms, task_at, m_listener->as_executor(),
                               runnable::make([self] {
                                   if (!self->m_stopped && self->m_registration)
                                       self->m_registration->set_mode(i_socket_event_listener::event_accept);
                               }));
    }

    int m_fd;
    i_socket_event_listener *m_listener = nullptr;
    refc_obj<i_netmt_accept_connection> m_acceptor;
    refc_obj<i_socket_event_listener::i_registration> m_registration;
    bool m_stopped = false;
};

class tcp_listener : public i_tcp_listener {
public:
    // Only posts the stops; each watch ends later on its event thread, and the descriptor closes
    // with the last reference to its accept_socket.
    ~tcp_listener() override
    {
        for (auto &s : sockets)
            s->stop();
    }

    void get_port_type(std::vector<port_type> &out) override
    {
        for (auto &s : sockets) {
            try {
                sockaddr_storage a{};
                socklen_t len = sizeof a;
                // Asks the kernel instead of remembering the requested port, so a listener bound
                // to port 0 reports the port it was really given.
                if (getsockname(s->fd(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
                    throw exception::system_error("get_port_type", "getsockname");
                unmap_ipv4_address(&a);
                port_type p;
                p.ipv4 = a.ss_family == AF_INET;
                p.port = ntohs(p.ipv4 ? reinterpret_cast<sockaddr_in *>(&a)->sin_port
                                      : reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
                out.push_back(p);
            } catch (...) {
            }
        }
    }

    std::vector<refc_obj<accept_socket>> sockets;
};

class tcp_bind_staged_ : public tcp_bind_staged {
public:
    explicit tcp_bind_staged_(const refc_obj<tcp_listener> &l) : m_listener(l) {}

    refc_obj<i_tcp_listener> start(const refc_obj<i_netmt_accept_connection> &acceptor) override
    {
        // Moved to a local because the member dies with "delete this" below. The object must
        // therefore come from new, and start may be called only once.
        refc_obj<tcp_listener> l = std::move(m_listener);
        for (auto &s : l->sockets)
            s->start(acceptor);
        delete this;
        return refc_obj<i_tcp_listener>(l.get());
    }

private:
    refc_obj<tcp_listener> m_listener;
};

} // namespace

void set_tcp_accept_function(int (*accept_function)(int, sockaddr *, socklen_t *))
{
    g_accept = accept_function ? accept_function : &system_accept;
}

tcp_bind_staged *tcp_bind_staged::create(int port, const std::string &host)
{
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string service = std::to_string(port);
    addrinfo *result = nullptr;
    // A null node together with AI_PASSIVE yields the wildcard addresses. If this throws, there is
    // no list to free yet.
    netmt_getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &result, true);
    refc_obj<tcp_listener> listener(new tcp_listener);
    std::unique_ptr<exception> first_error;
    // A failing address does not end the loop. If the IPv6 bind fails and the IPv4 one succeeds,
    // the listener has one socket and the error is dropped.
    for (addrinfo *a = result; a; a = a->ai_next) {
        try {
            const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (fd < 0)
                throw exception::system_error("create", "socket");
            // Takes over the descriptor at once, so each throw below closes it.
            refc_obj<accept_socket> s(new accept_socket(fd));
            const int on = 1;
            // Without this an IPv6 wildcard socket may claim the IPv4 port too, and the separate
            // IPv4 bind would fail. Has to be set before bind.
            if (a->ai_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
                throw exception::system_error("set_ipv6only", "setsockopt_IPV6_V6ONLY");
            fd_utils::set_nonblocking(fd, true);
            if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
                throw exception::system_error("create", "setsockopt");
            if (g_netmt_tcpip_resolver_log)
                fmt_dbg("NetMT UNIX").fmt_verbose("bind %1%", format_sockaddr(a->ai_addr));
            if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0)
                throw exception::system_error("create", "bind");
            if (::listen(fd, 128) != 0)
                throw exception::system_error("create", "listen");
            listener->sockets.push_back(s);
        } catch (const exception &e) {
            if (!first_error)
                first_error = std::make_unique<exception>(e);
        } catch (...) {
            if (!first_error)
                first_error = std::make_unique<exception>(exception::function("create"));
        }
    }
    // Freed before the throw below, which would otherwise leak the list.
    if (result)
        freeaddrinfo(result);
    if (listener->sockets.empty() && first_error)
        throw exception(*first_error);
    return new tcp_bind_staged_(listener);
}

} // namespace mirn
