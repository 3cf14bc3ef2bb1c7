// The reconnecting transport filter: the resume request and the options of
// a reconnection as tables; the first connection's handshake against a fake
// raw connection; a whole break and resume against a relay played by the
// test over loopback TCP, on a short test clock.
#include "../net/net_test_support.h"

#include <mirn-rpt/app/reconnect_queue_filter.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/core/packet.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace rq_filter_test {

using mirn::netbuf;
using mirn::object;
using mirn::string_map;

std::string frame(const std::string &payload)
{
    netbuf b = netbuf::from_string(payload);
    mirn::vint_push(b, payload.size() + 1, false);
    return b.to_string();
}

TEST(ReconnectQueueRequest, LbLineFromTheServerPrefixElseTheReport)
{
    const struct {
        std::string server;
        string_map report;
        std::string lb_line;
    } rows[] = {
        {"relay.example", {}, ""},
        {"", {}, ""},
        {"-3-.relay.example", {{"lb", "7"}}, "Lb: 3\r\n"},
        {"relay.example", {{"lb", "7"}}, "Lb: 7\r\n"},
        {"relay.example", {{"lb", "x"}}, ""},
        {"", {{"lb", "12"}}, "Lb: 12\r\n"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(mirn::reconnect_queue_request("00ff", 42, r.server, r.report),
                  "RQ / HTTP/1.0\r\nKey: 00ff\r\nState: 42\r\n" + r.lb_line + "\r\n")
            << r.server;
}

TEST(ReconnectQueueOptions, HostReplacedPortsKeptAdditionalRemoved)
{
    const string_map base{{"connect", "old.host:443,80"}, {"additional", "a:1"}, {"force", "direct"}, {"x", "1"}};
    const struct {
        string_map report;
        std::string server;
        std::string connect;
    } rows[] = {
        {{}, "new.host", "new.host:443,80"},
        {{{"connect", "other"}}, "new.host", "new.host"},
        {{}, "", "old.host:443,80"}, // no usable server: the connect host stays
    };
    for (const auto &r : rows) {
        string_map got = mirn::reconnect_queue_options(base, r.report, r.server);
        EXPECT_EQ(got["connect"], r.connect);
        EXPECT_EQ(got.count("additional"), 0u);
        EXPECT_EQ(got["x"], "1");
    }
    string_map got = mirn::reconnect_queue_options(base, {{"force", "httpt-proxy"}, {"http_proxy_password", "pw"}}, "");
    EXPECT_EQ(got["force"], "httpt-proxy");
    EXPECT_EQ(got["http_proxy_password"], "pw");
}

TEST(ReconnectQueueOptions, OnlyAPlainHostNameIsAUsableServer)
{
    for (const std::string &bad : {std::string(), std::string("a b"), std::string("a\r"), std::string("a\nb"),
                                  std::string("a\0b", 3)})
        EXPECT_FALSE(mirn::reconnect_queue_server_usable(bad));
    EXPECT_TRUE(mirn::reconnect_queue_server_usable("127.0.0.2"));
}

// The user's side of a stream.
struct user_sink : rptTransportSink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> packets;
    int broken_calls = 0;
    void received(const netbuf &data) override
    {
        std::lock_guard<std::mutex> l(m);
        packets.push_back(data.to_string());
        cv.notify_all();
    }
    void broken() override
    {
        std::lock_guard<std::mutex> l(m);
        ++broken_calls;
        cv.notify_all();
    }
    void queue_empty() override {}
    bool wait(const std::function<bool()> &ready, int ms = 10000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), ready);
    }
};

// A raw connection that keeps what it is given.
struct fake_raw : rptTransport {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> sent;
    int disconnects = 0;
    void send(const netbuf &data) override
    {
        std::lock_guard<std::mutex> l(m);
        sent.push_back(data.to_string());
        cv.notify_all();
    }
    void disconnect() override
    {
        std::lock_guard<std::mutex> l(m);
        ++disconnects;
    }
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string &, std::string &) override {}
    bool wait_sent(size_t n, int ms = 10000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return sent.size() >= n; });
    }
};

// A first connection of a stream: attach runs on its own thread, the test
// plays the relay's answers through the wrapper.
struct first_connection {
    object<mirn::AutoTransportFilter> filter = mirn::create_reconnect_queue_filter("");
    user_sink *user = new user_sink;
    object<rptTransportSink> user_handle{user};
    fake_raw *raw = new fake_raw;
    object<rptTransport> raw_handle{raw};
    object<mirn::AutoTransportFilter::Sink> wrapper;
    std::future<object<rptTransport>> attached;
    std::string last;

    explicit first_connection(long timeout = 5, string_map report = {})
    {
        net_test::library();
        filter->configure({{"connect", "r:1"}}, last, nullptr, nullptr, {});
        wrapper = filter->wrap_sink(user_handle);
        attached = std::async(std::launch::async, [this, timeout, report]() mutable {
            object<rptTransport> out;
            wrapper->attach(out, raw_handle, timeout, &report);
            return out;
        });
    }
    void answer(const std::string &bytes) { wrapper->received(netbuf::from_string(bytes)); }
};

TEST(ReconnectQueueAttach, RequestThenAnAnswerWithFramesInOneDelivery)
{
    first_connection c(5, {{"lb", "4"}});
    ASSERT_TRUE(c.raw->wait_sent(1));
    const std::regex request("RQ / HTTP/1\\.0\r\nKey: [0-9a-f]{32}\r\nState: 0\r\nLb: 4\r\n\r\n");
    EXPECT_TRUE(std::regex_match(c.raw->sent[0], request)) << c.raw->sent[0];
    c.answer("HTTP/1.0 200 OK\r\nState: 0\r\nServer: 127.0.0.2\r\n\r\n" + frame("one") + frame("two"));
    ASSERT_EQ(c.attached.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    object<rptTransport> t = c.attached.get();
    ASSERT_TRUE(t);
    EXPECT_EQ(c.user->packets, (std::vector<std::string>{"one", "two"}));
    t->send(netbuf::from_string("up"));
    ASSERT_TRUE(c.raw->wait_sent(2));
    EXPECT_EQ(c.raw->sent[1], frame("up"));
    // A second stream has a key of its own.
    first_connection other;
    ASSERT_TRUE(other.raw->wait_sent(1));
    EXPECT_NE(other.raw->sent[0].substr(0, 52), c.raw->sent[0].substr(0, 52));
    other.answer("HTTP/1.0 404 Not found\r\n\r\n");
    EXPECT_THROW(other.attached.get(), mirn::exception);
    t->disconnect();
    EXPECT_EQ(c.user->broken_calls, 1);
}

TEST(ReconnectQueueAttach, FailuresOfTheFirstConnectionThrowConnectWithoutBroken)
{
    mirn::reconnect_queue_filter_timing().ms_per_timeout_second = 50;
    const struct {
        std::string name;
        std::string answer; // "" no answer, "break" the raw breaks
    } rows[] = {
        {"refused", "HTTP/1.0 403 Forbidden\r\nState: 0\r\n\r\n"},
        {"malformed", "HTTP/1.0 x\r\n\x01\r\n\r\n"},
        {"state beyond", "HTTP/1.0 200 OK\r\nState: 5\r\n\r\n"},
        {"silent", ""},
        {"break", "break"},
    };
    for (const auto &r : rows) {
        first_connection c(1);
        ASSERT_TRUE(c.raw->wait_sent(1));
        if (r.answer == "break")
            c.wrapper->broken();
        else if (!r.answer.empty())
            c.answer(r.answer);
        ASSERT_EQ(c.attached.wait_for(std::chrono::seconds(10)), std::future_status::ready) << r.name;
        try {
            c.attached.get();
            ADD_FAILURE() << r.name << " attached";
        } catch (const mirn::exception &e) {
            EXPECT_NE(e.description().find("connect"), std::string::npos) << r.name;
        }
        EXPECT_EQ(c.user->broken_calls, 0) << r.name;
        EXPECT_GE(c.raw->disconnects, 1) << r.name;
    }
    mirn::reconnect_queue_filter_timing().ms_per_timeout_second = 1000;
}

// Log lines while it lives. The store is never destroyed: a library thread
// may still be logging while the process exits.
struct log_lines {
    static std::mutex &m()
    {
        static auto *mutex = new std::mutex;
        return *mutex;
    }
    static std::vector<std::string> &lines()
    {
        static auto *kept = new std::vector<std::string>;
        return *kept;
    }
    log_lines()
    {
        std::lock_guard<std::mutex> l(m());
        lines().clear();
        mirn::errlog::set_log_filter([](const char *line, size_t n) {
            std::lock_guard<std::mutex> l(m());
            lines().emplace_back(line, n);
            return 1;
        });
    }
    ~log_lines() { mirn::errlog::set_log_filter(nullptr); }
    std::string all()
    {
        std::lock_guard<std::mutex> l(m());
        std::string out;
        for (const auto &s : lines())
            out += s;
        return out;
    }
};

// The relay, played by the test on a loopback listener.
struct hand_relay {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    hand_relay()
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
    ~hand_relay() { close(fd); }
    int accept_within(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return -1;
        return ::accept(fd, nullptr, nullptr);
    }
    // Reads until `ends` is in the bytes read so far.
    static std::string read_until(int c, const std::string &ends, int ms = 10000)
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.find(ends) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        return got;
    }
    static void write(int c, const std::string &bytes) { ASSERT_EQ(::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
};

// An automatic transport straight to the hand relay with the filter set,
// asking for its first connection on a thread of its own.
struct filtered_stream {
    std::string last;
    mirn::AutoTransport at;
    user_sink *user = new user_sink;
    object<rptTransportSink> user_handle{user};
    std::future<object<rptTransport>> got;

    explicit filtered_stream(int port, const string_map &extra = {})
        : at(options(port, extra), last, {}, "t")
    {
        at.set_filter(mirn::create_reconnect_queue_filter(""));
        got = std::async(std::launch::async, [this] { return at.get_next(user_handle, false, 5, nullptr, nullptr, nullptr); });
    }
    static string_map options(int port, const string_map &extra)
    {
        string_map o{{"connect", "127.0.0.1:" + std::to_string(port)}, {"force", "direct"}, {"noreadopt", "1"}};
        for (const auto &[k, v] : extra)
            o[k] = v;
        return o;
    }
};

struct flag_override {
    bool (*saved)() = mirn_rpt_flag_2018_01_05_rqueue_report;
    explicit flag_override(bool on)
    {
        mirn_rpt_flag_2018_01_05_rqueue_report = on ? +[] { return true; } : +[] { return false; };
    }
    ~flag_override() { mirn_rpt_flag_2018_01_05_rqueue_report = saved; }
};

TEST(ReconnectQueueResume, BreakThenResumeWithTheSameKeyAndResend)
{
    net_test::library();
    log_lines log;
    mirn::reconnect_queue_filter_timing().reconnect_delay_ms = 20;
    hand_relay relay;
    filtered_stream stream(relay.port, {{"no_delay", "1"}});
    user_sink *user = stream.user;
    auto &got = stream.got;
    const int first = relay.accept_within(10000);
    ASSERT_GE(first, 0);
    const std::string request = hand_relay::read_until(first, "\r\n\r\n");
    std::smatch key;
    ASSERT_TRUE(std::regex_search(request, key, std::regex("Key: ([0-9a-f]{32})\r\nState: 0\r\n\r\n")));
    // No Server field: the reconnection keeps the connect host.
    hand_relay::write(first, "HTTP/1.0 200 OK\r\nState: 0\r\n\r\n" + frame("s1"));
    object<rptTransport> t = got.get();
    ASSERT_TRUE(t);
    ASSERT_TRUE(user->wait([&] { return user->packets.size() == 1; }));
    t->send(netbuf::from_string("c1"));
    EXPECT_EQ(hand_relay::read_until(first, frame("c1")), frame("c1"));
    close(first); // the link breaks

    const int second = relay.accept_within(10000);
    ASSERT_GE(second, 0);
    const std::string again = hand_relay::read_until(second, "\r\n\r\n");
    EXPECT_EQ(again, "RQ / HTTP/1.0\r\nKey: " + key[1].str() + "\r\nState: 1\r\n\r\n");
    // The relay lost c1: it comes again, then what was sent meanwhile.
    t->send(netbuf::from_string("c2"));
    hand_relay::write(second, "HTTP/1.0 200 OK\r\nState: 0\r\n\r\n" + frame("s2"));
    EXPECT_EQ(hand_relay::read_until(second, frame("c2")), frame("c1") + frame("c2"));
    ASSERT_TRUE(user->wait([&] { return user->packets.size() == 2; }));
    EXPECT_EQ(user->packets, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(user->broken_calls, 0);
    // Events of the replaced connection were dropped; the stream is whole.
    const std::string text = log.all();
    for (const char *line : {"response: [", "restarting the connection after a short delay...", "running reconnect"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    t->disconnect();
    EXPECT_TRUE(user->wait([&] { return user->broken_calls == 1; }));
    close(second);
    mirn::reconnect_queue_filter_timing().reconnect_delay_ms = 3000;
}

void set_answered_hook(std::function<void()> hook)
{
    mirn::global_lock l;
    mirn::reconnect_queue_filter_timing().answered = std::move(hook);
}

// A link that breaks after its 200 answer was taken but before the thread
// waiting for that answer looks at it: the break schedules a reconnection,
// and the waiter must leave the stream to it. The answered seam closes the
// link in exactly that gap, on the first link (attach waits) or on the
// first resumed one (the reconnect task waits).
TEST(ReconnectQueueResume, ALinkLostRightAfterItsAnswerReconnectsAgain)
{
    net_test::library();
    mirn::reconnect_queue_filter_timing().reconnect_delay_ms = 20;
    const char *const restart = "restarting the connection after a short delay...";
    for (const int break_at : {1, 2}) {
        SCOPED_TRACE(break_at);
        log_lines log;
        const auto restarts = [&] {
            const std::string text = log.all();
            int n = 0;
            for (size_t at = text.find(restart); at != std::string::npos; at = text.find(restart, at + 1))
                ++n;
            return n;
        };
        hand_relay relay;
        // Shared with the hook, which a waiting thread may still be leaving
        // when the row ends.
        struct gap_state {
            std::atomic<int> waits{0};
            std::atomic<int> doomed{-1};
            std::atomic<bool> seen{false};
        };
        const auto gap = std::make_shared<gap_state>();
        set_answered_hook([gap, break_at, &restarts] {
            if (++gap->waits != break_at)
                return;
            close(gap->doomed.load());
            // Returns once the filter has taken the break in.
            const bool seen = net_test::eventually([&] { return restarts() == break_at; });
            gap->seen = seen;
        });
        filtered_stream stream(relay.port);
        user_sink *user = stream.user;
        auto &got = stream.got;
        object<rptTransport> t;
        std::string key;
        int link = -1;
        for (int n = 1; n <= break_at + 1; ++n) {
            link = relay.accept_within(10000);
            ASSERT_GE(link, 0) << "link " << n;
            const std::string request = hand_relay::read_until(link, "\r\n\r\n");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(request, m, std::regex("Key: ([0-9a-f]{32})\r\n"))) << n << ": " << request;
            if (n == 1)
                key = m[1].str();
            EXPECT_EQ(m[1].str(), key) << "link " << n;
            if (n == break_at)
                gap->doomed = link;
            hand_relay::write(link, "HTTP/1.0 200 OK\r\nState: 0\r\n\r\n" + (n == break_at + 1 ? frame("last") : ""));
            if (n == 1) {
                ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
                ASSERT_NO_THROW(t = got.get());
                ASSERT_TRUE(t);
            }
            if (n < break_at)
                close(link); // an ordinary break, long after the answer
        }
        // Every wait has passed the seam, the doomed link's one included.
        EXPECT_TRUE(net_test::eventually([&] { return gap->waits == break_at + 1 && gap->seen; }));
        ASSERT_TRUE(user->wait([&] { return !user->packets.empty() || user->broken_calls > 0; }));
        EXPECT_EQ(user->packets, (std::vector<std::string>{"last"}));
        EXPECT_EQ(user->broken_calls, 0);
        t->send(netbuf::from_string("up"));
        EXPECT_EQ(hand_relay::read_until(link, frame("up")), frame("up"));
        set_answered_hook(nullptr);
        t->disconnect();
        EXPECT_TRUE(user->wait([&] { return user->broken_calls == 1; }));
        close(link);
    }
    set_answered_hook(nullptr);
    mirn::reconnect_queue_filter_timing().reconnect_delay_ms = 3000;
}

TEST(ReconnectQueueResume, DisconnectDuringTheWaitStopsTheReconnectOnlyWithTheReportFlag)
{
    net_test::library();
    mirn::reconnect_queue_filter_timing().reconnect_delay_ms = 200;
    mirn::reconnect_queue_filter_timing().ms_per_timeout_second = 100;
    for (const bool flag : {true, false}) {
        flag_override f(flag);
        log_lines log;
        hand_relay relay;
        filtered_stream stream(relay.port);
        user_sink *user = stream.user;
        auto &got = stream.got;
        const int first = relay.accept_within(10000);
        ASSERT_GE(first, 0);
        hand_relay::read_until(first, "\r\n\r\n");
        hand_relay::write(first, "HTTP/1.0 200 OK\r\nState: 0\r\n\r\n");
        object<rptTransport> t = got.get();
        ASSERT_TRUE(t);
        close(first);
        // The break is noticed; the stream waits.
        ASSERT_TRUE(net_test::eventually([&] { return log.all().find("after a short delay") != std::string::npos; }));
        t->disconnect();
        EXPECT_EQ(user->broken_calls, 1);
        const int later = relay.accept_within(flag ? 1500 : 10000);
        EXPECT_EQ(later >= 0, !flag) << flag;
        if (later >= 0)
            close(later);
    }
    mirn::reconnect_queue_filter_timing().reconnect_delay_ms = 3000;
    mirn::reconnect_queue_filter_timing().ms_per_timeout_second = 1000;
}

} // namespace rq_filter_test
