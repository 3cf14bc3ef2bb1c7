// Port forwarding's costs through the plug-in's two sides in one process,
// each next to a direct loopback TCP connection in the same run: throughput
// of 1 MiB through an echo target, the round trip of one byte, and
// connections opened through a listener. The sides are joined back to back,
// and again over the reliable channel across the in-process relay (the
// service multiplexer's "QELL2" sessions paired by the relay), beside the
// bare reliable channel on that same relay carrying the same bytes: 1 MiB in
// 64 KiB packets echoed by the far side, and one byte there and back.
//
// The channel here is plain: the peers' TLS layer (the same for both) is
// left out, so the figures compare what the plug-in adds to the channel.
#include "../tests/back_to_back.h"

#include <qel_light/plugins/builtin_plugins.h>
#include <qel_light/plugins/port_forward/pf_common.h>

#include <loopback_relay.h>
#include <test_helpers.h>

#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_packet.h>
#include <mirn-rpt/relay/rpt_safe_channel.h>
#include <mirn-rpt/relay/rpt_srmux.h>

#include <benchmark/benchmark.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/socket.h>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using element = qeljson::element;

// Both sides run as the session host runs them, with the process-wide TCP
// no-delay default on from the start.
const bool g_host_no_delay = (mirn::socket::g_nodelay = true);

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
    const int fd = mirn_test::dial_loopback(port);
    if (fd < 0)
        return -1;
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

class quiet_rpc : public mirn::rpcWrapperSink {
public:
    void func(const mirn::netbuf &, mirn::object<reply>) override {}
    void rpc_broken() override {}
    void rpc_keepalive() override {}
};

// Each transport of one side: a relay connection through the automatic
// transport and the service multiplexer, its "QELL2" session and a packet
// channel on it.
class relay_factory : public mirn::rptChannelFactory {
public:
    relay_factory(int port, std::string tag) : m_port(port), m_tag(std::move(tag)) {}
    mirn::object<mirn::rptChannelLink> get_channel(mirn::object<mirn::rptChannelSink> sink) override
    {
        mirn::AutoTransport at({{"connect", "127.0.0.1:" + std::to_string(m_port)}, {"force", "direct"}}, m_last, {},
                               m_tag);
        mirn::object<mirn::rptSRMux> srmux(new mirn::rptSRMux(m_tag));
        if (!srmux->start_and_wait(5, mirn::conn_pool_next_queued(), at, mirn::object<mirn::rpcWrapperSink>(new quiet_rpc),
                                   false, "pfbench.test", "pfbench.test", "", ""))
            throw mirn::repeat_connect();
        mirn::object<mirn::rptChannel> channel(new mirn::rptChannel(sink));
        channel->start(srmux->get_session_transport(mirn::object<rptTransportSink>(channel)));
        m_mux.push_back(srmux);
        return channel;
    }
    void disconnect()
    {
        for (auto &m : m_mux)
            m->disconnect();
        m_mux.clear();
    }

private:
    int m_port;
    std::string m_tag, m_last;
    std::vector<mirn::object<mirn::rptSRMux>> m_mux;
};

// One side's reliable channel; its packets of channel 3 go to `on_packet`
// (called with the library's lock held).
class channel_sink : public mirn::rptSafeChannelSink {
public:
    explicit channel_sink(std::string tag) : m_tag(std::move(tag)) {}
    const std::string &obj_tag() override { return m_tag; }
    void received(const mirn::netbuf &) override {}
    void received_channel(int channel, const mirn::netbuf &data) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (channel == 3 && m_on_packet)
            m_on_packet(data);
    }
    void channel_status(std::string) override {}
    void queue_empty() override {}
    void channel_reinit() override {}
    void on_packet(std::function<void(const mirn::netbuf &)> f)
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_on_packet = std::move(f);
    }

private:
    std::string m_tag;
    std::mutex m_lock;
    std::function<void(const mirn::netbuf &)> m_on_packet;
};

// The two sides' reliable channels across one in-process relay.
struct relay_link {
    const bool layer = (builtin_test::start_layer(), true); // the library first
    std::unique_ptr<mirn_test::loopback_relay> relay = std::make_unique<mirn_test::loopback_relay>();
    channel_sink *client_sink = new channel_sink("pfbench-client");
    channel_sink *desk_sink = new channel_sink("pfbench-desk");
    mirn::object<mirn::rptSafeChannelSink> client_hold{client_sink}, desk_hold{desk_sink};
    mirn::object<relay_factory> client_factory{new relay_factory(relay->port(), "pfbench-client")};
    mirn::object<relay_factory> desk_factory{new relay_factory(relay->port(), "pfbench-desk")};
    mirn::object<mirn::rptSafeChannel> client{new mirn::rptSafeChannel(true, -2, client_hold)};
    mirn::object<mirn::rptSafeChannel> desk{new mirn::rptSafeChannel(false, -2, desk_hold)};
    bool up = false;

    relay_link()
    {
        if (std::getenv("PFBENCH_LOG")) {
            mirn::errlog::set_vlevel(9);
            mirn::errlog::set_log_filter([](const char *line, size_t n) {
                std::fwrite(line, 1, n, stderr);
                std::fputc('\n', stderr);
                return 1;
            });
        }
        // A first session: the desk reveals a fresh secret, the client takes it.
        client->secret_set({});
        desk->secret_set({});
        client->start(mirn::object<mirn::rptChannelFactory>(client_factory), -1, mirn::netbuf::from_string("client"));
        desk->start(mirn::object<mirn::rptChannelFactory>(desk_factory), -1, mirn::netbuf::from_string("desk"));
        up = builtin_test::eventually([&] { return client->connected() && desk->connected(); },
                                      std::chrono::seconds(20));
    }
    ~relay_link()
    {
        client_sink->on_packet(nullptr);
        desk_sink->on_packet(nullptr);
        client->stop(5, false);
        desk->stop(5, false);
        client_factory->disconnect();
        desk_factory->disconnect();
    }
};

// A tunnel from a listener of the client's side to the echo target; with a
// relay link, the plug-ins' packets cross it after the sockets are linked.
struct tunnel {
    std::unique_ptr<builtin_test::back_to_back> b2b;
    int port = 0;
    relay_link *link = nullptr;
    std::unique_ptr<mirn::queued_executor> to_client, to_desk;
    ~tunnel()
    {
        if (link) {
            link->client_sink->on_packet(nullptr);
            link->desk_sink->on_packet(nullptr);
        }
        b2b->close();
        // The sockets' release tasks call back into the sessions: they go first.
        builtin_test::eventually(
            [] {
                return plugin_port_forward::g_common_count.load() == 0 &&
                       plugin_port_forward::g_connector_count.load() == 0;
            },
            std::chrono::seconds(30));
    }
    explicit tunnel(relay_link *over = nullptr) : link(over)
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
        if (link) {
            // Received packets reach the plug-ins in order, outside the
            // library's lock, as the host's channel thread hands them on.
            to_client = std::make_unique<mirn::queued_executor>(mirn::scheduler_pool());
            to_desk = std::make_unique<mirn::queued_executor>(mirn::scheduler_pool());
            auto deliver = [](mirn::queued_executor *q, mirn_abi::refc_obj<plugin_abi::socket_sink> sink) {
                return [q, sink](const mirn::netbuf &data) {
                    q->post([sink, bytes = data.to_string()] {
                        mirn::netbuf b = mirn::netbuf::from_string(bytes);
                        sink->received(b.get_ptr());
                    });
                };
            };
            link->client_sink->on_packet(deliver(to_client.get(), b2b->sink(true)));
            link->desk_sink->on_packet(deliver(to_desk.get(), b2b->sink(false)));
            mirn::rptSafeChannel *client = link->client.raw(), *desk = link->desk.raw();
            b2b->client_out.set_delivery([client](const std::string &bytes) { client->send(3, mirn::netbuf::from_string(bytes)); });
            b2b->desk_out.set_delivery([desk](const std::string &bytes) { desk->send(3, mirn::netbuf::from_string(bytes)); });
        }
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

relay_link &shared_link()
{
    static relay_link *l = new relay_link; // one relay for the run, as one session has
    return *l;
}

// The bare reliable channel: the client sends, the desk echoes each packet.
struct bare_echo {
    relay_link &l;
    std::mutex m;
    std::condition_variable cv;
    size_t got = 0;
    explicit bare_echo(relay_link &link) : l(link)
    {
        mirn::rptSafeChannel *desk = l.desk.raw();
        l.desk_sink->on_packet([desk](const mirn::netbuf &data) { desk->send(3, data); });
        l.client_sink->on_packet([this](const mirn::netbuf &data) {
            std::lock_guard<std::mutex> g(m);
            got += data.size();
            cv.notify_all();
        });
    }
    ~bare_echo()
    {
        l.client_sink->on_packet(nullptr);
        l.desk_sink->on_packet(nullptr);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return got;
    }
    bool wait(size_t n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return got >= n; });
    }
};

void BM_DirectMiB(benchmark::State &state) { pump(state, echo_port()); }
void BM_RelayChannelMiB(benchmark::State &state)
{
    relay_link &l = shared_link();
    if (!l.up)
        return state.SkipWithError("the reliable channel did not come up");
    bare_echo e(l);
    const std::string chunk(64 << 10, 'q');
    for (auto _ : state) {
        const size_t target = e.count() + (1 << 20);
        for (int i = 0; i < 16; ++i)
            l.client->send(3, mirn::netbuf::from_string(chunk));
        if (!e.wait(target))
            return state.SkipWithError("echo lost");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) << 20);
}
void BM_RelayTunnelMiB(benchmark::State &state)
{
    relay_link &l = shared_link();
    if (!l.up)
        return state.SkipWithError("the reliable channel did not come up");
    tunnel t(&l);
    pump(state, t.port);
}
void BM_RelayChannelRoundTrip(benchmark::State &state)
{
    relay_link &l = shared_link();
    if (!l.up)
        return state.SkipWithError("the reliable channel did not come up");
    bare_echo e(l);
    for (auto _ : state) {
        const size_t target = e.count() + 1;
        l.client->send(3, mirn::netbuf::from_string("x"));
        if (!e.wait(target))
            return state.SkipWithError("echo lost");
    }
}
void BM_RelayTunnelRoundTrip(benchmark::State &state)
{
    relay_link &l = shared_link();
    if (!l.up)
        return state.SkipWithError("the reliable channel did not come up");
    tunnel t(&l);
    round_trip(state, t.port);
}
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
BENCHMARK(BM_RelayChannelMiB)->UseRealTime();
BENCHMARK(BM_RelayTunnelMiB)->UseRealTime();
BENCHMARK(BM_RelayChannelRoundTrip)->UseRealTime();
BENCHMARK(BM_RelayTunnelRoundTrip)->UseRealTime();
BENCHMARK(BM_DirectConnections)->UseRealTime()->Iterations(300);
BENCHMARK(BM_TunnelConnections)->UseRealTime()->Iterations(300);

} // namespace

BENCHMARK_MAIN();
