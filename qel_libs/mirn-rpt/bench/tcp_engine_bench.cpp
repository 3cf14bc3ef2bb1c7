// The TCP engine on loopback beside plain blocking sockets doing the same
// work: 1 GiB one way and echoed, 64-byte round trips (p50, p99), connects
// per second, and the cost of pacing with a 64 KiB max_unhandled.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/semaphore.h>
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
const long long gib = 1ll << 30;

void start_library()
{
    // The library is started on the first call and never torn down: the static pointer is set
    // once, later calls do nothing, and no destructor runs at exit while engine threads might
    // still be busy.
    static mirn::init *start = new mirn::init(nullptr);
    (void)start;
}

// The port in the address stays 0, so the kernel picks a free one at bind, and getsockname reads
// it back into the caller's variable. Rows therefore never collide on a fixed port.
int listener(int &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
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

// Returns once the kernel has completed the connection, which the listener's backlog allows before
// accept is called. That is why a row can connect and then accept on the same thread.
int blocking_connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

// Each read asks for a full 64 KiB whatever is left of n, so it may take bytes beyond n. Callers
// must have no more than n bytes in flight: the 64-byte round trip sends its next block only after
// this returns. End of stream or an error ends it early without a report.
void drain(int fd, long long n)
{
    std::vector<char> buf(1 << 16);
    while (n > 0) {
        const ssize_t r = read(fd, buf.data(), buf.size());
        if (r <= 0)
            return;
        n -= r;
    }
}

void fill(int fd, long long n)
{
    std::vector<char> buf(1 << 16, 'x');
    while (n > 0) {
        // Only the last write is cut to what is left, so exactly n bytes go out: 1 GiB is 16384
        // blocks of 64 KiB if the socket takes each one whole.
        const ssize_t w = write(fd, buf.data(), static_cast<size_t>(std::min<long long>(n, buf.size())));
        if (w <= 0)
            return;
        n -= w;
    }
}

void echo(int fd)
{
    std::vector<char> buf(1 << 16);
    ssize_t r;
    while ((r = read(fd, buf.data(), buf.size())) > 0) {
        const char *p = buf.data();
        // A write may take only part of the block, so the rest is sent before the next read;
        // otherwise the far side would wait for bytes that never come.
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
    void error(const mirn::exception &) override { ended.post(); }
    void received(mirn::netbuf &data, mirn::netmt_packet_handled &) override
    {
        // The count is a plain integer that the benchmark thread reads only to set the next
        // target, before a round's data is sent and after the previous round's last byte was
        // counted.
        got += data.size();
        if (target > 0 && got >= target) {
            // Zero means no target is set. Clearing it before the post gives one post per round,
            // even if more data arrives before the next target.
            target = 0;
            reached.post();
        }
    }
    void queue_empty() override {}
    long long got = 0;
    std::atomic<long long> target{0};
    mirn::semaphore reached{1000000, 0};
    mirn::semaphore ended{1000000, 0};
};

// Both outcomes post done, so a waiter always wakes; what tells them apart is transport, which
// stays empty after a failure. It is stored before the post, so it can be read as soon as the wait
// returns.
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

// An engine connection to a plain peer socket.
struct engine_pair {
    mirn::refc_obj<result> r{new result};
    int peer = -1;
    int lfd = -1;
    engine_pair()
    {
        start_library();
        int port = 0;
        lfd = listener(port);
        mirn::tcp_connect(r, "127.0.0.1", port);
        peer = accept(lfd, nullptr, nullptr);
        r->done.wait();
    }
    ~engine_pair()
    {
        r->transport->disconnect();
        close(peer);
        close(lfd);
    }
};

// Sends n bytes in 1 MiB buffers that share one block, as the plain side
// writes from one buffer: the figure is the engine's, not that of copying
// 1 GiB into fresh memory first.
void send_engine(mirn::i_netmt_transport &t, long long n)
{
    const int part = 1 << 20;
    static const mirn::netbuf block = mirn::netbuf::from_string(std::string(part, 'x'));
    // The loop sends whole 1 MiB parts, so n should be a multiple of that: 1 GiB is 1024 sends,
    // while 1.5 MiB would go out as 2 MiB.
    for (long long sent = 0; sent < n; sent += part) {
        // send takes a non-const buffer, so it gets a fresh one each time and the static block
        // stays intact for later calls.
        mirn::netbuf b(block);
        t.send(b);
    }
}

void BM_EngineOneWayReceive(benchmark::State &state)
{
    engine_pair p;
    mirn::get_tcp_socket_interface(p.r->transport)->set_max_unhandled(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The target must be in place before the writer starts, or the last bytes could be counted
        // while it is still 0 and the wait below would never end. It is relative to the running
        // total: with got at 0 it is 1073741824.
        p.r->sink->target = p.r->sink->got + gib;
        std::thread w([&] { fill(p.peer, gib); });
        p.r->sink->reached.wait();
        w.join();
    }
    state.SetBytesProcessed(state.iterations() * gib);
}
void BM_EngineOneWaySend(benchmark::State &state)
{
    engine_pair p;
    for (auto _ : state) {
        std::thread rd([&] { drain(p.peer, gib); });
        send_engine(*p.r->transport, gib);
        // Joining the reader puts the arrival of the last byte inside the timing, not just its
        // handover to the engine.
        rd.join();
    }
    state.SetBytesProcessed(state.iterations() * gib);
}
void BM_PlainOneWay(benchmark::State &state)
{
    int port = 0;
    const int l = listener(port);
    const int a = blocking_connect(port);
    const int b = accept(l, nullptr, nullptr);
    for (auto _ : state) {
        std::thread rd([&] { drain(b, gib); });
        fill(a, gib);
        rd.join();
    }
    close(a);
    close(b);
    close(l);
    state.SetBytesProcessed(state.iterations() * gib);
}
void BM_EngineEcho(benchmark::State &state)
{
    engine_pair p;
    std::thread e([&] { echo(p.peer); });
    for (auto _ : state) {
        p.r->sink->target = p.r->sink->got + gib;
        // This thread can send the whole amount before it waits, because the sink counts the echo
        // on the engine's side meanwhile.
        send_engine(*p.r->transport, gib);
        p.r->sink->reached.wait();
    }
    // The echo thread sits in a blocking read; shutdown makes that read return 0, so the join can
    // finish. The descriptor itself is closed later by the pair's destructor.
    shutdown(p.peer, SHUT_RDWR);
    e.join();
    state.SetBytesProcessed(state.iterations() * gib);
}
void BM_PlainEcho(benchmark::State &state)
{
    int port = 0;
    const int l = listener(port);
    const int a = blocking_connect(port);
    const int b = accept(l, nullptr, nullptr);
    std::thread e([&] { echo(b); });
    for (auto _ : state) {
        // Reading needs its own thread here: with nobody taking the echo, the socket buffers would
        // fill in both directions and both fill and echo would block in write for good.
        std::thread rd([&] { drain(a, gib); });
        fill(a, gib);
        rd.join();
    }
    shutdown(b, SHUT_RDWR);
    e.join();
    close(a);
    close(b);
    close(l);
    state.SetBytesProcessed(state.iterations() * gib);
}
// The arguments are the max_unhandled values in bytes. One iteration already moves 1 GiB, and real
// time is used because much of the work runs on threads other than the one being timed.
BENCHMARK(BM_EngineOneWayReceive)->Arg(524288)->Arg(65536)->Arg(0)->Iterations(1)->UseRealTime();
BENCHMARK(BM_EngineOneWaySend)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PlainOneWay)->Iterations(1)->UseRealTime();
BENCHMARK(BM_EngineEcho)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PlainEcho)->Iterations(1)->UseRealTime();

// Sorts the samples in place and needs at least one. With 1000 samples p50 is us[500] and p99 is
// us[990].
void report(benchmark::State &state, std::vector<double> &us)
{
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_EngineRoundTrip64(benchmark::State &state)
{
    engine_pair p;
    mirn::get_tcp_socket_interface(p.r->transport)->set_no_delay(true);
    int on = 1;
    // Nagle's algorithm is turned off at both ends, so a 64-byte segment is not held back until
    // earlier data is acknowledged.
    setsockopt(p.peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread e([&] { echo(p.peer); });
    std::vector<double> us;
    const std::string block(64, 'r');
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        p.r->sink->target = p.r->sink->got + 64;
        mirn::netbuf b = mirn::netbuf::from_string(block);
        p.r->transport->send(b);
        p.r->sink->reached.wait();
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    shutdown(p.peer, SHUT_RDWR);
    e.join();
    report(state, us);
}
void BM_PlainRoundTrip64(benchmark::State &state)
{
    int port = 0;
    const int l = listener(port);
    const int a = blocking_connect(port);
    const int b = accept(l, nullptr, nullptr);
    int on = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread e([&] { echo(b); });
    std::vector<double> us;
    char buf[64] = {};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        (void)!write(a, buf, 64);
        drain(a, 64);
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    shutdown(b, SHUT_RDWR);
    e.join();
    close(a);
    close(b);
    close(l);
    report(state, us);
}
BENCHMARK(BM_EngineRoundTrip64)->UseRealTime();
BENCHMARK(BM_PlainRoundTrip64)->UseRealTime();

// A listener whose thread accepts and at once closes every connection; it
// stops and joins when it goes, also when a row ends early.
struct closing_acceptor {
    closing_acceptor() : fd(listener(port)), thread([this] {
        while (!stop) {
            const int c = accept(fd, nullptr, nullptr);
            if (c >= 0)
                close(c);
        }
    })
    {
    }
    ~closing_acceptor()
    {
        // The order matters: the thread looks at stop only between accepts, so the flag is set
        // first and a throwaway connection then wakes the blocked accept. Connecting first could
        // let the thread re-enter accept and the join hang. The listening socket is closed only
        // once nobody uses it.
        stop = true;
        close(blocking_connect(port));
        thread.join();
        close(fd);
    }
    // Members are built in this order, and it is relied on: port gets its 0 before listener(port)
    // fills it in, and the thread comes last, when fd and stop are ready for it.
    int port = 0;
    const int fd;
    std::atomic<bool> stop{false};
    std::thread thread;
};

void BM_EngineConnects(benchmark::State &state)
{
    start_library();
    closing_acceptor acceptor;
    const int port = acceptor.port;
    for (auto _ : state) {
        mirn::refc_obj<result> r(new result);
        mirn::tcp_connect(r, "127.0.0.1", port);
        r->done.wait();
        if (r->transport)
            r->transport->disconnect();
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_PlainConnects(benchmark::State &state)
{
    closing_acceptor acceptor;
    const int port = acceptor.port;
    for (auto _ : state)
        close(blocking_connect(port));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineConnects)->UseRealTime();
BENCHMARK(BM_PlainConnects)->UseRealTime();

// The same connects where the accepting side closes first and the client
// closes once it has seen the end, in both rows alike. In the rows above the
// plain client closes at once and keeps its port in TIME_WAIT, while the
// engine's close comes later and usually after the acceptor's; thousands of
// client-side TIME_WAIT ports make every later connect search for a free
// port, so the plain row measures that search more than a connect.
void connects_peer_closes_first(benchmark::State &state, bool engine)
{
    if (engine)
        start_library();
    closing_acceptor acceptor;
    const int port = acceptor.port;
    for (auto _ : state) {
        if (engine) {
            mirn::refc_obj<result> r(new result);
            mirn::tcp_connect(r, "127.0.0.1", port);
            r->done.wait();
            if (!r->transport)
                return state.SkipWithError("connect failed");
            r->sink->ended.wait(); // "remote closed"
        } else {
            const int fd = blocking_connect(port);
            char byte;
            // The acceptor sends nothing, so the read normally returns 0 when its close arrives;
            // closing only after that leaves TIME_WAIT on the accepting side.
            while (read(fd, &byte, 1) > 0) {
            }
            close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_EngineConnectsPeerClosesFirst(benchmark::State &state)
{
    connects_peer_closes_first(state, true);
}
void BM_PlainConnectsPeerClosesFirst(benchmark::State &state)
{
    connects_peer_closes_first(state, false);
}
BENCHMARK(BM_EngineConnectsPeerClosesFirst)->UseRealTime();
BENCHMARK(BM_PlainConnectsPeerClosesFirst)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
