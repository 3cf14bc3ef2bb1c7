// Packets through the reliable channel next to the same packets handed
// straight to the in-process transport below it (1 KiB and 64 KiB).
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

// Takes every packet at once and reports the drain straight back.
class null_link : public mirn::rptChannelLink {
public:
    void send(int channel, const netbuf &data) override
    {
        bytes += uint64_t(data.size());
        if (channel == -2 && !first_init) {
            std::lock_guard<std::mutex> l(m);
            first_init = new std::string(data.to_string());
            cv.notify_all();
        }
        if (sink && channel != -2)
            sink->queue_empty();
    }
    void stop() override {}
    void set_vint() override {}
    object<mirn::rptChannelSink> sink;
    uint64_t bytes = 0;
    std::mutex m;
    std::condition_variable cv;
    std::string *first_init = nullptr;
};

class null_factory : public mirn::rptChannelFactory {
public:
    object<mirn::rptChannelLink> get_channel(object<mirn::rptChannelSink> s) override
    {
        std::lock_guard<std::mutex> l(m);
        link->sink = s;
        sink = s;
        cv.notify_all();
        return object<mirn::rptChannelLink>(link);
    }
    null_link *link = new null_link;
    object<mirn::rptChannelSink> sink;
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
    auto *factory = new null_factory;
    object<mirn::rptChannelFactory> f(factory);
    auto *sink = new quiet_sink;
    object<mirn::rptSafeChannelSink> s(sink);
    object<mirn::rptSafeChannel> sc(new mirn::rptSafeChannel(true, -2, s));
    sc->secret_set({});
    sc->start(f, -1, netbuf::from_string("hello"));
    {
        std::unique_lock<std::mutex> l(factory->link->m);
        factory->link->cv.wait(l, [&] { return factory->link->first_init != nullptr; });
    }
    // Play the desk: its init, then its revealed secret with a valid proof.
    netbuf first = netbuf::from_string(*factory->link->first_init);
    std::string challenge;
    {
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

void BM_PlainTransport(benchmark::State &state)
{
    null_link link;
    const netbuf packet = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    for (auto _ : state)
        link.send(5, packet);
    benchmark::DoNotOptimize(link.bytes);
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_SafeChannel)->Arg(1024)->Arg(65536);
BENCHMARK(BM_PlainTransport)->Arg(1024)->Arg(65536);

} // namespace

int main(int argc, char **argv)
{
    static mirn::init library(nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
