#include "net_test_support.h"

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/net/tcp_engine.h>
#include <platform/resolver/resolver.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace {

class store : public mirn::tcpip_common::tcp_socket_apply_setting {
public:
    void apply_to_socket(int type, int32_t value) override { applied.push_back({type, value}); }
    std::vector<std::pair<int, int32_t>> applied;
};

TEST(TcpSettings, DefaultsAndApplyingOnlyOnAChange)
{
    store s;
    const int32_t defaults[] = {131072, 131072, 2147483647, 0, 0, 524288};
    for (int t = 0; t < 6; ++t)
        EXPECT_EQ(s.get_setting(t), defaults[t]) << t;
    EXPECT_EQ(s.get_setting(6), 0);
    EXPECT_EQ(s.get_setting(-1), 0);

    // no_delay 0 on a socket where it was never set is applied; again, not.
    s.apply_setting_cb(mirn::tcpip_common::no_delay, 0);
    s.apply_setting_cb(mirn::tcpip_common::no_delay, 0);
    s.apply_setting_cb(mirn::tcpip_common::no_delay, 1);
    s.apply_setting_cb(mirn::tcpip_common::max_unhandled, 1000);
    EXPECT_EQ(s.get_setting(mirn::tcpip_common::max_unhandled), 1000);
    const std::vector<std::pair<int, int32_t>> expected = {{3, 0}, {3, 1}, {5, 1000}};
    EXPECT_EQ(s.applied, expected);

    // A slot applies its values to sockets added later, and live ones.
    mirn::tcpip_common::tcp_socket_global_settings slot;
    store a, b;
    slot.add(&a);
    slot.apply_setting(mirn::tcpip_common::keep_alive, 1, false); // stored only
    EXPECT_TRUE(a.applied.empty());
    slot.add(&b);
    EXPECT_EQ(b.applied, (std::vector<std::pair<int, int32_t>>{{4, 1}}));
    slot.apply_setting(mirn::tcpip_common::max_send, 1000, true);
    EXPECT_EQ(a.applied, (std::vector<std::pair<int, int32_t>>{{2, 1000}}));
    slot.remove(&a);
    EXPECT_EQ(slot.live_count(), 1u);
}

class control_target : public mirn::tcp_socket_interface {
public:
    void set_send_buffer(int v) override { log += "sndbuf " + std::to_string(v) + ";"; }
    void set_receive_buffer(int v) override { log += "rcvbuf " + std::to_string(v) + ";"; }
    void set_no_delay(bool on) override { log += std::string("nodelay ") + (on ? "on" : "off") + ";"; }
    void set_keep_alive(bool on) override { log += std::string("keepalive ") + (on ? "on" : "off") + ";"; }
    void set_max_send(int v) override { log += "maxsend " + std::to_string(v) + ";"; }
    void set_max_unhandled(int v) override { log += "maxunhandled " + std::to_string(v) + ";"; }
    void get_local_address(std::string *a, int *p, std::string *ap) override
    {
        log += "local;";
        fill(a, p, ap);
    }
    void get_remote_address(std::string *a, int *p, std::string *ap) override
    {
        log += "remote;";
        fill(a, p, ap);
    }
    std::string log;

private:
    static void fill(std::string *a, int *p, std::string *ap)
    {
        if (a)
            *a = "192.0.2.1";
        if (p)
            *p = 443;
        if (ap)
            *ap = "192.0.2.1:443";
    }
};

TEST(TcpControl, RequestsAndTheirAnswers)
{
    struct case_t {
        const char *request;
        bool handled;
        const char *answer; // for the setters
        const char *log;
    };
    const case_t cases[] = {
        {"tcpip::tcp", true, "1", ""},
        {"tcpip::tcp::", false, "old", ""},
        {"tcpip::tcpx", false, "old", ""},
        {"tcpip::tcp_settings_string", false, "old", ""},
        {"tcpip::tcp::set_send_buffer::65536", true, "1", "sndbuf 65536;"},
        {"tcpip::tcp::set_receive_buffer::8192", true, "1", "rcvbuf 8192;"},
        {"tcpip::tcp::set_no_delay::2", true, "1", "nodelay on;"},
        {"tcpip::tcp::set_no_delay::0", true, "1", "nodelay off;"},
        {"tcpip::tcp::set_no_delay::x", true, "1", "nodelay off;"},
        {"tcpip::tcp::set_keep_alive::1", true, "1", "keepalive on;"},
        {"tcpip::tcp::set_max_send::1000", true, "1", "maxsend 1000;"},
        {"tcpip::tcp::set_max_unhandled::-5", true, "1", "maxunhandled -5;"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        control_target t;
        std::string answer = "old";
        EXPECT_EQ(mirn::tcpip_common::tcp_implement_ioctl(&t, c.request, answer), c.handled);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(t.log, c.log);
    }

    // Address answers are appended, in the order address, port, address
    // with port, each only when asked for.
    control_target t;
    std::string answer = "X";
    ASSERT_TRUE(mirn::tcpip_common::tcp_implement_ioctl(&t, "tcpip::tcp::get_local_address::5", answer));
    std::string expected = "X";
    mirn_packet<std::string>::push(expected, std::string("192.0.2.1"));
    mirn_packet<std::string>::push(expected, std::string("192.0.2.1:443"));
    EXPECT_EQ(answer, expected);
    answer.clear();
    ASSERT_TRUE(mirn::tcpip_common::tcp_implement_ioctl(&t, "tcpip::tcp::get_remote_address::2", answer));
    expected.clear();
    mirn_packet<int>::push(expected, 443);
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(t.log, "local;remote;");
}

TEST(TcpEngine, LogFormsOfAddresses)
{
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(8080);
    inet_pton(AF_INET, "127.0.0.1", &a4.sin_addr);
    EXPECT_EQ(mirn::format_sockaddr(reinterpret_cast<sockaddr *>(&a4)),
              "{ss_family=AF_INET,sin_addr=127.0.0.1,sin_port=8080}");
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(443);
    a6.sin6_flowinfo = 0x12;
    a6.sin6_scope_id = 0xab;
    inet_pton(AF_INET6, "2001:db8::1", &a6.sin6_addr);
    EXPECT_EQ(mirn::format_sockaddr(reinterpret_cast<sockaddr *>(&a6)),
              "{ss_family=AF_INET6,sin6_addr=2001:db8::1,sin6_port=443,sin6_flowinfo=0x12,sin6_scope_id=0xab}");
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(mirn::format_sockaddr(&other), "{ss_family=0x1}");

    addrinfo e{};
    e.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | 0x10000;
    e.ai_family = AF_INET;
    e.ai_socktype = SOCK_STREAM;
    e.ai_protocol = IPPROTO_TCP;
    e.ai_addr = reinterpret_cast<sockaddr *>(&a4);
    e.ai_addrlen = sizeof a4;
    EXPECT_EQ(mirn::format_addrinfo(&e),
              "{ai_flags=AI_PASSIVE|AI_ADDRCONFIG|0x10000,ai_family=AF_INET,ai_socktype=SOCK_STREAM,"
              "ai_protocol=IPPROTO_TCP,ai_addr={ss_family=AF_INET,sin_addr=127.0.0.1,sin_port=8080},ai_canonname=[]}");
    addrinfo hints{};
    EXPECT_EQ(mirn::format_addrinfo(&hints),
              "{ai_flags=0x0,ai_family=AF_UNSPEC,ai_socktype=0x0,ai_protocol=0x0,ai_addr={},ai_canonname=[]}");

    // IPv4-mapped peers become IPv4, the port kept.
    sockaddr_storage s{};
    auto *m = reinterpret_cast<sockaddr_in6 *>(&s);
    m->sin6_family = AF_INET6;
    m->sin6_port = htons(22);
    inet_pton(AF_INET6, "::ffff:192.0.2.1", &m->sin6_addr);
    mirn::unmap_ipv4_address(&s);
    ASSERT_EQ(s.ss_family, AF_INET);
    EXPECT_EQ(mirn::format_sockaddr(reinterpret_cast<sockaddr *>(&s)),
              "{ss_family=AF_INET,sin_addr=192.0.2.1,sin_port=22}");
}

int g_calls = 0;
int addrconfig_fails(const char *node, const char *service, const addrinfo *hints, addrinfo **out)
{
    ++g_calls;
    if (hints && (hints->ai_flags & AI_ADDRCONFIG))
        return EAI_NONAME;
    if (node && std::string(node) == "unknown.invalid")
        return EAI_FAIL;
    return ::getaddrinfo(node, service, hints, out);
}

TEST(TcpEngine, ResolutionRetriesOnceWithoutAddrconfig)
{
    mirn::set_netmt_getaddrinfo_function(&addrconfig_fails);
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    g_calls = 0;
    mirn::netmt_getaddrinfo("127.0.0.1", "80", &hints, &result, true);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(g_calls, 2);
    freeaddrinfo(result);

    g_calls = 0;
    try {
        mirn::netmt_getaddrinfo("unknown.invalid", "80", &hints, &result, false);
        ADD_FAILURE() << "no exception";
    } catch (const mirn::exception &e) {
        // The second call's error is the one reported.
        EXPECT_EQ(e.description(),
                  "getaddrinfo error: " + std::to_string(EAI_FAIL) + " '" + gai_strerror(EAI_FAIL) + "'");
    }
    EXPECT_EQ(g_calls, 2);
    mirn::set_netmt_getaddrinfo_function(nullptr);
}

TEST(TcpEngine, TheResolverStandInsAddrconfigSwitchIsRetriedAway)
{
    platform::resolver_fail_addrconfig(true);
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *direct = nullptr;
    EXPECT_EQ(platform::resolver_getaddrinfo("127.0.0.1", "80", &hints, &direct), EAI_NONAME);
    addrinfo *result = nullptr;
    mirn::netmt_getaddrinfo("127.0.0.1", "80", &hints, &result, false);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(mirn::format_sockaddr(result->ai_addr), "{ss_family=AF_INET,sin_addr=127.0.0.1,sin_port=80}");
    freeaddrinfo(result);
    platform::resolver_fail_addrconfig(false);
}

int read_proc(const char *path)
{
    std::ifstream in(path);
    int v = 0;
    in >> v;
    return v;
}

// Linux stores twice the requested size, at least 4608 (send) or 2304
// (receive) bytes and at most twice net.core.wmem_max / rmem_max.
TEST(TcpEngine, SetBufferReadsBackExactlyForEvenSizesInTheKernelsRange)
{
    const int wmem_max = read_proc("/proc/sys/net/core/wmem_max");
    const int rmem_max = read_proc("/proc/sys/net/core/rmem_max");
    ASSERT_GT(wmem_max, 8192);
    ASSERT_GT(rmem_max, 8192);
    struct case_t {
        bool send;
        int size;
        bool works;
    };
    const case_t cases[] = {
        {true, 65536, true},
        {false, 65536, true},
        {true, 4608, true},
        {false, 2304 * 2, true},
        {true, wmem_max & ~1, true},
        {false, rmem_max & ~1, true},
        {true, 65537, false},          // odd
        {false, 3001, false},          // odd
        {true, 1000, false},           // below the floor
        {true, wmem_max * 4, false},   // above the ceiling
        {false, rmem_max * 4, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.send ? " send" : " receive"));
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        if (c.works) {
            EXPECT_NO_THROW(mirn::tcpip_common::set_buffer(fd, c.send, c.size));
            int v = 0;
            socklen_t len = sizeof v;
            getsockopt(fd, SOL_SOCKET, c.send ? SO_SNDBUF : SO_RCVBUF, &v, &len);
            EXPECT_EQ(v, c.size);
        } else {
            try {
                mirn::tcpip_common::set_buffer(fd, c.send, c.size);
                ADD_FAILURE() << "no exception";
            } catch (const mirn::exception &e) {
                EXPECT_EQ(e.description(), ":Error in 'set_buffer'");
            }
        }
        close(fd);
    }
}

TEST(TcpEngine, StartUpMakesTwoEventThreadsPerHardwareThread)
{
    net_test::library();
    mirn::tcpip_engine &e = mirn::tcp_engine();
    EXPECT_GE(e.cpu_count, 1);
    EXPECT_EQ(e.thread_slots.size(), static_cast<size_t>(e.cpu_count));
    EXPECT_EQ(e.accept_listeners.size(), static_cast<size_t>(e.cpu_count));
    EXPECT_EQ(&e.slot_of(e.cpu_count + 1), e.thread_slots[1 % e.cpu_count]);
    EXPECT_GE(e.thread_slots[0]->iov.size(), 1u);
}

} // namespace
