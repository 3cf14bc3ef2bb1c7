// Echo through the HTTP tunnel and the WebSocket tunnel beside the engine's
// plain TCP, to one in-process echo relay that speaks all three: MB/s over
// 32 MiB and 64-byte round trips (p50, p99). CONNECT's figures are in
// http_connection_bench.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/net/http_tunnel.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/net/tcp_socket_interface.h>
#include <mirn-rpt/net/wstun.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
const long long volume = 32ll << 20;

void start_library()
{
    static mirn::init *start = new mirn::init(nullptr);
    (void)start;
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Echoes plain TCP, WebSocket (our frames are unmasked, so the bytes that
// come in are valid frames to send back) and the HTTP tunnel (POST bodies
// come back in the one long GET).
class echo_relay {
public:
    echo_relay()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_fd, 64);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        m_accept = std::thread([this] { run(); });
    }
    ~echo_relay()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            m_cv.notify_all();
        }
        m_accept.join();
        for (std::thread &t : m_workers)
            t.join();
        ::close(m_fd);
    }
    int port = 0;

private:
    void run()
    {
        while (!stopped()) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            int on = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            m_workers.emplace_back([this, c] {
                serve(c);
                ::close(c);
            });
        }
    }
    bool stopped()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stop;
    }
    // Reads with a bounded wait so the relay can stop.
    ssize_t read_some(int fd, char *b, size_t n)
    {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 50);
            if (r > 0) {
                const ssize_t got = ::read(fd, b, n);
                if (got < 0 && errno == EINTR)
                    continue;
                return got;
            }
            if (stopped())
                return 0;
        }
    }
    void serve(int fd)
    {
        std::vector<char> buf(1 << 16);
        std::string in;
        // A connection that starts with an HTTP request is a tunnel; one that
        // starts otherwise is plain TCP.
        ssize_t n = read_some(fd, buf.data(), buf.size());
        if (n <= 0)
            return;
        in.assign(buf.data(), size_t(n));
        if (in.rfind("GET ", 0) != 0 && in.rfind("POST ", 0) != 0) {
            if (!write_all(fd, in.data(), in.size()))
                return;
            while ((n = read_some(fd, buf.data(), buf.size())) > 0)
                if (!write_all(fd, buf.data(), size_t(n)))
                    return;
            return;
        }
        while (in.find("\r\n\r\n") == std::string::npos) {
            if ((n = read_some(fd, buf.data(), buf.size())) <= 0)
                return;
            in.append(buf.data(), size_t(n));
        }
        const size_t end = in.find("\r\n\r\n") + 4;
        const std::string head = in.substr(0, end);
        in.erase(0, end);
        if (head.rfind("GET /webaccess/wstun ", 0) == 0) {
            const size_t k = head.find("Sec-WebSocket-Key: ") + 19;
            const std::string key = head.substr(k, head.find("\r\n", k) - k);
            const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " + mirn::websocket_accept_value(key) + "\r\n\r\n" + in;
            if (!write_all(fd, ok.data(), ok.size()))
                return;
            while ((n = read_some(fd, buf.data(), buf.size())) > 0)
                if (!write_all(fd, buf.data(), size_t(n)))
                    return;
        } else if (head.rfind("GET ", 0) == 0) {
            const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                   "Content-Length: 1099511627776\r\n\r\n";
            if (!write_all(fd, ok.data(), ok.size()))
                return;
            for (;;) {
                std::string out;
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_cv.wait(lock, [&] { return m_stop || !m_pending.empty(); });
                    if (m_stop)
                        return;
                    out.swap(m_pending);
                }
                if (!write_all(fd, out.data(), out.size()))
                    return;
            }
        } else {
            const size_t c = head.find("Content-Length: ") + 16;
            long long left = std::stoll(head.substr(c));
            for (;;) {
                const size_t take = size_t(std::min<long long>(left, (long long)in.size()));
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_pending.append(in, 0, take);
                    m_cv.notify_all();
                }
                left -= (long long)take;
                if (left == 0)
                    break;
                if ((n = read_some(fd, buf.data(), buf.size())) <= 0)
                    return;
                in.assign(buf.data(), size_t(n));
            }
            const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            write_all(fd, ok.data(), ok.size());
        }
    }

    int m_fd = -1;
    std::thread m_accept;
    std::list<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_pending;
    bool m_stop = false;
};

class counting_sink : public mirn::i_netmt_sink {
public:
    void error(const mirn::exception &e) override
    {
        fprintf(stderr, "tunnel ended: %s\n", e.description().c_str());
        failed = true;
        reached.post();
    }
    void received(mirn::netbuf &data, mirn::netmt_packet_handled &) override
    {
        got += data.size();
        if (target > 0 && got >= target) {
            target = 0;
            reached.post();
        }
    }
    void queue_empty() override {}
    std::atomic<long long> got{0};
    std::atomic<long long> target{0};
    std::atomic<bool> failed{false};
    mirn::semaphore reached{1000000, 0};
};

class result : public mirn::i_netmt_connect_sink {
public:
    void failed(const mirn::exception &) override { done.post(); }
    void connected(const mirn::refc_obj<mirn::i_netmt_transport> &t, mirn::refc_obj<mirn::i_netmt_sink> &out) override
    {
        transport = t;
        out = sink;
        done.post();
    }
    mirn::refc_obj<mirn::i_netmt_transport> transport;
    mirn::refc_obj<counting_sink> sink{new counting_sink};
    mirn::semaphore done{1000, 0};
};

// Argument: 0 plain TCP through the engine, 1 the HTTP tunnel, 2 WebSocket.
struct session {
    echo_relay relay;
    mirn::refc_obj<result> r{new result};
    explicit session(int64_t kind)
    {
        start_library();
        mirn::syscert_ctx anchors;
        const std::string address = "127.0.0.1:" + std::to_string(relay.port);
        const mirn::qexecutor e(mirn::scheduler_pool());
        if (kind == 0)
            mirn::tcp_connect(r, "127.0.0.1", relay.port);
        else if (kind == 1)
            mirn::httpt_netmt(e, 10000, r, address, address, false, anchors, {}, {});
        else
            mirn::wstun_netmt(e, 10000, r, address, false, anchors, {}, {});
        r->done.wait();
        if (kind == 0 && r->transport)
            mirn::get_tcp_socket_interface(r->transport)->set_no_delay(true);
    }
    ~session()
    {
        if (r->transport)
            r->transport->disconnect();
    }
};

void BM_Echo(benchmark::State &state)
{
    session s(state.range(0));
    if (!s.r->transport) {
        state.SkipWithError("no connection");
        return;
    }
    const std::string block(1 << 20, 'x');
    for (auto _ : state) {
        s.r->sink->target = s.r->sink->got + volume;
        for (long long sent = 0; sent < volume; sent += (long long)block.size()) {
            mirn::netbuf b = mirn::netbuf::from_string(block);
            s.r->transport->send(b);
        }
        s.r->sink->reached.wait();
    }
    state.SetBytesProcessed(state.iterations() * volume);
}

void BM_RoundTrip64(benchmark::State &state)
{
    session s(state.range(0));
    if (!s.r->transport) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<double> us;
    const std::string block(64, 'r');
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        s.r->sink->target = s.r->sink->got + 64;
        mirn::netbuf b = mirn::netbuf::from_string(block);
        s.r->transport->send(b);
        s.r->sink->reached.wait();
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

BENCHMARK(BM_Echo)->Arg(0)->Arg(1)->Arg(2)->Iterations(2)->UseRealTime();
BENCHMARK(BM_RoundTrip64)->Arg(0)->Arg(1)->Arg(2)->Iterations(2000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
