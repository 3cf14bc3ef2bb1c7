// The TCP engine against tcp_peer processes on loopback addresses.
#include "../net_test_support.h"

#include "../../support/temp_dir.h"

#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/net/netmt_connect_timeout.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/net/tcp_socket_interface.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

// A tcp_peer child and the port it listens on.
struct peer {
    std::unique_ptr<mirn::process> child;
    int port = 0;
    peer(const std::string &mode, const std::string &address, int at_port = 0, long long bytes = 0)
    {
        child = std::make_unique<mirn::process>(
            MIRN_TCP_PEER, std::vector<std::string>{mode, address, std::to_string(at_port), std::to_string(bytes)});
        std::string out;
        while (out.find('\n') == std::string::npos && child->read(&mirn::process::string_reader, &out, 10)) {
        }
        if (out.rfind("port=", 0) == 0)
            port = std::atoi(out.c_str() + 5);
    }
};

class collecting_sink : public mirn::i_netmt_sink {
public:
    void error(const mirn::exception &e) override
    {
        std::lock_guard<std::mutex> l(m);
        errors.push_back(e.description());
        cv.notify_all();
    }
    void received(mirn::netbuf &data, mirn::netmt_packet_handled &token) override
    {
        std::lock_guard<std::mutex> l(m);
        bytes += data.to_string();
        last_read = static_cast<size_t>(data.size());
        if (keep_tokens)
            tokens.push_back(token);
        cv.notify_all();
    }
    void queue_empty() override {}
    bool wait_for(const std::function<bool()> &ready, int ms = 30000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), ready);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> l(m);
        return bytes.size();
    }
    std::mutex m;
    std::condition_variable cv;
    std::string bytes;
    std::vector<std::string> errors;
    std::vector<mirn::netmt_packet_handled> tokens;
    bool keep_tokens = false;
    size_t last_read = 0;
};

class connect_result : public mirn::i_netmt_connect_sink {
public:
    void failed(const mirn::exception &e) override { tell("failed:" + e.description()); }
    void connected(const mirn::refc_obj<mirn::i_netmt_transport> &t, mirn::refc_obj<mirn::i_netmt_sink> &out) override
    {
        transport = t;
        out = sink;
        tell("connected");
    }
    void tell(const std::string &o)
    {
        {
            std::lock_guard<std::mutex> l(m);
            outcome = o;
            at = mirn::relative_time();
        }
        told.post();
    }
    std::mutex m;
    std::string outcome;
    int64_t at = 0;
    mirn::refc_obj<mirn::i_netmt_transport> transport;
    mirn::refc_obj<collecting_sink> sink{new collecting_sink};
    mirn::semaphore told{10, 0};
};

class TcpE2E : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("tcp-e2e");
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
    mirn::refc_obj<connect_result> connect(const std::string &host, int port)
    {
        mirn::refc_obj<connect_result> r(new connect_result);
        mirn::tcp_connect(r, host, port);
        EXPECT_TRUE(r->told.wait_ms(15000));
        return r;
    }
    static void finish(const mirn::refc_obj<connect_result> &r)
    {
        if (!r->transport)
            return;
        r->transport->disconnect();
        r->sink->wait_for([&] { return !r->sink->errors.empty(); });
        {
            std::lock_guard<std::mutex> l(r->sink->m);
            r->sink->tokens.clear();
        }
        r->transport.reset();
    }
    std::string root;
};

TEST_F(TcpE2E, SixtyFourMebibytesOfRandomBytesComeBackIntact)
{
    peer echo("echo", "127.0.0.1");
    ASSERT_GT(echo.port, 0);
    auto r = connect("127.0.0.1", echo.port);
    ASSERT_EQ(r->outcome, "connected");
    const size_t total = 64u << 20, part = 1u << 20;
    std::mt19937_64 random(12345);
    std::string sent;
    sent.reserve(total);
    std::atomic<int> released{0};
    struct probe : mirn::refc_obj_class {
        std::atomic<int> *c;
        ~probe() override { ++*c; }
    };
    for (size_t off = 0; off < total; off += part) {
        std::string chunk(part, '\0');
        for (size_t i = 0; i < part; i += 8) {
            const uint64_t v = random();
            std::memcpy(&chunk[i], &v, 8);
        }
        sent += chunk;
        mirn::netbuf b = mirn::netbuf::from_string(chunk);
        mirn::refc_obj<probe> p(new probe);
        p->c = &released;
        mirn::netmt_packet_handled t = mirn::refc_voidp::from(p);
        r->transport->send(b, t);
    }
    ASSERT_TRUE(r->sink->wait_for([&] { return r->sink->bytes.size() >= total; }, 60000));
    EXPECT_TRUE(r->sink->bytes == sent);
    EXPECT_EQ(released.load(), static_cast<int>(total / part));
    finish(r);
}

TEST_F(TcpE2E, ASinkThatKeepsItsTokensHoldsThePeerBackWithoutLoss)
{
    const long long total = 8ll << 20;
    peer sender("send", "127.0.0.1", 0, total);
    ASSERT_GT(sender.port, 0);
    mirn::refc_obj<connect_result> r(new connect_result);
    r->sink->keep_tokens = true;
    mirn::tcp_connect(r, "127.0.0.1", sender.port);
    ASSERT_TRUE(r->told.wait_ms(15000));
    ASSERT_EQ(r->outcome, "connected");
    const int limit = 262144;
    mirn::get_tcp_socket_interface(r->transport)->set_max_unhandled(limit);
    // Delivery stops near the limit (the default limit may have let a little
    // more in before the control request arrived).
    ASSERT_TRUE(r->sink->wait_for([&] { return r->sink->bytes.size() > static_cast<size_t>(limit); }));
    size_t seen = 0;
    for (int i = 0; i < 50; ++i) { // steady: no growth across event-thread round trips
        mirn::semaphore s(1, 0);
        r->transport->get_executor().post([&] { s.post(); });
        ASSERT_TRUE(s.wait_ms(10000));
        seen = r->sink->size();
    }
    // Reading paused right after the read that took the count above the
    // limit (the default one, if that read came before the request).
    const size_t last = [&] {
        std::lock_guard<std::mutex> l(r->sink->m);
        return r->sink->last_read;
    }();
    EXPECT_LE(seen - last, static_cast<size_t>(524288));
    EXPECT_LT(seen, static_cast<size_t>(total));
    // Releasing lets the rest through, in order and complete.
    {
        std::lock_guard<std::mutex> l(r->sink->m);
        r->sink->keep_tokens = false;
        r->sink->tokens.clear();
    }
    ASSERT_TRUE(r->sink->wait_for([&] { return r->sink->bytes.size() == static_cast<size_t>(total); }, 60000));
    bool intact = true;
    for (long long i = 0; i < total && intact; ++i)
        intact = r->sink->bytes[static_cast<size_t>(i)] == static_cast<char>((i * 131) % 251);
    EXPECT_TRUE(intact);
    ASSERT_TRUE(r->sink->wait_for([&] { return !r->sink->errors.empty(); }));
    EXPECT_EQ(r->sink->errors.at(0), "remote closed");
    r->transport.reset();
}

// The sending end is the test's own non-blocking socket here, so the test
// sees its writes stall once the sink's kept tokens pause reading.
TEST_F(TcpE2E, ASinkThatKeepsItsTokensStallsThePeersWritesUntilReleased)
{
    const size_t total = 8u << 20;
    const int limit = 262144;
    const int listening = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listening, 1), 0);
    ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr *>(&a), &len), 0);

    mirn::refc_obj<connect_result> r(new connect_result);
    r->sink->keep_tokens = true;
    mirn::tcp_connect(r, "127.0.0.1", ntohs(a.sin_port));
    ASSERT_TRUE(r->told.wait_ms(15000));
    ASSERT_EQ(r->outcome, "connected");
    const int out = accept(listening, nullptr, nullptr);
    close(listening);
    ASSERT_GE(out, 0);
    // The limit by control request, and a fixed receive buffer so that the
    // kernel's share of the bytes in flight stays small next to 8 MiB.
    auto control = mirn::get_tcp_socket_interface(r->transport);
    control->set_max_unhandled(limit);
    control->set_receive_buffer(65536);
    const auto round_trips = [&](int n) {
        for (int i = 0; i < n; ++i) {
            mirn::semaphore s(1, 0);
            r->transport->get_executor().post([&] { s.post(); });
            ASSERT_TRUE(s.wait_ms(10000));
        }
    };
    round_trips(1); // both applied before the first byte
    const int small = 65536;
    ASSERT_EQ(setsockopt(out, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK), 0);

    std::string data(total, '\0');
    std::mt19937_64 random(777);
    for (size_t i = 0; i < total; i += 8) {
        const uint64_t v = random();
        std::memcpy(&data[i], &v, 8);
    }
    size_t written = 0;
    const auto write_some = [&] { // until EAGAIN; whether anything went out
        bool any = false;
        while (written < total) {
            const ssize_t w = ::send(out, data.data() + written, total - written, MSG_NOSIGNAL);
            if (w > 0) {
                written += static_cast<size_t>(w);
                any = true;
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else {
                EXPECT_TRUE(w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << w << " " << errno;
                break;
            }
        }
        return any;
    };
    // Write until neither side moves any more: nothing more goes out and
    // nothing more is delivered for a while.
    bool stalled = false;
    size_t delivered = 0;
    for (int i = 0; i < 500 && !stalled && written < total; ++i) {
        const bool wrote = write_some();
        round_trips(2);
        delivered = r->sink->size();
        stalled = !wrote && !r->sink->wait_for([&] { return r->sink->bytes.size() > delivered; }, 300);
    }
    ASSERT_TRUE(stalled) << "written " << written << " delivered " << delivered;
    EXPECT_LT(written, total); // the peer's writes stalled short of the end
    // And they stay stalled: the kernel may still take a little into the
    // receive queue it has room for, but nothing reaches the sink.
    const size_t stalled_at = written;
    EXPECT_FALSE(r->sink->wait_for([&] { return r->sink->bytes.size() > delivered; }, 300));
    write_some();
    EXPECT_LE(written - stalled_at, static_cast<size_t>(262144)) << stalled_at;
    EXPECT_EQ(r->sink->size(), delivered);
    // Delivery stopped just above the limit: the read that crossed it was
    // bounded by the waiting bytes, at most the receive buffer's worth.
    EXPECT_GT(delivered, static_cast<size_t>(limit));
    EXPECT_LE(delivered, static_cast<size_t>(limit) + 4 * 65536);
    {
        std::lock_guard<std::mutex> l(r->sink->m);
        EXPECT_TRUE(r->sink->bytes == data.substr(0, r->sink->bytes.size()));
        // Releasing lets the rest through.
        r->sink->keep_tokens = false;
        r->sink->tokens.clear();
    }
    const int64_t deadline = mirn::relative_time() + 60000;
    while (written < total && mirn::relative_time() < deadline) {
        pollfd p{out, POLLOUT, 0};
        if (poll(&p, 1, 1000) > 0)
            write_some();
    }
    ASSERT_EQ(written, total);
    ASSERT_EQ(shutdown(out, SHUT_WR), 0);
    ASSERT_TRUE(r->sink->wait_for([&] { return r->sink->bytes.size() >= total; }, 60000));
    EXPECT_TRUE(r->sink->bytes == data); // nothing lost or reordered
    ASSERT_TRUE(r->sink->wait_for([&] { return !r->sink->errors.empty(); }));
    EXPECT_EQ(r->sink->errors.at(0), "remote closed");
    close(out);
    control.reset();
    r->transport.reset();
}

TEST_F(TcpE2E, ControlRequestsShowInTheSettingsText)
{
    peer echo("echo", "127.0.0.1");
    auto r = connect("127.0.0.1", echo.port);
    ASSERT_EQ(r->outcome, "connected");
    std::string answer;
    for (const char *request : {"tcpip::tcp::set_no_delay::1", "tcpip::tcp::set_keep_alive::1",
                                "tcpip::tcp::set_send_buffer::65536", "tcpip::tcp::set_receive_buffer::65536",
                                "tcpip::tcp::set_max_send::1000"}) {
        answer.clear();
        r->transport->ioctl(request, answer);
        EXPECT_EQ(answer, "1") << request;
    }
    answer.clear();
    r->transport->ioctl("tcpip::tcp_settings_string", answer);
    EXPECT_EQ(answer, "sndbuf=65536;rcvbuf=65536;keepalive=1;nodelay=1;maxsend=1000;maxunhandled=524288;");
    finish(r);
}

TEST_F(TcpE2E, AFixtureNameTriesItsAddressesStaggered)
{
    peer hole("blackhole", "127.0.0.2");
    ASSERT_GT(hole.port, 0);
    peer echo("echo", "127.0.0.1", hole.port);
    if (echo.port != hole.port)
        GTEST_SKIP() << "port " << hole.port << " is taken on 127.0.0.1";
    peer refusing_check("echo", "127.0.0.1"); // a second echo for the refusing case
    std::filesystem::create_directories(root + "/etc");
    std::ofstream(root + "/etc/hosts") << "127.0.0.2 slow.fixture\n127.0.0.1 slow.fixture\n"
                                       << "127.0.0.3 refusing.fixture\n127.0.0.1 refusing.fixture\n";

    const int64_t start = mirn::relative_time();
    auto slow = connect("slow.fixture", hole.port);
    ASSERT_EQ(slow->outcome, "connected");
    EXPECT_GE(slow->at - start, mirn::tcp_connect_stagger_ms);
    EXPECT_LT(slow->at - start, 5000);
    std::string remote;
    slow->transport->ioctl("tcpip::tcp::get_remote_address::1", remote);
    EXPECT_NE(remote.find("127.0.0.1"), std::string::npos);
    finish(slow);

    const int64_t start2 = mirn::relative_time();
    auto quick = connect("refusing.fixture", refusing_check.port);
    ASSERT_EQ(quick->outcome, "connected");
    EXPECT_LT(quick->at - start2, mirn::tcp_connect_stagger_ms);
    finish(quick);
    hole.child.reset(); // closing the blackhole ends the discarded attempt
}

TEST_F(TcpE2E, TheBlackholeAloneTimesOut)
{
    peer hole("blackhole", "127.0.0.2");
    ASSERT_GT(hole.port, 0);
    mirn::thread_pool timers(1, 100);
    mirn::refc_obj<connect_result> r(new connect_result);
    mirn::tcp_connect(mirn::create_netmt_connect_timeout(timers.as_executor(), r, 300), "127.0.0.2", hole.port);
    ASSERT_TRUE(r->told.wait_ms(15000));
    EXPECT_EQ(r->outcome, "failed:connection timeout");
    hole.child.reset();
}

} // namespace
