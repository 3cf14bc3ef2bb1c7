// Echo through a CONNECT tunnel (the HTTP connection machine forwarding
// every callback after the handshake) beside the engine's plain TCP to the
// same echo peer: MB/s over 256 MiB and 64-byte round trips (p50, p99).
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/net/http_connection.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/net/tcp_socket_interface.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
// 268,435,456 bytes.
const long long volume = 256ll << 20;

void start_library()
{
    // Created on the first call and never deleted, so the library is not torn down by static
    // destruction at exit.
    static mirn::init *start = new mirn::init(nullptr);
    (void)start;
}

int listener(int &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one; getsockname reads it back and the caller
    // receives it in host byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 128);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

void echo(int fd)
{
    std::vector<char> buf(1 << 16);
    ssize_t r;
    while ((r = read(fd, buf.data(), buf.size())) > 0) {
        // write may accept less than it is given. If 65,536 bytes were read and 40,000 written,
        // the loop goes round again with the remaining 25,536.
        const char *p = buf.data();
        while (r > 0) {
            const ssize_t w = write(fd, p, static_cast<size_t>(r));
            if (w <= 0)
                return;
            p += w;
            r -= w;
        }
    }
}

// Counts received bytes, signals at a target; tokens go at once.
class counting_sink : public mirn::i_netmt_sink {
public:
    void error(const mirn::exception &) override {}
    void received(mirn::netbuf &data, mirn::netmt_packet_handled &) override
    {
        got += data.size();
        // A target of 0 means nobody is waiting. Clearing it before the post makes the signal fire
        // once per armed target, even if more data arrives.
        if (target > 0 && got >= target) {
            target = 0;
            reached.post();
        }
    }
    void queue_empty() override {}
    long long got = 0;
    std::atomic<long long> target{0};
    mirn::semaphore reached{1000000, 0};
};

class result : public mirn::i_netmt_connect_sink {
public:
    void failed(const mirn::exception &) override { done.post(); }
    void connected(const mirn::refc_obj<mirn::i_netmt_transport> &t, mirn::refc_obj<mirn::i_netmt_sink> &out) override
    {
        // Transport and sink are in place before done is posted, because the waiting constructor
        // uses the transport as soon as it wakes.
        transport = t;
        out = sink;
        done.post();
    }
    mirn::refc_obj<mirn::i_netmt_transport> transport;
    mirn::refc_obj<counting_sink> sink{new counting_sink};
    mirn::semaphore done{1000, 0};
};

// Sends whole 1 MiB blocks, so n is rounded up: 256 MiB takes 256 sends, while 1.5 MiB would send
// 2 MiB. Callers that wait for an exact count should pass a multiple of the block size.
void send_engine(mirn::i_netmt_transport &t, long long n)
{
    const int part = 1 << 20;
    std::string block(part, 'x');
    for (long long sent = 0; sent < n; sent += part) {
        mirn::netbuf b = mirn::netbuf::from_string(block);
        t.send(b);
    }
}


// The echo peer, reached directly or behind a CONNECT answered in-line.
struct echo_pair {
    mirn::refc_obj<result> r{new result};
    int peer = -1;
    int lfd = -1;
    std::thread echo_thread;
    explicit echo_pair(bool through_connect)
    {
        start_library();
        int port = 0;
        lfd = listener(port);
        if (through_connect) {
            mirn::syscert_ctx anchors;
            auto ctx = mirn::prepare_connect_context(mirn::qexecutor(mirn::scheduler_pool()), 10000, "relay:443",
                                                     "127.0.0.1:" + std::to_string(port), false, anchors, {}, {});
            mirn::refc_obj<mirn::http_proxy_connector> c(new mirn::http_proxy_connector(std::move(ctx), 0));
            c->connect(r);
        } else {
            mirn::tcp_connect(r, "127.0.0.1", port);
        }
        peer = accept(lfd, nullptr, nullptr);
        int on = 1;
        // Nagle's algorithm could hold back small writes and distort the 64-byte round trips, so
        // it is turned off here and on the engine's side below.
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (through_connect) {
            std::string h;
            char c;
            // Reading one byte at a time stops exactly after the blank line, so no tunnel data is
            // swallowed with the request.
            while (h.find("\r\n\r\n") == std::string::npos && read(peer, &c, 1) == 1)
                h += c;
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            (void)!write(peer, ok.data(), ok.size());
        }
        // Waits only after the request has been answered. This same thread plays the proxy, so
        // waiting any earlier would block the handshake for good.
        r->done.wait();
        mirn::get_tcp_socket_interface(r->transport)->set_no_delay(true);
        // Started after the handshake, so the CONNECT request is not echoed back and the socket
        // has a single reader.
        echo_thread = std::thread([this] { echo(peer); });
    }
    ~echo_pair()
    {
        r->transport->disconnect();
        // Makes the echo thread's blocked read return, so the join can finish. The descriptors are
        // closed after the join, while no thread is using them any more.
        shutdown(peer, SHUT_RDWR);
        echo_thread.join();
        close(peer);
        close(lfd);
    }
};

void BM_Echo(benchmark::State &state)
{
    echo_pair p(state.range(0) != 0);
    for (auto _ : state) {
        // Armed before sending, since the echo could otherwise complete before the target is set
        // and the wait would never end. The target is a running total: 268,435,456 in the first
        // iteration and twice that in the second.
        p.r->sink->target = p.r->sink->got + volume;
        send_engine(*p.r->transport, volume);
        p.r->sink->reached.wait();
    }
    // Each byte is counted once, although it travels to the peer and back.
    state.SetBytesProcessed(state.iterations() * volume);
}
void BM_RoundTrip64(benchmark::State &state)
{
    echo_pair p(state.range(0) != 0);
    std::vector<double> us;
    const std::string block(64, 'r');
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        // The target is again set before the send, 64 bytes past what has arrived so far.
        p.r->sink->target = p.r->sink->got + 64;
        mirn::netbuf b = mirn::netbuf::from_string(block);
        p.r->transport->send(b);
        p.r->sink->reached.wait();
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    // With 1000 sorted samples these read indexes 500 and 990.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
// Argument 0: plain TCP through the engine; 1: through CONNECT.
BENCHMARK(BM_Echo)->Arg(0)->Arg(1)->Iterations(2)->UseRealTime();
BENCHMARK(BM_RoundTrip64)->Arg(0)->Arg(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
