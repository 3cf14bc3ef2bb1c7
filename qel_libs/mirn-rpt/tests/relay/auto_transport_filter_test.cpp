// The filtered mode of the automatic transport over real loopback TCP: a
// failing attach moves on to the next method, and the caller's information
// map is replaced whole.
#include "../net/net_test_support.h"
#include "relay_test_support.h"

#include <mirn-rpt/relay/auto_transport.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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

} // namespace
