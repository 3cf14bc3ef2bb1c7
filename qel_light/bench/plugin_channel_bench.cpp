// Plug-in traffic in a connected session, over the stand-in relay and an
// in-process desk (the tests' harness):
// - BM_SocketTrans: a linked plug-in's socket_trans to the desk, next to
//   BM_BareChannel, the same packets through the session's reliable channel
//   itself (the peer-channel path without the plug-in layer);
// - BM_Routing: the desk's packets on a linked channel through the routing
//   to the plug-in's sink;
// - BM_Link20: linking 20 fixture plug-ins (request, accept, channels,
//   init_ok), next to BM_RoundTrips20: 20 command-stream round trips (a
//   remote call the host answers at once).
// Packet sizes 1 KiB and 64 KiB.
#include "../tests/session_connected.h"

#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/session/plugin_negotiation_msg.h>
#include <qel_light/session/plugins.h>

#include <mirn-rpt/core/packet.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using namespace qel_light;
using namespace qel_light::negotiation;

// Counts bytes and wakes a waiter at a target.
struct counter {
    void add(uint64_t n)
    {
        std::lock_guard<std::mutex> l(m);
        bytes += n;
        ++packets;
        cv.notify_all();
    }
    bool wait_packets(uint64_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return packets >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    uint64_t bytes = 0, packets = 0;
};

counter g_host_received;
std::atomic<int> g_opened{0};
std::mutex g_transport_mutex;
mirn_abi::refc_obj<plugin_abi::socket_trans> g_transport;

class bench_sink final : public plugin_abi::socket_sink {
public:
    explicit bench_sink(plugin_abi::socket_trans *t, bool keep) : m_t(t)
    {
        if (keep) {
            std::lock_guard<std::mutex> l(g_transport_mutex);
            g_transport = m_t;
        }
    }
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    int32_t version() override { return 1; }
    void closed() override {}
    void opened() override
    {
        std::lock_guard<std::mutex> l(g_host_received.m);
        ++g_opened;
        g_host_received.cv.notify_all();
    }
    void nop() override {}
    void received(void *h) override { g_host_received.add(mirn::netbuf(xapi_in<mirn::netbuf>{h}).size()); }
    void command(void *) override {}

private:
    mirn_abi::refc_obj<plugin_abi::socket_trans> m_t;
    std::atomic<int32_t> m_refs{0};
};

class bench_plugin final : public plugin_abi::session_plugin_ifc_v2 {
public:
    explicit bench_plugin(bool keep) : m_keep(keep) {}
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    void close() override {}
    int32_t start() override { return 1; }
    int32_t set_remote_version(int32_t) override { return 1; }
    plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *t) override { return new bench_sink(t, m_keep); }
    void started() override {}

private:
    bool m_keep;
    std::atomic<int32_t> m_refs{0};
};

template <int N>
plugin_abi::session_plugin_ifc *make(plugin_abi::session_program_ifc *)
{
    return new bench_plugin(N == 0);
}

template <int... N>
void register_all(std::integer_sequence<int, N...>)
{
    (plugin_abi::g_init_ifc->register_plugin(("bp" + std::to_string(N)).c_str(), &make<N>, nullptr), ...);
}

std::set<plugin_accept_struct> all_accepts()
{
    std::set<plugin_accept_struct> out;
    for (int i = 0; i < 20; ++i)
        out.insert({"bp" + std::to_string(i), 1, true});
    return out;
}

// The desk side's bytes per channel.
class counting_desk : public qel_light_test::desk_sink {
public:
    void received_channel(int channel, const mirn::netbuf &data) override
    {
        if (channel >= 0)
            on_channel.add(data.size());
        else
            desk_sink::received_channel(channel, data);
    }
    counter on_channel;
};

struct harness : qel_light_test::ConnectedSession {
    void TestBody() override {}
    harness()
    {
        delete desk;
        cdesk = new counting_desk;
        desk = cdesk;
        SetUp();
        qel_light_test::session_layer();
        if (!plugin::started())
            plugin_def::startup(qel_light_test::test_library(), false);
        static bool registered = false;
        if (!registered) {
            register_all(std::make_integer_sequence<int, 20>());
            registered = true;
        }
        config->set("this", "bench");
        make_plugins = [this](qel_light_test::recording_session *rs) {
            manager = std::make_shared<qel_light::plugins>(rs);
            return manager;
        };
        connect();
        g_opened = 0;
    }
    ~harness() override
    {
        {
            std::lock_guard<std::mutex> l(g_transport_mutex);
            g_transport.reset();
        }
        TearDown();
    }
    // The host asked for every plug-in; the desk accepts and acks.
    bool link()
    {
        const std::string head = std::string(prefix) + "channels ";
        desk->log.erase_prefix(head);
        desk_channel->send(-1, mirn::netbuf::from_string(message("accept", encode_accept(all_accepts()))));
        if (!desk->log.wait_prefix(head, 60000))
            return false;
        std::string raw;
        for (const std::string &e : desk->log.taken())
            if (e.rfind(head, 0) == 0)
                raw = e.substr(head.size());
        channels = decode_channels(raw);
        desk_channel->send(-1, mirn::netbuf::from_string(message("init_ok", raw)));
        return true;
    }
    counting_desk *cdesk;
    std::shared_ptr<qel_light::plugins> manager;
    channel_map channels;
};

void BM_SocketTrans(benchmark::State &state)
{
    harness h;
    if (!h.link()) {
        state.SkipWithError("no link");
        return;
    }
    mirn_abi::refc_obj<plugin_abi::socket_trans> t;
    {
        std::lock_guard<std::mutex> l(g_transport_mutex);
        t = g_transport;
    }
    const mirn::netbuf packet = mirn::netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    uint64_t sent = 0;
    for (auto _ : state) {
        t->send(xapi_in<mirn::netbuf>{packet.get_ptr()});
        ++sent;
    }
    h.cdesk->on_channel.wait_packets(sent);
    state.SetBytesProcessed(int64_t(sent) * state.range(0));
}

void BM_BareChannel(benchmark::State &state)
{
    harness h;
    auto ch = h.s->channel();
    const mirn::netbuf packet = mirn::netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    uint64_t sent = 0;
    for (auto _ : state) {
        ch->send(91, packet);
        ++sent;
    }
    h.cdesk->on_channel.wait_packets(sent);
    state.SetBytesProcessed(int64_t(sent) * state.range(0));
}

void BM_Routing(benchmark::State &state)
{
    harness h;
    if (!h.link()) {
        state.SkipWithError("no link");
        return;
    }
    const int32_t c = h.channels.at("bp0");
    const mirn::netbuf packet = mirn::netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    const uint64_t before = g_host_received.packets;
    uint64_t sent = 0;
    for (auto _ : state) {
        h.desk_channel->send(c, packet);
        ++sent;
    }
    g_host_received.wait_packets(before + sent);
    state.SetBytesProcessed(int64_t(sent) * state.range(0));
}

void BM_Link20(benchmark::State &state)
{
    harness h;
    for (auto _ : state) {
        g_opened = 0;
        if (!h.link()) {
            state.SkipWithError("no link");
            return;
        }
        {
            std::unique_lock<std::mutex> l(g_host_received.m);
            if (!g_host_received.cv.wait_for(l, std::chrono::seconds(60), [] { return g_opened >= 20; })) {
                state.SkipWithError("not opened");
                return;
            }
        }
        // Unlink them again for the next round.
        state.PauseTiming();
        std::map<std::string, int32_t> down;
        for (int i = 0; i < 20; ++i)
            down["bp" + std::to_string(i)] = 0;
        h.desk_channel->send(-1, mirn::netbuf::from_string(message("down", encode_channels(down))));
        auto p = h.manager->current();
        for (;;) {
            mirn::rec_lock lk(p->lock());
            if (p->bound_sinks.empty())
                break;
        }
        {
            mirn::rec_lock lk(p->lock());
            for (auto &[name, entry] : p->pin_table)
                entry.pending = true;
        }
        plugin_negotiation::update_pin_table(*p.get());
        state.ResumeTiming();
    }
}

void BM_RoundTrips20(benchmark::State &state)
{
    harness h;
    int64_t id = 0;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            mirn::netbuf q;
            qeljson::element().push(q);
            mirn_packet<std::string>::push(q, std::string("nothing"));
            mirn_packet<unsigned long long>::push(q, (unsigned long long)++id);
            mirn_packet<std::string>::push(q, std::string("q"));
            h.desk_channel->send(-1, mirn::netbuf::from_string("remote_call" + q.to_string()));
            std::string r;
            mirn_packet<unsigned long long>::push(r, (unsigned long long)id);
            mirn_packet<std::string>::push(r, std::string("r"));
            if (!h.desk->log.wait("remote_call" + r, 60000)) {
                state.SkipWithError("no reply");
                return;
            }
        }
    }
}

BENCHMARK(BM_SocketTrans)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_BareChannel)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Routing)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Link20)->UseRealTime()->Iterations(20);
BENCHMARK(BM_RoundTrips20)->UseRealTime()->Iterations(20);

} // namespace

BENCHMARK_MAIN();
