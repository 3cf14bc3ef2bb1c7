#include "net_test_support.h"

#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/net/netmt_connect_timeout.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/net/tcp_engine.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// "fixture.test" resolves to the addresses listed here, in order.
std::vector<std::string> g_fixture_addresses;
int fixture_resolver(const char *node, const char *service, const addrinfo *hints, addrinfo **out)
{
    if (!node || std::string(node) != "fixture.test")
        return ::getaddrinfo(node, service, hints, out);
    addrinfo *first = nullptr, **tail = &first;
    for (const std::string &a : g_fixture_addresses) {
        addrinfo numeric{};
        numeric.ai_flags = AI_NUMERICHOST;
        numeric.ai_family = AF_INET;
        numeric.ai_socktype = SOCK_STREAM;
        numeric.ai_protocol = IPPROTO_TCP;
        addrinfo *one = nullptr;
        if (::getaddrinfo(a.c_str(), service, &numeric, &one) != 0)
            return EAI_FAIL;
        *tail = one;
        while (*tail)
            tail = &(*tail)->ai_next;
    }
    *out = first;
    return first ? 0 : EAI_NONAME;
}

int listen_on(const char *address, int port, int backlog)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A listener whose accept queue is full and never drained: the kernel drops
// new SYNs, so a connect to it stays in progress.
struct blackhole {
    int fd = -1;
    int port = 0;
    std::vector<int> fillers;
    explicit blackhole(const char *address)
    {
        fd = listen_on(address, 0, 1);
        if (fd < 0)
            return;
        port = port_of(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        for (int i = 0; i < 2; ++i) {
            const int c = socket(AF_INET, SOCK_STREAM, 0);
            connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(c);
        }
    }
    ~blackhole()
    {
        for (int c : fillers)
            close(c);
        if (fd >= 0)
            close(fd);
    }
};

class outcome_sink : public mirn::i_netmt_connect_sink {
public:
    void failed(const mirn::exception &e) override { record("failed:" + e.description()); }
    void connected(const mirn::refc_obj<mirn::i_netmt_transport> &t, mirn::refc_obj<mirn::i_netmt_sink> &) override
    {
        std::string remote;
        t->ioctl("tcpip::tcp::get_remote_address::4", remote);
        transport = t;
        record("connected");
    }
    void record(const std::string &o)
    {
        {
            std::lock_guard<std::mutex> l(m);
            outcomes.push_back(o);
            at = mirn::relative_time();
        }
        told.post();
    }
    std::mutex m;
    std::vector<std::string> outcomes;
    int64_t at = 0;
    mirn::refc_obj<mirn::i_netmt_transport> transport;
    mirn::semaphore told{100, 0};
};

class TcpConnect : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        mirn::set_netmt_getaddrinfo_function(&fixture_resolver);
        counted::SetUp();
    }
    void TearDown() override
    {
        mirn::set_netmt_getaddrinfo_function(nullptr);
        counted::TearDown();
    }
};

TEST_F(TcpConnect, ARefusingFirstAddressStartsTheNextAtOnce)
{
    const int echo = listen_on("127.0.0.1", 0, 4);
    ASSERT_GE(echo, 0);
    // Milliseconds to a connection through the addresses.
    const auto connect_ms = [&](std::vector<std::string> addresses) -> int64_t {
        g_fixture_addresses = std::move(addresses);
        mirn::refc_obj<outcome_sink> sink(new outcome_sink);
        const int64_t start = mirn::relative_time();
        mirn::tcp_connect(sink, "fixture.test", port_of(echo));
        EXPECT_TRUE(sink->told.wait_ms(10000));
        EXPECT_EQ(sink->outcomes, std::vector<std::string>{"connected"});
        if (sink->transport) {
            sink->transport->disconnect();
            sink->transport.reset();
        }
        return sink->at - start;
    };
    // Waiting for the stagger would add all of it to what the good address
    // alone takes; a busy machine (or a sanitizer) adds some to both, so the
    // pair is measured a few times and the best taken.
    int64_t best = INT64_MAX;
    for (int attempt = 0; attempt < 5 && best >= mirn::tcp_connect_stagger_ms / 2; ++attempt) {
        const int64_t alone = connect_ms({"127.0.0.1"});
        const int64_t after_refusal = connect_ms({"127.0.0.3", "127.0.0.1"});
        ASSERT_FALSE(HasFailure());
        best = std::min(best, after_refusal - alone);
    }
    EXPECT_LT(best, mirn::tcp_connect_stagger_ms / 2);
    close(echo);
}

TEST_F(TcpConnect, AnUnansweredFirstAddressDelaysTheNextByTheStagger)
{
    blackhole hole("127.0.0.2");
    ASSERT_GE(hole.fd, 0);
    const int echo = listen_on("127.0.0.1", hole.port, 4);
    if (echo < 0)
        GTEST_SKIP() << "port " << hole.port << " is taken on 127.0.0.1";
    g_fixture_addresses = {"127.0.0.2", "127.0.0.1"};
    mirn::refc_obj<outcome_sink> sink(new outcome_sink);
    const int64_t start = mirn::relative_time();
    mirn::tcp_connect(sink, "fixture.test", hole.port);
    ASSERT_TRUE(sink->told.wait_ms(10000));
    ASSERT_EQ(sink->outcomes, std::vector<std::string>{"connected"});
    EXPECT_GE(sink->at - start, mirn::tcp_connect_stagger_ms);
    EXPECT_LT(sink->at - start, 5000);
    std::string remote;
    sink->transport->ioctl("tcpip::tcp::get_remote_address::1", remote);
    EXPECT_NE(remote.find("127.0.0.1"), std::string::npos);
    sink->transport->disconnect();
    sink->transport.reset();
    close(echo);
}

TEST_F(TcpConnect, AConnectThatNeverAnswersTimesOut)
{
    blackhole hole("127.0.0.2");
    ASSERT_GE(hole.fd, 0);
    mirn::thread_pool timers(1, 100);
    mirn::refc_obj<outcome_sink> sink(new outcome_sink);
    const int64_t start = mirn::relative_time();
    mirn::tcp_connect(mirn::create_netmt_connect_timeout(timers.as_executor(), sink, 300), "127.0.0.2", hole.port);
    ASSERT_TRUE(sink->told.wait_ms(10000));
    EXPECT_EQ(sink->outcomes, std::vector<std::string>{"failed:connection timeout"});
    EXPECT_GE(sink->at - start, 300);
}

TEST_F(TcpConnect, EveryAddressRefusingFailsOnceWithTheFirstError)
{
    g_fixture_addresses = {"127.0.0.3", "127.0.0.4"};
    net_test::refusing_port closed;
    ASSERT_NE(closed.port, 0);
    mirn::refc_obj<outcome_sink> sink(new outcome_sink);
    mirn::tcp_connect(sink, "fixture.test", closed.port);
    ASSERT_TRUE(sink->told.wait_ms(10000));
    EXPECT_FALSE(sink->told.wait_ms(100));
    ASSERT_EQ(sink->outcomes.size(), 1u);
    EXPECT_NE(sink->outcomes[0].find(std::to_string(ECONNREFUSED) + ", " + mirn::safe_strerror(ECONNREFUSED)),
              std::string::npos)
        << sink->outcomes[0];
}

} // namespace
