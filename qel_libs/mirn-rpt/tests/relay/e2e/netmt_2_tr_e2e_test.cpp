// The relay adapter over real TCP connections on loopback: tcp_peer
// processes and listening sockets of the test as far ends, connected through
// the steps every relay connection attempt takes.
#include "../relay_test_support.h"

#include "../../net/net_test_support.h"
#include "../../support/temp_dir.h"

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/net/netmt_connect_timeout.h>
#include <mirn-rpt/net/ssl_starters.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/net/tcp_socket_interface.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/netmt_2_tr.h>
#include <mirn-rpt/relay/tcp_socket_csettings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>

namespace {

using relay_test::recording_sink;

// Takes the relay adapter through connecting, sending, control requests, failure and replacement
// over loopback TCP. The far end is either a child process, which prints its port, or a listening
// socket in the test, which lets it see when the adapter's socket closes. The fixture's start()
// builds the chain of connect sinks and returns at once, and wait_transport on the attempt then
// gives the transport or throws the failure. What arrives goes to a recording sink filled from
// other threads, so tests wait on it and read it under its mutex.
struct peer {
    std::unique_ptr<mirn::process> child;
    int port = 0;
    peer(const std::string &mode, const std::string &address, long long bytes = 0)
    {
        child = std::make_unique<mirn::process>(
            MIRN_TCP_PEER, std::vector<std::string>{mode, address, "0", std::to_string(bytes)});
        std::string out;
        // A read may bring only part of the line, so pieces are collected up to the newline.
        // "port=40123\n" gives 40123, as atoi stops at the newline. Other output leaves port at 0,
        // which the tests assert against.
        while (out.find('\n') == std::string::npos && child->read(&mirn::process::string_reader, &out, 10)) {
        }
        if (out.rfind("port=", 0) == 0)
            port = std::atoi(out.c_str() + 5);
    }
};

// A listening socket of the test itself, to watch what the far end sees.
struct listener {
    // The port in the address is zero, so the kernel picks a free one and getsockname tells which.
    // port stays 0 unless bind, listen and getsockname all succeed. With the backlog, the kernel
    // completes connections even before accept_one is called.
    int fd = -1;
    int port = 0;
    listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 && listen(fd, 8) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~listener() { close(fd); }
    // Waits at most ten seconds and gives -1 if nobody connects. The caller owns the returned
    // descriptor and has to close it.
    int accept_one()
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return -1;
        return accept(fd, nullptr, nullptr);
    }
};

// Reads until end of stream (true) or the time is up; the bytes go to out.
bool reads_to_end(int fd, std::string *out = nullptr, int ms = 10000)
{
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The time left is worked out again on each round, so a peer that keeps sending small
        // pieces can't stretch the wait beyond ms in total.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) != 1)
            return false;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // Only an orderly close (read gives 0) counts as the end. A reset connection gives -1 and
        // so false.
        if (n <= 0)
            return n == 0;
        if (out)
            out->append(buffer, size_t(n));
    }
}

// Never takes more than count bytes, so later data stays in the socket. The result is shorter if
// the stream ends, a read fails or ten seconds pass without data.
std::string read_some(int fd, size_t count)
{
    std::string out;
    char buffer[4096];
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            break;
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - out.size()));
        if (n <= 0)
            break;
        out.append(buffer, size_t(n));
    }
    return out;
}

// Gives each test its own system root. The base's SetUp runs after the root is in place and its
// TearDown before the root is removed, so the base's work happens with the root present.
class RelayAdapterE2E : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("relay-e2e");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        counted::SetUp();
    }
    void TearDown() override
    {
        counted::TearDown();
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }

    // One attempt as the automatic transport makes it.
    struct attempt {
        // The same object as sink: sink holds the reference, while this pointer reaches the
        // recorder's own members. It must stay declared first, because members are initialised in
        // declaration order and sink is built from it.
        recording_sink *sink_raw = new recording_sink;
        mirn::object<rptTransportSink> sink{sink_raw};
        mirn::refc_obj<mirn::rpt_netmt_connect_sink> cs;
        mirn::refc_obj<mirn::i_netmt_connect_sink> network_sink;
    };
    // Builds the chain from the inside out: the adapter's connect sink, then the timeout, then the
    // socket settings, each of the last two left out when its argument is 0. Only starts the
    // connection, so success or failure shows up later in cs->wait_transport().
    std::unique_ptr<attempt> start(const std::string &host, int port, long long timeout_ms = 0, int mtu = 0)
    {
        auto a = std::make_unique<attempt>();
        a->cs = mirn::rpt_netmt_connect_sink::create("e2e", mirn::qexecutor(mirn::conn_pool_next_queued()));
        mirn::refc_obj<mirn::i_netmt_connect_sink> outer = a->cs->make_connect_sink(a->sink);
        if (timeout_ms > 0)
            outer = mirn::create_netmt_connect_timeout(mirn::scheduler_pool(), outer, timeout_ms);
        if (mtu != 0)
            outer = mirn::i_netmt_connection_settings::create_netmt_connect_sink_filter(
                outer, mirn::create_tcp_socket_csettings(mtu));
        // The outermost sink is kept in the attempt, so a test can decide when its reference to
        // the chain goes away.
        a->network_sink = outer;
        mirn::tcp_connect(outer, host, port);
        return a;
    }
    std::string root;
};

// Turns a thrown mirn::exception into its description so that it can be compared as text.
// "nothing" means that the call returned normally; other exception types pass through.
std::string failure_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const mirn::exception &e) {
        return e.description();
    }
    return "nothing";
}

TEST_F(RelayAdapterE2E, BytesBothWaysThroughAnEchoPeer)
{
    peer echo("echo", "127.0.0.1");
    ASSERT_GT(echo.port, 0);
    auto a = start("127.0.0.1", echo.port, 10000);
    mirn::object<rptTransport> tr = a->cs->wait_transport();
    // Lets go of the connect chain before any data is sent: from here the transport has to work
    // without the test's reference to it.
    a->network_sink.reset();
    const int64_t created = tr->last_received();
    tr->no_delay();

    // The fixed seed makes each run send the same bytes. The pieces add up to 1 + 1000 + 65536 +
    // 300000 = 366537 bytes and are compared as one string, since TCP does not keep the borders
    // between sends.
    std::mt19937 random(7);
    std::string sent;
    for (size_t size : {1u, 1000u, 65536u, 300000u}) {
        std::string piece(size, '\0');
        for (char &c : piece)
            c = char(random());
        sent += piece;
        tr->send(mirn::netbuf::from_string(piece));
    }
    // Waits for at least the sent size, so surplus bytes end the wait and then fail the comparison
    // instead of running into the time limit.
    ASSERT_TRUE(a->sink_raw->wait_for([&] { return a->sink_raw->bytes.size() >= sent.size(); }));
    {
        std::lock_guard<std::mutex> l(a->sink_raw->m);
        EXPECT_TRUE(a->sink_raw->bytes == sent);
        size_t total = 0;
        for (const std::string &c : a->sink_raw->chunks) {
            EXPECT_FALSE(c.empty());
            total += c.size();
        }
        EXPECT_EQ(total, sent.size()) << "chunks carry the bytes unframed";
    }
    EXPECT_GE(tr->last_received(), created);

    // Disconnecting twice must still give a single broken. Afterwards the adapter has no
    // connection left, and sending throws.
    tr->disconnect();
    tr->disconnect();
    ASSERT_TRUE(a->sink_raw->wait_for([&] { return a->sink_raw->broken_count == 1; }));
    EXPECT_EQ(failure_of([&] { tr->send(mirn::netbuf::from_string("x")); }), ":Error in 'get'");
}

TEST_F(RelayAdapterE2E, APeerThatClosesGivesOneBrokenAfterAllItsBytes)
{
    const long long total = 1 << 20;
    peer sender("send", "127.0.0.1", total);
    ASSERT_GT(sender.port, 0);
    auto a = start("127.0.0.1", sender.port);
    a->sink_raw->throw_on_received = true; // every chunk throws: delivery goes on
    mirn::object<rptTransport> tr = a->cs->wait_transport();
    ASSERT_TRUE(a->sink_raw->wait_for([&] { return a->sink_raw->broken_count == 1; }));
    {
        std::lock_guard<std::mutex> l(a->sink_raw->m);
        // Broken has been heard by now, so a full count here shows that it came after the last
        // byte, even though the sink threw on each chunk.
        ASSERT_EQ(a->sink_raw->bytes.size(), size_t(total));
        // The sender's byte i is (i * 131) % 251, so byte 1 is 131 and byte 4093 is 47. Checking
        // one byte in 4093 is enough to notice lost or shifted data without a megabyte of
        // assertions.
        for (size_t i = 0; i < size_t(total); i += 4093)
            ASSERT_EQ((unsigned char)a->sink_raw->bytes[i], (i * 131) % 251) << i;
        EXPECT_GT(a->sink_raw->chunks.size(), 1u);
    }
    tr->disconnect();
    // The peer's close was already reported, so disconnecting now must not add a second broken.
    EXPECT_EQ(a->sink_raw->broken_count, 1);
    EXPECT_EQ(failure_of([&] { tr->no_delay(); }), ":Error in 'get'");
}

TEST_F(RelayAdapterE2E, ControlRequestsOnTcp)
{
    listener far;
    ASSERT_GT(far.port, 0);
    auto a = start("127.0.0.1", far.port, 10000, 1000);
    const int fd = far.accept_one();
    ASSERT_GE(fd, 0);
    mirn::object<rptTransport> tr = a->cs->wait_transport();
    a->network_sink.reset();

    // Puts the value in before the command name, which goes in last for each request. Only
    // set_sndbuf carries a value; the others ignore the argument.
    auto ask = [&](const std::string &command, int value) {
        std::string request, answer;
        if (command == "set_sndbuf")
            mirn_packet<int>::push(request, value);
        mirn_packet<std::string>::push(request, command);
        tr->ioctl(request, answer);
        return answer;
    };
    // The answer holds the port first and then the address, both in host byte order: 0x7f000001 is
    // 127.0.0.1.
    std::string dst = ask("get_dst", 0);
    unsigned short port = 0;
    unsigned int ip = 0;
    mirn_packet<unsigned short>::pop(dst, port);
    mirn_packet<unsigned int>::pop(dst, ip);
    EXPECT_EQ(ip, 0x7f000001u);
    EXPECT_EQ(port, far.port);
    std::string src = ask("get_src", 0);
    mirn_packet<unsigned short>::pop(src, port);
    mirn_packet<unsigned int>::pop(src, ip);
    EXPECT_EQ(ip, 0x7f000001u);
    // The kernel chose the adapter's local port, so the expected value has to come from the far
    // end's view of the connection.
    sockaddr_in peer_address{};
    socklen_t len = sizeof peer_address;
    getpeername(fd, reinterpret_cast<sockaddr *>(&peer_address), &len);
    EXPECT_EQ(port, ntohs(peer_address.sin_port));
    EXPECT_EQ(ask("set_sndbuf", 8192), "");

    // The MTU's buffer (1500, below what Linux holds) and the set buffer left
    // the connection open.
    tr->send(mirn::netbuf::from_string("still open"));
    EXPECT_EQ(read_some(fd, 10), "still open");
    EXPECT_EQ(a->sink_raw->broken_count, 0);
    tr->disconnect();
    EXPECT_TRUE(reads_to_end(fd));
    close(fd);
}

TEST_F(RelayAdapterE2E, MtuBuffersReadBackAsSet)
{
    peer echo("echo", "127.0.0.1");
    ASSERT_GT(echo.port, 0);
    for (int mtu : {1000, 4000}) {
        SCOPED_TRACE(mtu);
        // A bare connect sink without the relay adapter, which gives the test the network
        // transport itself to question. Either callback stores its result before posting, so the
        // waiting thread reads it only once it is set. An empty transport means that the attempt
        // failed.
        struct result : mirn::i_netmt_connect_sink {
            mirn::semaphore told{10, 0};
            mirn::refc_obj<mirn::i_netmt_transport> transport;
            std::string failure;
            void failed(const mirn::exception &e) override
            {
                failure = e.description();
                told.post();
            }
            void connected(const mirn::refc_obj<mirn::i_netmt_transport> &t, mirn::refc_obj<mirn::i_netmt_sink> &) override
            {
                transport = t;
                told.post();
            }
        };
        mirn::refc_obj<result> r(new result);
        mirn::tcp_connect(mirn::i_netmt_connection_settings::create_netmt_connect_sink_filter(
                              r, mirn::create_tcp_socket_csettings(mtu)),
                          "127.0.0.1", echo.port);
        ASSERT_TRUE(r->told.wait_ms(10000));
        ASSERT_TRUE(r->transport) << r->failure;
        // The filter asks for one and a half times the MTU: 1500 bytes for 1000 and 6000 for 4000.
        // held_send_buffer turns that into the figure to look for, and the closing ';' keeps it
        // from matching the front of a longer number.
        const std::string want = "sndbuf=" + std::to_string(mirn::held_send_buffer(mtu * 3 / 2)) + ";";
        std::string settings;
        EXPECT_TRUE(net_test::eventually([&] {
            settings.clear();
            r->transport->ioctl("tcpip::tcp_settings_string", settings);
            return settings.find(want) != std::string::npos;
        })) << settings << " wants " << want;
        r->transport->disconnect();
        r->transport.reset();
    }
}

TEST_F(RelayAdapterE2E, FailuresReachWaitTransport)
{
    int refused_port = 0;
    {
        // The listener finds a free port and closes it at the end of the block, so the connection
        // goes to a port where the test no longer listens.
        listener gone;
        refused_port = gone.port;
    }
    auto refused = start("127.0.0.1", refused_port, 10000);
    const std::string why = failure_of([&] { refused->cs->wait_transport(); });
    EXPECT_NE(why, "nothing");
    EXPECT_NE(why.find("connect"), std::string::npos) << why;

    peer hole("blackhole", "127.0.0.2");
    ASSERT_GT(hole.port, 0);
    // The connection gets no result within 300 ms, so the failure has to come from the timeout
    // sink that start() puts around the adapter's.
    auto slow = start("127.0.0.2", hole.port, 300);
    EXPECT_EQ(failure_of([&] { slow->cs->wait_transport(); }), "connection timeout");
    hole.child.reset();
}

TEST_F(RelayAdapterE2E, ATlsPeerThatNeverAnswersTimesOutThroughTheWrappedStarter)
{
    // Accepts and never reads: the ClientHello gets no ServerHello.
    peer silent("stop", "127.0.0.1");
    ASSERT_GT(silent.port, 0);
    auto a = std::make_unique<attempt>();
    a->cs = mirn::rpt_netmt_connect_sink::create("tls", mirn::qexecutor(mirn::conn_pool_next_queued()));
    // TCP connects here, so a limit on connecting alone would not help: the 400 ms must also cover
    // the TLS handshake. The starter brings its own timeout, so no separate timeout sink is added.
    mirn::tcp_connect(mirn::netmt_fake_ssl_if_available_timeout_wrapped(mirn::scheduler_pool(), 400,
                                                                        a->cs->make_connect_sink(a->sink)),
                      "127.0.0.1", silent.port);
    EXPECT_EQ(failure_of([&] { a->cs->wait_transport(); }), "connection timeout");
}

TEST_F(RelayAdapterE2E, AReplacedOrBeatenAdapterClosesItsSocket)
{
    listener far;
    ASSERT_GT(far.port, 0);
    {
        SCOPED_TRACE("replaced by a later connected");
        auto a = std::make_unique<attempt>();
        a->cs = mirn::rpt_netmt_connect_sink::create("twice", mirn::qexecutor(mirn::conn_pool_next_queued()));
        mirn::refc_obj<mirn::i_netmt_connect_sink> ns = a->cs->make_connect_sink(a->sink);
        mirn::tcp_connect(ns, "127.0.0.1", far.port);
        const int first = far.accept_one();
        ASSERT_GE(first, 0);
        mirn::object<rptTransport> early = a->cs->wait_transport();
        // The test gives up its reference to the first adapter, so that the next connected on the
        // same sink can replace it and the first socket closes.
        early.reset();
        mirn::tcp_connect(ns, "127.0.0.1", far.port);
        const int second = far.accept_one();
        ASSERT_GE(second, 0);
        mirn::object<rptTransport> tr = a->cs->wait_transport();
        EXPECT_TRUE(reads_to_end(first)) << "the replaced adapter's socket closes";
        tr->send(mirn::netbuf::from_string("hi"));
        EXPECT_EQ(read_some(second, 2), "hi");
        tr->disconnect();
        EXPECT_TRUE(reads_to_end(second));
        close(first);
        close(second);
    }
    {
        SCOPED_TRACE("beaten by a failure");
        auto a = std::make_unique<attempt>();
        a->cs = mirn::rpt_netmt_connect_sink::create("beaten", mirn::qexecutor(mirn::conn_pool_next_queued()));
        mirn::refc_obj<mirn::i_netmt_connect_sink> ns = a->cs->make_connect_sink(a->sink);
        mirn::tcp_connect(ns, "127.0.0.1", far.port);
        const int fd = far.accept_one();
        ASSERT_GE(fd, 0);
        a->cs->wait_transport();
        // Reports a failure by hand after a success. The later outcome wins: the next
        // wait_transport throws it, the adapter already held is closed, and the sink hears one
        // broken.
        ns->failed(mirn::exception("too late"));
        EXPECT_EQ(failure_of([&] { a->cs->wait_transport(); }), "too late");
        EXPECT_TRUE(reads_to_end(fd)) << "the beaten adapter's socket closes";
        EXPECT_TRUE(a->sink_raw->wait_for([&] { return a->sink_raw->broken_count == 1; }));
        close(fd);
    }
}

} // namespace
