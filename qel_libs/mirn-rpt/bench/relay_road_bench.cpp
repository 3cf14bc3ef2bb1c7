// The relay road in process: RPC round trips through the service
// multiplexer and the loopback relay (automatic transport, internal mode
// with its inner TLS, packets, RPC) beside the same length-line requests
// echoed over a raw TCP socket.
#include "loopback_relay.h"

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_srmux.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

using mirn::netbuf;
using mirn::object;

struct setup {
    setup()
    {
        char dir_template[] = "/tmp/relay-road-bench-XXXXXX";
        dir = mkdtemp(dir_template) ? dir_template : "";
        setenv("HOME", dir.c_str(), 1);
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        static mirn::init *library = new mirn::init(nullptr);
        (void)library;
    }
    ~setup() { std::filesystem::remove_all(dir); }
    std::string dir;
};
setup &env()
{
    static setup s;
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
    road()
    {
        env();
        relay = std::make_unique<mirn_test::loopback_relay>();
        at = std::make_unique<mirn::AutoTransport>(
            mirn::string_map{{"connect", "127.0.0.1:" + std::to_string(relay->port())}, {"force", "direct"}}, last,
            mirn::qexecutor{}, "bench");
        srmux = object<mirn::rptSRMux>(new mirn::rptSRMux("bench"));
        ok = srmux->start_and_wait(5, mirn::conn_pool_next_queued(), *at,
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

void BM_RpcRoundTripLoopbackRelay(benchmark::State &state)
{
    road r;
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
BENCHMARK(BM_RpcRoundTripLoopbackRelay)->Arg(16)->Arg(1024)->UseRealTime();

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

void BM_RpcLinesRawTcpEcho(benchmark::State &state)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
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
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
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
    echo.join();
    ::close(listener);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RpcLinesRawTcpEcho)->Arg(16)->Arg(1024)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
