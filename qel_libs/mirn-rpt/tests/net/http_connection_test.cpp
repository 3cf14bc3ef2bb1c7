// The HTTP connection machine against a scripted loopback proxy in this
// process: CONNECT bytes, time-outs, challenges, the handover of early
// bytes, and what is refused or hidden.
#include "ssl_test_support.h"

#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/net/http_connection.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using mirn::refc_obj;
using ssl_test::recording_sink;

// One accepted connection of the scripted proxy.
struct peer_conn {
    int fd = -1;
    // The bytes up to and including the next empty line ("" on close or
    // after 10 s).
    std::string read_header()
    {
        while (m_in.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return "";
            char b[4096];
            const ssize_t n = ::read(fd, b, sizeof b);
            if (n <= 0)
                return "";
            m_in.append(b, size_t(n));
        }
        const size_t end = m_in.find("\r\n\r\n") + 4;
        std::string h = m_in.substr(0, end);
        m_in.erase(0, end);
        return h;
    }
    void write(const std::string &s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }
    // True when the peer closed within the time.
    bool closed_by_peer(int timeout_ms = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char b[4096];
                const ssize_t n = ::read(fd, b, sizeof b);
                if (n <= 0)
                    return true;
                m_in.append(b, size_t(n));
            }
        }
        return false;
    }
    std::string m_in;
};

// A loopback listener that runs the script for each accepted connection, one
// at a time, in its own thread.
class scripted_proxy {
public:
    explicit scripted_proxy(std::function<void(peer_conn &, int index)> script) : m_script(std::move(script))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~scripted_proxy()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    void record(const std::string &r)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(r);
    }
    int accepted() const { return m_accepted; }
    int port = 0;

private:
    void run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            peer_conn c;
            c.fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c.fd < 0)
                continue;
            m_script(c, m_accepted++);
            ::close(c.fd);
        }
    }
    std::function<void(peer_conn &, int)> m_script;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

// The provider's own thread; outlives the providers that use it (the last
// reference to a provider may go on this thread).
class credentials_thread {
public:
    credentials_thread() : m_thread([this] { m_loop.run_tasks(); })
    {
        // Written and read on the loop's thread only.
        m_loop.as_executor().post([this] { m_loop_id = std::this_thread::get_id(); });
    }
    ~credentials_thread()
    {
        m_loop.stop();
        m_thread.join();
    }
    mirn::executor executor() { return m_loop.as_executor(); }
    bool on_it() const { return std::this_thread::get_id() == m_loop_id; }

private:
    mirn::manual_executor m_loop;
    std::thread m_thread;
    std::thread::id m_loop_id;
};

// Credentials from that thread, optionally late.
class provider : public mirn::httpt_auth_engine::i_httpt_password {
public:
    explicit provider(credentials_thread &t, int delay_ms = 0) : m_thread(t), m_delay_ms(delay_ms) {}
    mirn::executor get_executor() override { return m_thread.executor(); }
    void get_credentials(bool again, const std::string &proxy, std::string &user, std::string &password) override
    {
        if (m_delay_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_delay_ms)); // a slow user at the prompt
        w.change([&] {
            ++asked;
            asked_again = again;
            asked_proxy = proxy;
            on_own_thread = m_thread.on_it();
        });
        if (again)
            throw mirn::exception("no more tries");
        user = "alice";
        password = "s3cret";
    }
    ssl_test::waiter w;
    int asked = 0;
    bool asked_again = false;
    bool on_own_thread = false;
    std::string asked_proxy;

private:
    credentials_thread &m_thread;
    int m_delay_ms;
};

class HttpConnection : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        // The requests below are checked byte for byte without the Host field.
        m_saved_flag = mirn_rpt_flag_2018_07_12_add_Host_header_to_CONNECT;
        mirn_rpt_flag_2018_07_12_add_Host_header_to_CONNECT = [] { return false; };
        counted::SetUp();
    }
    void TearDown() override
    {
        counted::TearDown();
        mirn_rpt_flag_2018_07_12_add_Host_header_to_CONNECT = m_saved_flag;
    }
    bool (*m_saved_flag)() = nullptr;
    refc_obj<recording_sink> connect_plain(scripted_proxy &proxy, const std::string &relay, long long timeout_ms,
                                           refc_obj<mirn::httpt_auth_engine::i_httpt_password> password = {})
    {
        refc_obj<recording_sink> sink(new recording_sink);
        mirn::syscert_ctx anchors;
        auto ctx = mirn::prepare_connect_context(mirn::qexecutor(mirn::scheduler_pool()), timeout_ms, relay,
                                                 proxy.address(), false, anchors, password, {});
        refc_obj<mirn::http_proxy_connector> c(new mirn::http_proxy_connector(std::move(ctx), 0));
        c->connect(refc_obj<mirn::i_netmt_connect_sink>(sink.get()));
        return sink;
    }
    static void finish(const refc_obj<recording_sink> &sink)
    {
        if (auto t = sink->current()) {
            t->disconnect();
            sink->wait_error();
        }
    }
};

std::string request_bytes(const mirn::c_http_connection_context &c)
{
    mirn::netbuf b;
    c.request.pop(b);
    return b.to_string();
}

TEST(HttpConnectContext, ConnectBytesAndProxyPortWithAndWithoutTheHostFlag)
{
    auto saved = mirn_rpt_flag_2018_07_12_add_Host_header_to_CONNECT;
    struct flag_case {
        bool (*flag)();
        const char *proxy;
        int port;
        const char *bytes;
    };
    const flag_case cases[] = {
        {[] { return true; }, "proxy.example", 8080,
         "CONNECT 192.0.2.10:443 HTTP/1.1\r\nHost: 192.0.2.10:443\r\nUser-Agent: Qel\r\n\r\n"},
        {[] { return false; }, "proxy.example:3128", 3128, "CONNECT 192.0.2.10:443 HTTP/1.1\r\nUser-Agent: Qel\r\n\r\n"},
    };
    mirn::syscert_ctx anchors;
    for (const flag_case &c : cases) {
        SCOPED_TRACE(c.bytes);
        mirn_rpt_flag_2018_07_12_add_Host_header_to_CONNECT = c.flag;
        auto ctx = mirn::prepare_connect_context(mirn::qexecutor(), 1000, "192.0.2.10:443", c.proxy, true, anchors,
                                                 {}, {});
        EXPECT_EQ(ctx->host, "proxy.example");
        EXPECT_EQ(ctx->port, c.port);
        EXPECT_EQ(ctx->tls_host, "192.0.2.10");
        EXPECT_EQ(request_bytes(*ctx), c.bytes);
    }
    mirn_rpt_flag_2018_07_12_add_Host_header_to_CONNECT = saved;
    auto loose = mirn::prepare_connect_context(mirn::qexecutor(), 1000, "relay:443", "p", false, anchors, {}, {});
    EXPECT_EQ(loose->tls_host, "");
}

TEST(HttpConnectContext, TargetsThatCouldAddLinesAreRefused)
{
    mirn::syscert_ctx anchors;
    for (const std::string &bad : {std::string("relay:443\r\nX-Evil: 1"), std::string("relay:443\n"),
                                  std::string("relay\0:443", 10), std::string("relay:443 HTTP/1.0"), std::string()}) {
        try {
            mirn::prepare_connect_context(mirn::qexecutor(), 1000, bad, "p", false, anchors, {}, {});
            ADD_FAILURE() << "accepted " << bad;
        } catch (const mirn::exception &e) {
            EXPECT_EQ(e.description(), "bad request");
        }
    }
}

TEST(HttpConnectLog, ProxyAuthorizationShowsOnlySchemeAndLength)
{
    const std::string text = "CONNECT r:443 HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
                             "User-Agent: Qel\r\n\r\n";
    const std::string shown = mirn::http_loggable_request(text);
    EXPECT_EQ(shown, "CONNECT r:443 HTTP/1.1\r\nProxy-Authorization: Basic (16 bytes)\r\nUser-Agent: Qel\r\n\r\n");
    EXPECT_EQ(mirn::http_loggable_request("GET / HTTP/1.1\r\n\r\n"), "GET / HTTP/1.1\r\n\r\n");
}

TEST_F(HttpConnection, BytesAfterThe200ComeFirstAndTheTunnelCarriesBothWays)
{
    scripted_proxy proxy([&](peer_conn &c, int) {
        proxy.record(c.read_header());
        c.write("HTTP/1.1 200 Connection established\r\n\r\nEARLY");
        std::string got;
        while (got.size() < 4) {
            pollfd p{c.fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return;
            char b[16];
            const ssize_t n = ::read(c.fd, b, sizeof b);
            if (n <= 0)
                return;
            got.append(b, size_t(n));
        }
        c.write("LATER" + got);
        c.closed_by_peer();
    });
    auto sink = connect_plain(proxy, "relay.example:443", 5000);
    ASSERT_TRUE(sink->wait_outcome());
    ASSERT_EQ(sink->connects, 1) << sink->failure;
    mirn::netbuf ping = mirn::netbuf::from_string("ping");
    sink->current()->send(ping);
    ASSERT_TRUE(sink->wait_bytes(14));
    EXPECT_EQ(sink->received_text(), "EARLYLATERping");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0], "CONNECT relay.example:443 HTTP/1.1\r\nUser-Agent: Qel\r\n\r\n");
    finish(sink);
}

TEST_F(HttpConnection, EachPieceRearmsTheTimeoutAndSilenceFailsAndCloses)
{
    std::atomic<bool> closed{false};
    // Three pieces 600 ms apart under a 1500 ms time-out pass, although the
    // whole answer takes longer than it; silence fails. (Each gap leaves
    // 900 ms to a busy machine.)
    scripted_proxy proxy([&](peer_conn &c, int index) {
        c.read_header();
        if (index == 0) {
            for (const char *piece : {"HTTP/1.1 200 OK\r\n", "Via: x\r\n", "\r\n"}) {
                std::this_thread::sleep_for(std::chrono::milliseconds(600)); // the proxy's pace
                c.write(piece);
            }
            c.closed_by_peer();
        } else {
            closed = c.closed_by_peer();
        }
    });
    auto slow = connect_plain(proxy, "relay:443", 1500);
    ASSERT_TRUE(slow->wait_outcome());
    EXPECT_EQ(slow->connects, 1) << slow->failure;
    finish(slow);

    auto silent = connect_plain(proxy, "relay:443", 1500);
    ASSERT_TRUE(silent->wait_outcome());
    EXPECT_EQ(silent->failures, 1);
    EXPECT_EQ(silent->failure, "timeout");
    EXPECT_TRUE(net_test::eventually([&] { return closed.load(); }));
}

TEST_F(HttpConnection, ChallengesWithAndWithoutAProvider)
{
    scripted_proxy proxy([&](peer_conn &c, int) {
        for (;;) {
            const std::string h = c.read_header();
            if (h.empty())
                return;
            proxy.record(h);
            if (h.find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n") != std::string::npos) {
                c.write("HTTP/1.1 200 OK\r\n\r\n");
                c.closed_by_peer();
                return;
            }
            c.write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
                    "Content-Length: 5\r\n\r\ndenied");
        }
    });
    // No provider: "received", and the connection is closed.
    auto none = connect_plain(proxy, "relay:443", 5000);
    ASSERT_TRUE(none->wait_outcome());
    EXPECT_EQ(none->failure, "received");
    EXPECT_TRUE(net_test::eventually([&] { return proxy.accepted() == 1 && proxy.requests().size() == 1; }));

    credentials_thread loop;
    refc_obj<provider> creds(new provider(loop));
    auto ok = connect_plain(proxy, "relay:443", 5000, refc_obj<mirn::httpt_auth_engine::i_httpt_password>(creds.get()));
    ASSERT_TRUE(ok->wait_outcome());
    EXPECT_EQ(ok->connects, 1) << ok->failure;
    EXPECT_EQ(ok->failures, 0);
    EXPECT_EQ(creds->asked, 1);
    EXPECT_FALSE(creds->asked_again);
    EXPECT_TRUE(creds->on_own_thread);
    EXPECT_EQ(creds->asked_proxy, proxy.address());
    const auto r = proxy.requests();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r.back(), "CONNECT relay:443 HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
                        "User-Agent: Qel\r\n\r\n");
    finish(ok);
}

TEST_F(HttpConnection, ALateAnswerIsIgnoredAfterTheTimeout)
{
    scripted_proxy proxy([&](peer_conn &c, int) {
        proxy.record(c.read_header());
        c.write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
                "Content-Length: 0\r\n\r\n");
        c.closed_by_peer(10000);
    });
    // The user answers the prompt after the time-out has ended the attempt
    // (the connection itself well inside it, on a busy machine too).
    credentials_thread loop;
    refc_obj<provider> creds(new provider(loop, 3000));
    auto sink = connect_plain(proxy, "relay:443", 1500, refc_obj<mirn::httpt_auth_engine::i_httpt_password>(creds.get()));
    ASSERT_TRUE(sink->wait_outcome());
    EXPECT_EQ(sink->failure, "timeout");
    ASSERT_TRUE(creds->w.wait([&] { return creds->asked == 1; }));
    EXPECT_EQ(sink->connects + sink->failures, 1);
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.accepted(), 1);
}

TEST(RefcXptr, CopiesShareOneCellAndAnEmptyOneThrows)
{
    mirn::refc_xptr<long long> empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_THROW(empty.load(), mirn::exception);
    auto cell = mirn::refc_xptr<long long>::make(-1);
    const auto copy = cell;
    std::thread writer([cell] { cell.store(1LL << 40); });
    writer.join();
    EXPECT_EQ(copy.load(), 1LL << 40);
}

} // namespace
