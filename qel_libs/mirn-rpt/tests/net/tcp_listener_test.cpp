/*
 * Runs the staged TCP listener against real loopback sockets, with plain POSIX sockets or
 * mirn::tcp_connect as the other end. In each test tcp_bind_staged::create binds first, start then
 * takes an acceptor and returns the listener, and get_port_type tells which port a bind to port 0
 * received. Accepted transports land in the acceptor, which gives them a data_sink that gathers
 * the incoming bytes. The callbacks store their result and then post a semaphore, so a test has to
 * wait on that semaphore before it reads what they stored. Each test calls net_test::library()
 * before it uses anything else from mirn.
 */
#include "net_test_support.h"

#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/socket.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/net/tcp_listener.h>
#include <mirn-rpt/net/tcp_socket_interface.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Gathers everything delivered into one string. The semaphore is posted once per delivery,
// whatever its size, so a successful wait stands for one received call and not for a number of
// bytes.
class data_sink : public mirn::i_netmt_sink {
public:
    void error(const mirn::exception &) override {}
    void received(mirn::netbuf &data, mirn::netmt_packet_handled &) override
    {
        {
            std::lock_guard<std::mutex> l(m);
            bytes += data.to_string();
        }
        // Posted after the lock is released and after the append, so a woken test finds the new
        // bytes in place and the mutex free.
        got.post();
    }
    void queue_empty() override {}
    std::mutex m;
    std::string bytes;
    mirn::semaphore got{1000, 0};
};

// Keeps every accepted transport and hands the same sink to all of them. Bytes from two
// connections would mix in that sink, so each test opens just one connection per acceptor.
class acceptor : public mirn::i_netmt_accept_connection {
public:
    void connected(const mirn::refc_obj<mirn::i_netmt_transport> &t, mirn::refc_obj<mirn::i_netmt_sink> &out) override
    {
        {
            std::lock_guard<std::mutex> l(m);
            // Stored before accepted is posted; this is what makes transports.at(0) valid once a
            // wait on accepted has succeeded.
            transports.push_back(t);
        }
        out = sink;
        accepted.post();
    }
    std::mutex m;
    // Holds a reference to each connection, which lasts until a test clears the vector or the
    // acceptor goes.
    std::vector<mirn::refc_obj<mirn::i_netmt_transport>> transports;
    mirn::refc_obj<data_sink> sink{new data_sink};
    mirn::semaphore accepted{100, 0};
};

// Opens a blocking IPv4 connection and returns its descriptor, which the caller must close. The
// kernel completes the handshake for a listening socket by itself, so this returns before anyone
// has called accept. A failed connect is recorded as a test failure, but the descriptor is still
// returned.
int connect_to(const char *address, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
}

// Tries a real bind to ::1, because a kernel can hand out IPv6 sockets while no IPv6 loopback
// address is configured. The port stays 0 from the zeroed address, so the probe cannot collide
// with a port in use.
bool has_ipv6_loopback()
{
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

using TcpListener = net_test::counted;

TEST_F(TcpListener, BindCases)
{
    net_test::library();
    // Port 0 on the wildcard addresses: one socket each.
    {
        mirn::tcp_bind_staged *staged = mirn::tcp_bind_staged::create(0, "");
        mirn::refc_obj<acceptor> a(new acceptor);
        mirn::refc_obj<mirn::i_tcp_listener> l = staged->start(a);
        std::vector<mirn::i_tcp_listener::port_type> ports;
        l->get_port_type(ports);
        ASSERT_FALSE(ports.empty());
        int v4 = 0, v6 = 0;
        // The conditional below yields the counter itself, so the increment lands on v4 or v6
        // according to the entry.
        for (const auto &p : ports) {
            EXPECT_GT(p.port, 0);
            (p.ipv4 ? v4 : v6)++;
        }
        EXPECT_EQ(v4, 1);
        if (!has_ipv6_loopback())
            std::cout << "[ note ] no IPv6 here: only the IPv4 half is checked\n";
        else
            EXPECT_EQ(v6, 1);
    }
    // A port in use on every address: the first bind error.
    const int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof a;
    // The bind above asked for port 0, so the kernel's choice is known only by reading the address
    // back. sin_port is in network byte order, hence ntohs.
    getsockname(busy, reinterpret_cast<sockaddr *>(&a), &len);
    const int port = ntohs(a.sin_port);
    try {
        // The delete matters only if the bind unexpectedly succeeds: start is never called on this
        // object, so it is disposed of here before the failure is recorded.
        delete mirn::tcp_bind_staged::create(port, "127.0.0.1");
        ADD_FAILURE() << "no exception";
    } catch (const mirn::exception &e) {
        // Built from the errno constant because its number depends on the platform. On x86 Linux
        // it is 98, so the text starts with ":Error from 'bind' (called in 'create'): 98, ".
        EXPECT_EQ(e.description(), ":Error from 'bind' (called in 'create'): " + std::to_string(EADDRINUSE) + ", " +
                                       mirn::safe_strerror(EADDRINUSE));
    }
    // Busy on IPv4, free on IPv6: only the IPv6 socket.
    if (has_ipv6_loopback()) {
        mirn::tcp_bind_staged *staged = mirn::tcp_bind_staged::create(port, "");
        mirn::refc_obj<acceptor> acc(new acceptor);
        mirn::refc_obj<mirn::i_tcp_listener> l = staged->start(acc);
        std::vector<mirn::i_tcp_listener::port_type> ports;
        l->get_port_type(ports);
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_FALSE(ports[0].ipv4);
        EXPECT_EQ(ports[0].port, port);
    } else {
        std::cout << "[ note ] no IPv6 here: the IPv6-only bind case is skipped\n";
    }
    // Kept open until here because both cases above need the port to stay taken.
    close(busy);
}

TEST_F(TcpListener, QueuedBeforeStartAcceptedAfterAndOutlivingTheListener)
{
    net_test::library();
    // A port the system just gave out and took back, bound in stages.
    int port;
    {
        // The port must be known before start, while get_port_type belongs to the listener that
        // start returns, so binding to port 0 would not do. The probe never listens or connects,
        // so closing it leaves no connection state behind on the port.
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        close(probe);
    }
    mirn::tcp_bind_staged *staged = mirn::tcp_bind_staged::create(port, "127.0.0.1");
    // Success here also shows that create already listens, since a port that is only bound would
    // refuse the connection.
    const int peer = connect_to("127.0.0.1", port); // waits in the backlog
    mirn::refc_obj<acceptor> a(new acceptor);
    EXPECT_FALSE(a->accepted.wait_ms(100));
    mirn::refc_obj<mirn::i_tcp_listener> l = staged->start(a);
    ASSERT_TRUE(a->accepted.wait_ms(10000));
    // Dropped only after the accept was reported, when a->transports already holds the connection.
    // The exchange below then has to work in both directions without the listener.
    l.reset(); // the accepted connection stays up
    ASSERT_EQ(write(peer, "after", 5), 5);
    ASSERT_TRUE(a->sink->got.wait_ms(10000));
    EXPECT_EQ(a->sink->bytes, "after");
    mirn::refc_obj<mirn::i_netmt_transport> t = a->transports.at(0);
    mirn::netbuf b = mirn::netbuf::from_string("back");
    t->send(b);
    char buf[4];
    ASSERT_EQ(read(peer, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "back");
    t->disconnect();
    a->transports.clear();
    t.reset();
    close(peer);
}

// A layer that passes control requests down, as TLS does; or one that
// throws for every request, as the HTTP tunnel does; or answers nothing.
class layer : public mirn::i_netmt_transport {
public:
    enum kind { pass_down, throws, silent };
    layer(kind k, const mirn::refc_obj<mirn::i_netmt_transport> &below) : m_kind(k), m_below(below) {}
    void ioctl(const std::string &request, std::string &answer) override
    {
        // Recorded before the kind is looked at, so a request that throws or gets no answer is
        // listed too. A silent layer returns with answer untouched.
        requests.push_back(request);
        if (m_kind == throws)
            throw mirn::exception::function("ioctl");
        if (m_kind == pass_down)
            m_below->ioctl(request, answer);
    }
    void send(mirn::netbuf &, mirn::netmt_packet_handled &) override {}
    void disconnect() override {}
    mirn::executor get_executor() override { return mirn::executor::immediate(); }
    std::vector<std::string> requests;

private:
    kind m_kind;
    mirn::refc_obj<mirn::i_netmt_transport> m_below;
};

TEST_F(TcpListener, ControlObjectOverTcpOverAPassDownLayerAndOverNone)
{
    net_test::library();
    mirn::tcp_bind_staged *staged = mirn::tcp_bind_staged::create(0, "127.0.0.1");
    mirn::refc_obj<acceptor> a(new acceptor);
    mirn::refc_obj<mirn::i_tcp_listener> l = staged->start(a);
    std::vector<mirn::i_tcp_listener::port_type> ports;
    l->get_port_type(ports);
    const int peer = connect_to("127.0.0.1", ports.at(0).port);
    ASSERT_TRUE(a->accepted.wait_ms(10000));
    mirn::refc_obj<mirn::i_netmt_transport> tcp = a->transports.at(0);

    mirn::refc_obj<layer> down(new layer(layer::pass_down, tcp));
    // Both elements are given the same type by hand, since a braced list in a range for needs one
    // element type. The first pass talks to the socket directly, the second through the layer.
    for (const mirn::refc_obj<mirn::i_netmt_transport> &t : {tcp, mirn::refc_obj<mirn::i_netmt_transport>(down)}) {
        mirn::refc_obj<mirn::i_tcp_socket_interface_handle> c = mirn::get_tcp_socket_interface(t);
        c->set_no_delay(true);
        c->set_keep_alive(true);
        std::string address, address_port;
        int port = 0;
        c->get_local_address(&address, &port, &address_port);
        EXPECT_EQ(address, "127.0.0.1");
        // An accepted socket shares the listener's local port; only its remote port is the peer's
        // own.
        EXPECT_EQ(port, ports[0].port);
        EXPECT_EQ(address_port, "127.0.0.1:" + std::to_string(port));
        std::string remote;
        c->get_remote_address(nullptr, nullptr, &remote);
        // The peer's port is chosen by the kernel, so only the start of the text is compared;
        // rfind with position 0 matches nowhere else.
        EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;
        std::string settings;
        t->ioctl("tcpip::tcp_settings_string", settings);
        EXPECT_NE(settings.find("keepalive=1;nodelay=1;"), std::string::npos) << settings;
    }
    // Index 0 is the request get_tcp_socket_interface makes itself, so the calls on the handle
    // start at 1: no delay, keep alive, local address, remote address.
    EXPECT_EQ(down->requests.at(1), "tcpip::tcp::set_no_delay::1");
    // The number says which outputs were asked for, one bit per pointer. All three give 1 + 2 + 4
    // = 7, while the remote call passes only the last pointer and sends 4.
    EXPECT_EQ(down->requests.at(3), "tcpip::tcp::get_local_address::7");
    EXPECT_EQ(down->requests.at(4), "tcpip::tcp::get_remote_address::4");

    mirn::refc_obj<layer> thrower(new layer(layer::throws, tcp));
    try {
        mirn::get_tcp_socket_interface(thrower);
        ADD_FAILURE() << "no exception";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), ":Error in 'ioctl'");
    }
    // An exception from the layer comes through unchanged, as checked above, but a missing answer
    // is turned into an error that names get_tcp_socket_interface.
    mirn::refc_obj<layer> silent(new layer(layer::silent, tcp));
    try {
        mirn::get_tcp_socket_interface(silent);
        ADD_FAILURE() << "no exception";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), ":Error in 'get_tcp_socket_interface'");
    }
    tcp->disconnect();
    a->transports.clear();
    tcp.reset();
    down.reset();
    close(peer);
}

// The engine's outgoing connection, once it is up.
class connect_sink : public mirn::i_netmt_connect_sink {
public:
    // Posts as well, so a refused connection ends the wait at once; the test then tells the
    // outcomes apart by whether transport is set.
    void failed(const mirn::exception &) override { done.post(); }
    void connected(const mirn::refc_obj<mirn::i_netmt_transport> &t, mirn::refc_obj<mirn::i_netmt_sink> &out) override
    {
        transport = t;
        out = sink;
        done.post();
    }
    mirn::refc_obj<mirn::i_netmt_transport> transport;
    mirn::refc_obj<data_sink> sink{new data_sink};
    mirn::semaphore done{10, 0};
};

TEST_F(TcpListener, TheProcessNoDelayDefaultReachesConnectedAndAcceptedSockets)
{
    net_test::library();
    // The destructor also runs when an ASSERT leaves the test early, so the process-wide default
    // cannot leak into later tests.
    struct restore_default {
        ~restore_default() { mirn::socket::g_nodelay = false; }
    } restore;
    const struct {
        bool process_default;
        const char *expected;
    } cases[] = {{false, "nodelay=0;"}, {true, "nodelay=1;"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.process_default ? "default on" : "default off");
        // Set before either socket exists, because the default has to reach the accepted end as
        // well as the connecting one.
        mirn::socket::g_nodelay = c.process_default;
        mirn::tcp_bind_staged *staged = mirn::tcp_bind_staged::create(0, "127.0.0.1");
        mirn::refc_obj<acceptor> a(new acceptor);
        mirn::refc_obj<mirn::i_tcp_listener> l = staged->start(a);
        std::vector<mirn::i_tcp_listener::port_type> ports;
        l->get_port_type(ports);
        mirn::refc_obj<connect_sink> out(new connect_sink);
        mirn::tcp_connect(out, "127.0.0.1", ports.at(0).port);
        ASSERT_TRUE(out->done.wait_ms(10000));
        ASSERT_TRUE(out->transport);
        // The two ends finish independently, so the connect being up does not mean that the
        // acceptor has been called yet.
        ASSERT_TRUE(a->accepted.wait_ms(10000));
        const mirn::refc_obj<mirn::i_netmt_transport> ends[] = {out->transport, a->transports.at(0)};
        for (const mirn::refc_obj<mirn::i_netmt_transport> &t : ends) {
            std::string settings;
            t->ioctl("tcpip::tcp_settings_string", settings);
            EXPECT_NE(settings.find(c.expected), std::string::npos) << settings;
            // The default is a stored setting: a setter still switches it.
            mirn::get_tcp_socket_interface(t)->set_no_delay(!c.process_default);
            // Emptied so that the next check cannot match the earlier text. With the default on,
            // the first answer must hold nodelay=1; and the second nodelay=0;.
            settings.clear();
            t->ioctl("tcpip::tcp_settings_string", settings);
            EXPECT_NE(settings.find(c.process_default ? "nodelay=0;" : "nodelay=1;"), std::string::npos) << settings;
        }
        for (const mirn::refc_obj<mirn::i_netmt_transport> &t : ends)
            t->disconnect();
        out->transport.reset();
        a->transports.clear();
        l.reset();
    }
}

} // namespace

namespace {

// accept that fails with a chosen errno while asked to, counting its calls.
std::atomic<int> g_accept_calls{0};
// Zero lets accept through; any other value is the errno to fail with. Both variables are atomic
// because the listener calls accept while the test thread is waiting or changing them.
std::atomic<int> g_accept_errno{0};

int failing_accept(int fd, sockaddr *address, socklen_t *length)
{
    ++g_accept_calls;
    // Loaded once into e, so a reset to 0 by the test between the check and the assignment cannot
    // produce a failure with errno 0.
    if (const int e = g_accept_errno.load()) {
        errno = e;
        return -1;
    }
    return ::accept(fd, address, length);
}

} // namespace

TEST_F(TcpListener, AcceptOutOfDescriptorsOrMemoryPausesThenRetries)
{
    net_test::library();
    // Declared before the loop's objects and so destroyed after them, even when an ASSERT returns
    // early.
    struct restore {
        ~restore()
        {
            g_accept_errno = 0;
            mirn::set_tcp_accept_function(nullptr);
        }
    } restore_accept;
    mirn::set_tcp_accept_function(&failing_accept);
    for (const int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
        SCOPED_TRACE(e);
        g_accept_errno = e;
        // Reset before this round's listener exists, so the count covers this errno alone.
        g_accept_calls = 0;
        mirn::tcp_bind_staged *staged = mirn::tcp_bind_staged::create(0, "127.0.0.1");
        mirn::refc_obj<acceptor> a(new acceptor);
        mirn::refc_obj<mirn::i_tcp_listener> l = staged->start(a);
        std::vector<mirn::i_tcp_listener::port_type> ports;
        l->get_port_type(ports);
        const int peer = connect_to("127.0.0.1", ports.at(0).port);
        // The backlog stays readable the whole time: a watch that kept
        // polling would call accept thousands of times here, a pausing one
        // about once per pause.
        const int window_ms = 3 * mirn::tcp_accept_pause_ms + mirn::tcp_accept_pause_ms / 2;
        // The window spans three and a half pauses. If a pause were 100 ms, it would be 350 ms,
        // with tries near 0, 100, 200 and 300 ms: about four calls, well inside the bounds of 2
        // and 8 that allow for a slow machine.
        EXPECT_FALSE(a->accepted.wait_ms(window_ms));
        const int failed_calls = g_accept_calls.load();
        EXPECT_GE(failed_calls, 2); // it came back and tried again
        EXPECT_LE(failed_calls, 8);
        // Once descriptors are back, the waiting connection is accepted.
        g_accept_errno = 0;
        ASSERT_TRUE(a->accepted.wait_ms(10000));
        // Few further calls may follow: the one that succeeds and some slack around it. A listener
        // that began to spin after the pause would exceed this.
        EXPECT_LE(g_accept_calls.load(), failed_calls + 4);
        ASSERT_EQ(write(peer, "late", 4), 4);
        ASSERT_TRUE(a->sink->got.wait_ms(10000));
        EXPECT_EQ(a->sink->bytes, "late");
        l.reset();
        mirn::refc_obj<mirn::i_netmt_transport> t = a->transports.at(0);
        t->disconnect();
        a->transports.clear();
        t.reset();
        close(peer);
    }
}
