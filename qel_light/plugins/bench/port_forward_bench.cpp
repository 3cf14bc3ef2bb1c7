// Port forwarding's costs through the plug-in's two sides back to back in
// one process, each next to a direct loopback TCP connection in the same
// run: throughput of 1 MiB through an echo target, the round trip of one
// byte, and connections opened through a listener.
#include "../tests/back_to_back.h"

#include <qel_light/plugins/builtin_plugins.h>
#include <qel_light/plugins/port_forward/pf_common.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using element = qeljson::element;

int listen_loopback(int &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(fd, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Echoes every connection on its own thread, for the process's life.
int echo_port()
{
    static const int port = [] {
        int p = 0;
        const int fd = listen_loopback(p);
        std::thread([fd] {
            for (;;) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    return;
                const int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::thread([c] {
                    char buf[65536];
                    ssize_t n;
                    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0)
                        for (ssize_t d = 0; d < n;) {
                            const ssize_t w = ::send(c, buf + d, size_t(n - d), MSG_NOSIGNAL);
                            if (w <= 0)
                                break;
                            d += w;
                        }
                    ::close(c);
                }).detach();
            }
        }).detach();
        return p;
    }();
    return port;
}

// A tunnel from a listener of the client's side to the echo target.
struct tunnel {
    std::unique_ptr<builtin_test::back_to_back> b2b;
    int port = 0;
    tunnel()
    {
        builtin_test::start_layer();
        static bool registered = [] {
            register_port_forward_plugin();
            return true;
        }();
        (void)registered;
        static int n = 0;
        b2b = std::make_unique<builtin_test::back_to_back>(&plugin_port_forward::make_port_forward_session,
                                                           "pfbench" + std::to_string(n++), "/tmp");
        b2b->client.keep_invoked = b2b->desk.keep_invoked = false;
        b2b->negotiate();
        const std::string text = R"({"remote":{"port":)" + std::to_string(echo_port()) + R"(},"no_write":1})";
        element rule;
        element::parse_json(rule, text.data(), text.size());
        const std::string name = "port_forward";
        plugin::state node(b2b->client.get_state(xapi_in<std::string>::from(&name)));
        node.state_callback_invoke("start", rule);
        builtin_test::eventually([&] {
            element rules = node.state_get_raw("rules");
            if (const element::object_t *m = rules.object_value())
                for (const auto &e : *m)
                    if (const element *p = e.second.c_get("listen_ports"); p && p->string_value()) {
                        const std::string &s = *p->string_value();
                        port = std::stoi(s.substr(s.find("ipv4:") + 5));
                        return true;
                    }
            return false;
        });
    }
};

void pump(benchmark::State &state, int port)
{
    const int fd = connect_loopback(port);
    const std::string chunk(1 << 20, 'q');
    std::vector<char> back(65536);
    for (auto _ : state) {
        std::thread writer([&] {
            for (size_t d = 0; d < chunk.size();)
                d += size_t(std::max<ssize_t>(0, ::send(fd, chunk.data() + d, chunk.size() - d, MSG_NOSIGNAL)));
        });
        for (size_t got = 0; got < chunk.size();) {
            const ssize_t n = ::recv(fd, back.data(), back.size(), 0);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        writer.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk.size()));
    ::close(fd);
}

void round_trip(benchmark::State &state, int port)
{
    const int fd = connect_loopback(port);
    char c = 'x';
    for (auto _ : state) {
        ::send(fd, &c, 1, MSG_NOSIGNAL);
        ::recv(fd, &c, 1, 0);
    }
    ::close(fd);
}

void open_close(benchmark::State &state, int port)
{
    for (auto _ : state) {
        const int fd = connect_loopback(port);
        char c = 'x';
        ::send(fd, &c, 1, MSG_NOSIGNAL);
        ::recv(fd, &c, 1, 0); // the whole way is up
        ::close(fd);
    }
    state.counters["per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DirectMiB(benchmark::State &state) { pump(state, echo_port()); }
void BM_TunnelMiB(benchmark::State &state)
{
    tunnel t;
    pump(state, t.port);
}
void BM_DirectRoundTrip(benchmark::State &state) { round_trip(state, echo_port()); }
void BM_TunnelRoundTrip(benchmark::State &state)
{
    tunnel t;
    round_trip(state, t.port);
}
void BM_DirectConnections(benchmark::State &state) { open_close(state, echo_port()); }
void BM_TunnelConnections(benchmark::State &state)
{
    tunnel t;
    open_close(state, t.port);
}

BENCHMARK(BM_DirectMiB)->UseRealTime();
BENCHMARK(BM_TunnelMiB)->UseRealTime();
BENCHMARK(BM_DirectRoundTrip)->UseRealTime();
BENCHMARK(BM_TunnelRoundTrip)->UseRealTime();
BENCHMARK(BM_DirectConnections)->UseRealTime()->Iterations(300);
BENCHMARK(BM_TunnelConnections)->UseRealTime()->Iterations(300);

} // namespace

BENCHMARK_MAIN();
