// The automatic transport's own costs: building the method list next to
// copying its option map, and reaching a listener behind 8 refused methods
// next to 8 raw non-blocking connects to the same ports.
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

mirn::init &library()
{
    static mirn::init *start = new mirn::init(nullptr);
    return *start;
}

const mirn::string_map three{{"connect", "relay.example"}, {"httpt_port", "7615,443,80"},
                             {"additional", "b.example c.example"}, {"noreadopt", "1"}, {"product", ""}};

void BM_InitThreeDestinations(benchmark::State &state)
{
    library();
    mirn::errlog::set_log_filter([](const char *, size_t) { return 1; });
    std::string last;
    for (auto _ : state) {
        mirn::AutoTransport at(three, last, mirn::qexecutor(mirn::conn_pool_next_queued()), "b");
        at.init();
        benchmark::DoNotOptimize(at.methods().data());
    }
    mirn::errlog::set_log_filter(nullptr);
}

void BM_CopyOptionMap(benchmark::State &state)
{
    for (auto _ : state) {
        mirn::string_map copy = three;
        benchmark::DoNotOptimize(copy);
    }
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int bound_port(int fd)
{
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Eight closed ports and one listener.
struct ports {
    std::vector<int> refused;
    int listener = -1, live = 0;
    ports()
    {
        for (int i = 0; i < 8; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            refused.push_back(bound_port(fd));
            close(fd);
        }
        listener = socket(AF_INET, SOCK_STREAM, 0);
        live = bound_port(listener);
        listen(listener, 1024);
    }
    ~ports() { close(listener); }
    void drain()
    {
        const int fl = fcntl(listener, F_GETFL);
        fcntl(listener, F_SETFL, fl | O_NONBLOCK);
        for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0;)
            close(fd);
        fcntl(listener, F_SETFL, fl);
    }
};

void BM_WorkingTransportBehindEightRefused(benchmark::State &state)
{
    library();
    mirn::errlog::set_log_filter([](const char *, size_t) { return 1; });
    ports p;
    std::string connect = "127.0.0.1:";
    for (int port : p.refused)
        connect += std::to_string(port) + ",";
    connect += std::to_string(p.live);
    for (auto _ : state) {
        std::string last;
        mirn::AutoTransport at({{"connect", connect}, {"force", "direct"}, {"noreadopt", "1"}}, last,
                               mirn::qexecutor(mirn::conn_pool_next_queued()), "b");
        mirn::object<rptTransport> t = at.get_next({}, false, 5, nullptr, nullptr, nullptr);
        if (!t.raw())
            state.SkipWithError("no transport");
        t->disconnect();
        state.PauseTiming();
        p.drain();
        state.ResumeTiming();
    }
    mirn::errlog::set_log_filter(nullptr);
}

void BM_EightRawRefusedConnects(benchmark::State &state)
{
    ports p;
    for (auto _ : state) {
        for (int port : p.refused) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a = loopback(port);
            connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, 5000);
            close(fd);
        }
    }
}

} // namespace

BENCHMARK(BM_InitThreeDestinations);
BENCHMARK(BM_CopyOptionMap);
BENCHMARK(BM_WorkingTransportBehindEightRefused)->UseRealTime();
BENCHMARK(BM_EightRawRefusedConnects)->UseRealTime();
BENCHMARK_MAIN();
