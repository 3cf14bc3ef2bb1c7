// Packets through the reliable channel next to the same packets through a
// plain rptChannel, both over the same in-process transport (1 KiB and
// 64 KiB).
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/relay/rpt_safe_channel.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <condition_variable>
#include <string>

namespace {

using mirn::netbuf;
using mirn::object;

// The in-process transport under both: takes every frame at once, counts
// it, and reports the drain straight back to the channel above.
class loop_transport : public rptTransport {
public:
    void send(const netbuf &data) override
    {
        bytes += uint64_t(data.size());
        if (!first_frame) {
            std::lock_guard<std::mutex> l(m);
            first_frame = new std::string(data.to_string());
            cv.notify_all();
        }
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
    std::mutex m;
    std::condition_variable cv;
    std::string *first_frame = nullptr;
};

// What the session host does for a fetched transport: an rptChannel on it.
class loop_factory : public mirn::rptChannelFactory {
public:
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
    loop_transport *transport = new loop_transport;
    object<rptTransport> transport_obj{transport};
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

void BM_SafeChannel(benchmark::State &state)
{
    auto *factory = new loop_factory;
    object<mirn::rptChannelFactory> f(factory);
    auto *sink = new quiet_sink;
    object<mirn::rptSafeChannelSink> s(sink);
    object<mirn::rptSafeChannel> sc(new mirn::rptSafeChannel(true, -2, s));
    sc->secret_set({});
    sc->start(f, -1, netbuf::from_string("hello"));
    loop_transport *lt = factory->transport;
    {
        std::unique_lock<std::mutex> l(lt->m);
        lt->cv.wait(l, [&] { return lt->first_frame != nullptr; });
    }
    // Play the desk: its init, then its revealed secret with a valid proof.
    netbuf first = netbuf::from_string(lt->first_frame->substr(4)); // 4-byte framing before vint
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
    std::string desk(32, 'd'), secret(32, 's'), proof = mirn::get_md5(secret + challenge);
    factory->sink->received_channel(-2, control("init", 0, &desk, nullptr, true));
    factory->sink->received_channel(-2, control("auth2", 0, &secret, &proof, false));
    const netbuf packet = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    uint64_t sent = 0;
    for (auto _ : state) {
        sc->send(5, packet);
        if (++sent % 1000 == 0)
            factory->sink->received_channel(-2, control("rcount", sent * 64 + 1000000, nullptr, nullptr, false));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    if (!sink->up)
        state.SkipWithError("no session");
    sc->stop(0, true);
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

} // namespace

int main(int argc, char **argv)
{
    static mirn::init library(nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
