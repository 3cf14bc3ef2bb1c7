// Packets through the reliable channel next to the same packets through a
// plain rptChannel, both over the same in-process transport (1 KiB and
// 64 KiB), and both over the relay adapter to a loopback peer that counts
// what arrives.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/netmt_2_tr.h>
#include <mirn-rpt/relay/rpt_safe_channel.h>

#include <benchmark/benchmark.h>

#include "loopback_peer.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>

namespace {

using mirn::netbuf;
using mirn::object;

// Keeps the first frame a transport is given (it carries the channel's
// challenge) for the thread that plays the desk.
struct first_frame_keeper {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<std::string *> first_frame{nullptr};
    void keep(const netbuf &data)
    {
        if (first_frame.load())
            return;
        std::lock_guard<std::mutex> l(m);
        first_frame = new std::string(data.to_string());
        cv.notify_all();
    }
};

// The in-process transport under both: takes every frame at once, counts
// it, and reports the drain straight back to the channel above.
class loop_transport : public rptTransport, public first_frame_keeper {
public:
    void send(const netbuf &data) override
    {
        bytes += uint64_t(data.size());
        keep(data);
        if (sink)
            sink->queue_empty();
    }
    void disconnect() override {}
    void set_sink(object<rptTransportSink> s) override { sink = std::move(s); }
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string &, std::string &) override {}
    object<rptTransportSink> sink;
    uint64_t bytes = 0;
};

// Over the relay adapter: every send goes on to the adapter, counted, and
// the first one is kept (it carries the channel's challenge).
class tap_transport : public rptTransport, public first_frame_keeper {
public:
    explicit tap_transport(object<rptTransport> below) : m_below(std::move(below)) {}
    void send(const netbuf &data) override
    {
        bytes += uint64_t(data.size());
        keep(data);
        m_below->send(data);
    }
    void disconnect() override { m_below->disconnect(); }
    void set_sink(object<rptTransportSink> s) override { m_below->set_sink(std::move(s)); }
    void no_delay() override { m_below->no_delay(); }
    int64_t last_received() override { return m_below->last_received(); }
    void ioctl(const std::string &r, std::string &a) override { m_below->ioctl(r, a); }
    std::atomic<uint64_t> bytes{0};

private:
    object<rptTransport> m_below;
};

class null_transport_sink : public rptTransportSink {
public:
    void received(const netbuf &) override {}
    void broken() override {}
    void queue_empty() override {}
};

// The relay adapter on a TCP connection to the peer's port.
object<rptTransport> adapter_to(int port)
{
    auto cs = mirn::rpt_netmt_connect_sink::create("bench", mirn::qexecutor(mirn::conn_pool_next_queued()));
    mirn::tcp_connect(cs->make_connect_sink(object<rptTransportSink>(new null_transport_sink)), "127.0.0.1", port);
    return cs->wait_transport();
}

// What the session host does for a fetched transport: an rptChannel on it.
template <class Transport>
class loop_factory : public mirn::rptChannelFactory {
public:
    explicit loop_factory(Transport *t) : transport(t), transport_obj(t) {}
    object<mirn::rptChannelLink> get_channel(object<mirn::rptChannelSink> s) override
    {
        object<mirn::rptChannel> channel(new mirn::rptChannel(s));
        transport->set_sink(object<rptTransportSink>(channel));
        channel->start(object<rptTransport>(transport));
        std::lock_guard<std::mutex> l(m);
        sink = s;
        this->channel = channel;
        cv.notify_all();
        return channel;
    }
    Transport *transport;
    object<rptTransport> transport_obj;
    object<mirn::rptChannelSink> sink;
    object<mirn::rptChannel> channel;
    std::mutex m;
    std::condition_variable cv;
};

class quiet_sink : public mirn::rptSafeChannelSink {
public:
    const std::string &obj_tag() override { return name; }
    void received(const netbuf &) override {}
    void received_channel(int, const netbuf &) override {}
    void channel_status(std::string s) override
    {
        if (s == "session_connect")
            up = true;
    }
    void queue_empty() override {}
    void channel_reinit() override {}
    std::string name = "bench";
    std::atomic<bool> up{false};
};

netbuf control(const char *name, uint64_t count, const std::string *a, const std::string *b, bool init)
{
    netbuf m;
    if (init) {
        mirn_packet<std::string>::push(m, *a);
        mirn_packet<bool>::push(m, true);
        mirn_packet<std::string>::push(m, std::string());
        mirn_packet<bool>::push(m, true);
    } else if (a) {
        mirn_packet<std::string>::push(m, *a);
        mirn_packet<std::string>::push(m, *b);
    }
    mirn_packet<unsigned long long>::push(m, (unsigned long long)count);
    mirn_packet<const char *>::push(m, name);
    return m;
}

// A reliable channel brought up over the factory's transport: the desk's
// init and its revealed secret with a valid proof are played to it.
template <class Transport>
struct safe_session {
    loop_factory<Transport> *factory;
    object<mirn::rptChannelFactory> f;
    quiet_sink *sink = new quiet_sink;
    object<mirn::rptSafeChannelSink> s{sink};
    object<mirn::rptSafeChannel> sc;
    explicit safe_session(Transport *t) : factory(new loop_factory<Transport>(t)), f(factory)
    {
        sc = object<mirn::rptSafeChannel>(new mirn::rptSafeChannel(true, -2, s));
        sc->secret_set({});
        sc->start(f, -1, netbuf::from_string("hello"));
        {
            std::unique_lock<std::mutex> l(t->m);
            t->cv.wait(l, [&] { return t->first_frame != nullptr; });
        }
        netbuf first = netbuf::from_string(t->first_frame.load()->substr(4)); // 4-byte framing before vint
        std::string challenge;
        {
            int ch = 0;
            mirn_packet<int>::pop(first, ch);
            int64_t n = mirn::packet_pop_signed(first, 8);
            std::string skip;
            mirn::packet_pop_bytes(first, size_t(n), skip);
            unsigned long long c;
            bool b;
            mirn_packet<unsigned long long>::pop(first, c);
            mirn_packet<bool>::pop(first, b);
            mirn_packet<std::string>::pop(first, skip);
            mirn_packet<bool>::pop(first, b);
            mirn_packet<std::string>::pop(first, challenge);
        }
        {
            std::unique_lock<std::mutex> l(factory->m);
            factory->cv.wait(l, [&] { return bool(factory->sink); });
        }
        std::string desk(32, 'd'), secret(32, 's'), proof = mirn::get_md5(secret + challenge);
        factory->sink->received_channel(-2, control("init", 0, &desk, nullptr, true));
        factory->sink->received_channel(-2, control("auth2", 0, &secret, &proof, false));
    }
    // The desk's count of received packets: acknowledges everything sent.
    void ack_all(uint64_t sent)
    {
        factory->sink->received_channel(-2, control("rcount", sent * 64 + 1000000, nullptr, nullptr, false));
    }
};

void BM_SafeChannel(benchmark::State &state)
{
    safe_session<loop_transport> session(new loop_transport);
    const netbuf packet = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    uint64_t sent = 0;
    for (auto _ : state) {
        session.sc->send(5, packet);
        if (++sent % 1000 == 0)
            session.ack_all(sent);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    if (!session.sink->up)
        state.SkipWithError("no session");
    session.sc->stop(0, true);
}

void BM_PlainChannel(benchmark::State &state)
{
    auto *transport = new loop_transport;
    object<rptTransport> t(transport);
    object<mirn::rptChannel> channel(new mirn::rptChannel(object<mirn::rptChannelSink>()));
    channel->start(t);
    channel->set_vint(); // as the reliable channel runs after its handshake
    const netbuf packet = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    for (auto _ : state)
        channel->send(5, packet);
    benchmark::DoNotOptimize(transport->bytes);
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_SafeChannel)->Arg(1024)->Arg(65536);
BENCHMARK(BM_PlainChannel)->Arg(1024)->Arg(65536);

// Sends of one size per batch over the relay adapter; a batch ends when the
// peer has every byte handed to the adapter and nothing waits in the queues.
const long long batch_bytes = 8ll << 20;

void start_library()
{
    static mirn::init *start = new mirn::init(nullptr); // kept for the process
    (void)start;
}

void BM_SafeChannelOverTheAdapter(benchmark::State &state)
{
    start_library();
    mirn_bench::loopback_peer far(false);
    auto *tap = new tap_transport(adapter_to(far.port));
    safe_session<tap_transport> session(tap);
    const netbuf packet = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    const long long per_batch = batch_bytes / state.range(0);
    uint64_t sent = 0;
    for (auto _ : state) {
        for (long long i = 0; i < per_batch; ++i) {
            session.sc->send(5, packet);
            if (++sent % 1000 == 0)
                session.ack_all(sent);
        }
        // The desk acknowledges what arrived until nothing is left over.
        for (;;) {
            session.ack_all(sent);
            if (session.sc->pending_bytes() == 0)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        while (far.count.load() < (long long)tap->bytes.load())
            std::this_thread::yield();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * per_batch * state.range(0));
    if (!session.sink->up)
        state.SkipWithError("no session");
    session.sc->stop(0, true);
    tap->disconnect();
}

void BM_PlainChannelOverTheAdapter(benchmark::State &state)
{
    start_library();
    mirn_bench::loopback_peer far(false);
    auto *tap = new tap_transport(adapter_to(far.port));
    object<rptTransport> t(tap);
    object<mirn::rptChannel> channel(new mirn::rptChannel(object<mirn::rptChannelSink>()));
    tap->set_sink(object<rptTransportSink>(channel));
    channel->start(t);
    channel->set_vint();
    const netbuf packet = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    const long long per_batch = batch_bytes / state.range(0);
    for (auto _ : state) {
        for (long long i = 0; i < per_batch; ++i)
            channel->send(5, packet);
        while (far.count.load() < (long long)tap->bytes.load())
            std::this_thread::yield();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * per_batch * state.range(0));
    tap->disconnect();
}

BENCHMARK(BM_SafeChannelOverTheAdapter)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_PlainChannelOverTheAdapter)->Arg(1024)->Arg(65536)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    start_library();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
