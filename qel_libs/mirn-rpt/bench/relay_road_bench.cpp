// The relay road in process: RPC round trips through the service
// multiplexer and the loopback relay (automatic transport, internal mode
// with its inner TLS, packets, RPC) beside the same length-line requests
// echoed over a raw TCP socket, directly and through a raw TCP forwarder with
// one hop (what a relay costs at the least); and downloads over the "PLUGINS"
// service beside a raw socket copy of the same file, directly and through
// the same forwarder.
#include <mirn-rpt/bench/private_root.h>
#include "loopback_relay.h"

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/socket.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_srmux.h>
#include <mirn-rpt/relay/sr_downloader.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

using mirn::netbuf;
using mirn::object;

mirn_bench::private_root &env()
{
    static mirn_bench::private_root s("relay-road-bench");
    return s;
}

class null_rpc_sink : public mirn::rpcWrapperSink {
public:
    void func(const netbuf &, object<reply>) override {}
    void rpc_broken() override {}
    void rpc_keepalive() override {}
};

// One started service multiplexer over the loopback relay.
struct road {
    // `delivery`: where the RPC service delivers (empty: a connection
    // executor, as the relay client does; the session host names the
    // scheduler pool).
    explicit road(mirn::executor delivery = {})
    {
        env();
        relay = std::make_unique<mirn_test::loopback_relay>();
        at = std::make_unique<mirn::AutoTransport>(
            mirn::string_map{{"connect", "127.0.0.1:" + std::to_string(relay->port())}, {"force", "direct"}}, last,
            mirn::qexecutor{}, "bench");
        srmux = object<mirn::rptSRMux>(new mirn::rptSRMux("bench"));
        ok = srmux->start_and_wait(5, delivery ? delivery : mirn::conn_pool_next_queued(), *at,
                                   object<mirn::rpcWrapperSink>(new null_rpc_sink), false, "bench.test",
                                   "bench.test", "", "");
    }
    ~road()
    {
        srmux->disconnect();
        srmux = {};
    }
    std::string last;
    std::unique_ptr<mirn_test::loopback_relay> relay;
    std::unique_ptr<mirn::AutoTransport> at;
    object<mirn::rptSRMux> srmux;
    bool ok = false;
};

void rpc_round_trips(benchmark::State &state, mirn::executor delivery)
{
    road r(delivery);
    if (!r.ok)
        return state.SkipWithError("no relay connection");
    object<mirn::rpcWrapper> rpc = r.srmux->rpc;
    const netbuf request = netbuf::from_string(std::string(size_t(state.range(0)), 'q'));
    for (auto _ : state) {
        long timeout = 10;
        const netbuf reply = rpc->call(request, &timeout);
        if (reply.size() != request.size())
            return state.SkipWithError("wrong reply");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_RpcRoundTripLoopbackRelay(benchmark::State &state)
{
    rpc_round_trips(state, {});
}
BENCHMARK(BM_RpcRoundTripLoopbackRelay)->Arg(16)->Arg(1024)->UseRealTime();

// The same with the RPC service delivered on the scheduler pool, as the
// session host starts it.
void BM_RpcRoundTripLoopbackRelaySchedulerPool(benchmark::State &state)
{
    rpc_round_trips(state, mirn::scheduler_pool());
}
BENCHMARK(BM_RpcRoundTripLoopbackRelaySchedulerPool)->Arg(16)->Arg(1024)->UseRealTime();

// Reads exactly n bytes; false at the end of the stream.
bool read_exact(int fd, char *p, size_t n)
{
    while (n) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

// One length-line packet: "<len>\n" then the bytes.
bool read_packet(int fd, std::string &out)
{
    std::string line;
    char c;
    while (read_exact(fd, &c, 1) && c != '\n')
        line += c;
    if (line.empty())
        return false;
    out.resize(size_t(std::atoll(line.c_str())));
    return read_exact(fd, out.data(), out.size());
}

void write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

int loopback_listener(sockaddr_in &a)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    return listener;
}

// A raw TCP forwarder with one hop: accepts one connection, connects to
// the target and copies both ways (one thread per direction, no-delay on
// both sockets), as a relay does at the least.
struct raw_forwarder {
    sockaddr_in address{};
    int listener = -1;
    std::thread main;
    explicit raw_forwarder(const sockaddr_in &target)
    {
        listener = loopback_listener(address);
        main = std::thread([this, target] {
            const int in = ::accept(listener, nullptr, nullptr);
            const int out = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(out, reinterpret_cast<const sockaddr *>(&target), sizeof target);
            const int one = 1;
            ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto copy = [](int from, int to) {
                char buf[65536];
                ssize_t n;
                while ((n = ::recv(from, buf, sizeof buf, 0)) > 0) {
                    ssize_t done = 0;
                    while (done < n) {
                        const ssize_t w = ::send(to, buf + done, size_t(n - done), MSG_NOSIGNAL);
                        if (w <= 0)
                            return;
                        done += w;
                    }
                }
                ::shutdown(to, SHUT_WR);
            };
            std::thread back([&] { copy(out, in); });
            copy(in, out);
            back.join();
            ::close(in);
            ::close(out);
        });
    }
    ~raw_forwarder()
    {
        main.join();
        ::close(listener);
    }
};

void rpc_lines(benchmark::State &state, bool forwarded)
{
    sockaddr_in a{};
    const int listener = loopback_listener(a);
    std::thread echo([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string packet;
        while (read_packet(fd, packet)) {
            const size_t nl = packet.find('\n');
            const std::string reply = "result " + packet.substr(0, nl) + packet.substr(nl);
            write_all(fd, std::to_string(reply.size()) + "\n" + reply);
        }
        ::close(fd);
    });
    std::unique_ptr<raw_forwarder> hop;
    if (forwarded)
        hop = std::make_unique<raw_forwarder>(a);
    const sockaddr_in &to = hop ? hop->address : a;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string payload(size_t(state.range(0)), 'q');
    uint64_t id = 0;
    std::string reply;
    for (auto _ : state) {
        const std::string request = std::to_string(++id) + "\n" + payload;
        write_all(fd, std::to_string(request.size()) + "\n" + request);
        if (!read_packet(fd, reply) || reply.size() < payload.size()) {
            state.SkipWithError("wrong reply");
            break;
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    hop.reset();
    echo.join();
    ::close(listener);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
void BM_RpcLinesRawTcpEcho(benchmark::State &state)
{
    rpc_lines(state, false);
}
void BM_RpcLinesRawTcpForwarder(benchmark::State &state)
{
    rpc_lines(state, true);
}
BENCHMARK(BM_RpcLinesRawTcpEcho)->Arg(16)->Arg(1024)->UseRealTime();
BENCHMARK(BM_RpcLinesRawTcpForwarder)->Arg(16)->Arg(1024)->UseRealTime();

constexpr size_t file_size = 8 << 20;

class counting_download_sink : public mirn::SRDownloaderSink {
public:
    void download_packet(std::string, const netbuf &data) override { bytes += data.size(); }
    void download_error(std::string, std::string) override { finish(false); }
    void download_cancelled(std::string) override { finish(false); }
    void download_complete(std::string) override { finish(true); }
    void finish(bool ok)
    {
        std::lock_guard<std::mutex> l(m);
        done = true;
        good = ok;
        cv.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(30), [&] { return done; });
        const bool ok = done && good;
        done = false;
        return ok;
    }
    std::atomic<long long> bytes{0};
    std::mutex m;
    std::condition_variable cv;
    bool done = false, good = false;
};

void download(benchmark::State &state)
{
    road r;
    if (!r.ok)
        return state.SkipWithError("no relay connection");
    r.relay->piece = size_t(state.range(0));
    r.relay->add_file("plugin.bin", std::string(file_size, 'd'));
    auto *sink = new counting_download_sink;
    object<mirn::SRDownloaderSink> keep(sink);
    object<mirn::SRDownloader> downloader = r.srmux->create_downloader(keep);
    for (auto _ : state) {
        downloader->download("plugin.bin", file_size, 0);
        if (!sink->wait())
            return state.SkipWithError("download failed");
    }
    if (sink->bytes != (long long)state.iterations() * (long long)file_size)
        state.SkipWithError("bytes lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}
void BM_DownloadLoopbackRelay(benchmark::State &state)
{
    download(state);
}
// The same road in a process that switched the socket layer's no-delay
// default on before connecting, as the session host (the program that
// downloads plug-ins) does at start-up. Without it each "download" that
// follows its "cancel" waits for the relay's delayed acknowledgement of
// the "cancel" (Nagle's rule), about 40 ms per download on Linux.
void BM_DownloadLoopbackRelayNoDelayDefault(benchmark::State &state)
{
    const bool was = mirn::socket::g_nodelay;
    mirn::socket::g_nodelay = true;
    download(state);
    mirn::socket::g_nodelay = was;
}
BENCHMARK(BM_DownloadLoopbackRelay)->Arg(4096)->Arg(16384)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadLoopbackRelayNoDelayDefault)
    ->Arg(4096)
    ->Arg(16384)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void raw_copy(benchmark::State &state, bool forwarded)
{
    const size_t piece = size_t(state.range(0));
    const std::string file(file_size, 'd');
    for (auto _ : state) {
        // TCP over loopback, as the relay road uses, in the same pieces.
        sockaddr_in a{};
        const int listener = loopback_listener(a);
        std::thread sender([&] {
            const int fd = ::accept(listener, nullptr, nullptr);
            for (size_t at = 0; at < file.size(); at += piece) {
                const size_t n = std::min(piece, file.size() - at);
                size_t done = 0;
                while (done < n) {
                    const ssize_t w = ::send(fd, file.data() + at + done, n - done, MSG_NOSIGNAL);
                    if (w <= 0)
                        break;
                    done += size_t(w);
                }
            }
            ::close(fd);
        });
        std::unique_ptr<raw_forwarder> hop;
        if (forwarded)
            hop = std::make_unique<raw_forwarder>(a);
        const sockaddr_in &to = hop ? hop->address : a;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        std::string got;
        got.reserve(file_size);
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, size_t(n));
        ::close(fd);
        hop.reset();
        sender.join();
        ::close(listener);
        if (got.size() != file_size)
            return state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}
void BM_DownloadRawSocketCopy(benchmark::State &state)
{
    raw_copy(state, false);
}
void BM_DownloadRawSocketCopyForwarder(benchmark::State &state)
{
    raw_copy(state, true);
}
BENCHMARK(BM_DownloadRawSocketCopy)->Arg(4096)->Arg(16384)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadRawSocketCopyForwarder)
    ->Arg(4096)
    ->Arg(16384)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
