// The automatic transport over real loopback TCP: in the filtered mode a
// failing attach moves on to the next method and the caller's information
// map is replaced whole; single attempts across a retry pass; "no_delay" on
// the transport handed out.
#include "../net/net_test_support.h"
#include "relay_test_support.h"

#include <mirn-rpt/relay/auto_transport.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using mirn::object;

class filter_sink : public mirn::AutoTransportFilter::Sink {
public:
    explicit filter_sink(int *attaches, int fail_first) : m_attaches(attaches), m_fail(fail_first) {}
    void received(const mirn::netbuf &) override {}
    void broken() override {}
    void queue_empty() override {}
    void attach(object<rptTransport> &out, object<rptTransport> transport, long, mirn::string_map *info) override
    {
        const int n = ++*m_attaches;
        if (n <= m_fail)
            throw std::runtime_error("attach fails");
        (*info)["attached"] = std::to_string(n);
        out = transport;
    }

private:
    int *m_attaches;
    int m_fail;
};

class test_filter : public mirn::AutoTransportFilter {
public:
    explicit test_filter(int fail_first) : m_fail(fail_first) {}
    void configure(const mirn::string_map &, std::string &, void (*)(void *, std::string), void *,
                   object<mirn::httpt_password>) override
    {}
    object<Sink> wrap_sink(object<rptTransportSink>) override
    {
        ++wraps;
        return object<Sink>(new filter_sink(&attaches, m_fail));
    }
    int wraps = 0, attaches = 0;

private:
    int m_fail;
};

struct listener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    listener()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        listen(fd, 16);
        port = ntohs(a.sin_port);
    }
    ~listener() { close(fd); }
};

TEST(AutoTransportFilter, FailingAttachMovesOnAndInfoIsReplacedWhole)
{
    net_test::library();
    struct row {
        int fail_first;
        bool single_attempt;
        bool delivered;
        int attaches;
    };
    for (const row &r : {row{1, false, true, 2}, row{1, true, false, 1}, row{0, false, true, 1}}) {
        listener l;
        const std::string p = std::to_string(l.port);
        std::string last;
        auto *f = new test_filter(r.fail_first);
        object<mirn::AutoTransportFilter> filter(f);
        mirn::AutoTransport at({{"connect", "127.0.0.1:" + p + "," + p}, {"force", "direct"}, {"noreadopt", "1"}},
                               last, {}, "t");
        at.set_filter(filter);
        mirn::string_map info{{"old", "1"}};
        object<rptTransport> t = at.get_next({}, r.single_attempt, 5, nullptr, nullptr, &info);
        EXPECT_EQ(bool(t), r.delivered) << r.fail_first << r.single_attempt;
        EXPECT_EQ(f->attaches, r.attaches);
        EXPECT_EQ(f->wraps, r.attaches);
        if (r.delivered) {
            EXPECT_EQ(info, (mirn::string_map{{"force", "direct"}}));
            EXPECT_EQ(at.next_method(), r.attaches);
            t->disconnect();
        }
    }
}

int refused_port()
{
    listener l;
    return l.port;
}

void collect(void *ctx, std::string line) { static_cast<std::vector<std::string> *>(ctx)->push_back(line); }

TEST(AutoTransportAttempts, SingleAttemptAtTheEndOfThePassPausesThenTriesTheFirstEntry)
{
    net_test::library();
    static std::vector<uint32_t> pauses;
    pauses.clear();
    void (*old_sleep)(uint32_t) = mirn::AutoTransport::g_sleep_us;
    mirn::AutoTransport::g_sleep_us = [](uint32_t us) { pauses.push_back(us); };
    std::string last;
    std::vector<std::string> lines;
    mirn::AutoTransport at({{"connect", "127.0.0.1:" + std::to_string(refused_port())},
                            {"force", "direct"},
                            {"retry", "1"},
                            {"retry_interval", "3"},
                            {"noreadopt", "1"}},
                           last, {}, "t");
    at.set_report(collect, &lines);
    EXPECT_FALSE(at.get_next({}, true, 5, nullptr, nullptr, nullptr));
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(at.next_method(), 1);
    // At the end of the list: the pause, then entry 0 again.
    EXPECT_FALSE(at.get_next({}, true, 5, nullptr, nullptr, nullptr));
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(pauses, std::vector<uint32_t>{3000000u});
    EXPECT_EQ(at.retry_count(), 0);
    // No pass left.
    EXPECT_THROW(at.get_next({}, true, 5, nullptr, nullptr, nullptr), mirn::exception);
    EXPECT_EQ(lines.size(), 2u);
    mirn::AutoTransport::g_sleep_us = old_sleep;
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
}

uint16_t port_of(const sockaddr_in &a) { return ntohs(a.sin_port); }

// TCP_NODELAY of this process's socket whose local port is `local`: the
// client end the library holds.
int no_delay_of_client(uint16_t local)
{
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || a.sin_family != AF_INET ||
            port_of(a) != local)
            continue;
        int on = -1;
        socklen_t n = sizeof on;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &n) == 0)
            return on;
    }
    return -1;
}

TEST(AutoTransportAttempts, NoDelayOnlyWhenTheOptionHasAValue)
{
    net_test::library();
    struct row {
        const char *value; // null: the key is absent
        int no_delay;
    };
    for (const row &r : {row{nullptr, 0}, row{"", 0}, row{"1", 1}, row{"no", 1}}) {
        SCOPED_TRACE(r.value ? r.value : "(absent)");
        listener l;
        // The refused port first: the step runs on an empty result too.
        mirn::string_map o{{"connect", "127.0.0.1:" + std::to_string(refused_port()) + "," + std::to_string(l.port)},
                           {"force", "direct"},
                           {"noreadopt", "1"}};
        if (r.value)
            o["no_delay"] = r.value;
        std::string last;
        mirn::AutoTransport at(o, last, {}, "t");
        object<rptTransport> t = at.get_next({}, false, 5, nullptr, nullptr, nullptr);
        ASSERT_TRUE(t);
        ASSERT_TRUE(readable(l.fd));
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int accepted = accept(l.fd, reinterpret_cast<sockaddr *>(&peer), &len);
        ASSERT_GE(accepted, 0);
        // A byte sent after the setting has passed the socket's queue, so
        // the setting has been applied once the byte arrives.
        t->send(mirn::netbuf::from_string("x"));
        char byte = 0;
        ASSERT_TRUE(readable(accepted));
        EXPECT_EQ(read(accepted, &byte, 1), 1);
        EXPECT_EQ(no_delay_of_client(port_of(peer)), r.no_delay);
        t->disconnect();
        close(accepted);
    }
}

} // namespace
