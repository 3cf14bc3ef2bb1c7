// A stream's transport against the bare channel it sends on: 64 KiB chunks
// through desktop_socket::kvsc_transport_rec_fwd (the "r" + stream id tags
// and the recorder's copy) and straight through the socket_trans. The
// ratio benchmark times both in one run and reports tagged / bare.
#include "../tests/session/pavona_support.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace pavona_test;

// A channel that takes the bytes and drops them.
class null_transport final : public plugin_abi::socket_trans {
public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    int32_t version() override { return 1; }
    int32_t send(xapi_in<mirn::netbuf> data) override
    {
        bytes += mirn::netbuf(data).size();
        return 0;
    }
    void destroy() override {}
    std::atomic<int32_t> refs{0};
    int64_t bytes = 0;
};

const mirn::netbuf &chunk()
{
    static const mirn::netbuf c = mirn::netbuf::from_string(std::string(64 * 1024, 'p'));
    return c;
}

void BM_BareSocketTransSend(benchmark::State &state)
{
    null_transport t;
    for (auto _ : state) {
        mirn::netbuf copy(chunk());
        benchmark::DoNotOptimize(t.send(xapi_in<mirn::netbuf>::from(&copy)));
    }
    state.SetBytesProcessed(state.iterations() * chunk().size());
}

void BM_KvscTransportSend(benchmark::State &state)
{
    channel ch(10, false);
    ch.transport.record = false;
    ch.program.record = false;
    mirn::refc_obj<desktop::kvsc_transport_rec_fwd> t(new desktop::kvsc_transport_rec_fwd(ch.socket, 3));
    for (auto _ : state)
        t->send(chunk());
    state.SetBytesProcessed(state.iterations() * chunk().size());
}

// Both in one run, alternating in rounds so that both see the same
// machine; the counter "ratio" is tagged time / bare time.
void BM_KvscTransportOverBareRatio(benchmark::State &state)
{
    channel ch(10, false);
    ch.transport.record = false;
    ch.program.record = false;
    mirn::refc_obj<desktop::kvsc_transport_rec_fwd> t(new desktop::kvsc_transport_rec_fwd(ch.socket, 3));
    null_transport bare;
    using clock = std::chrono::steady_clock;
    clock::duration tagged{}, plain{};
    for (auto _ : state) {
        auto a = clock::now();
        for (int i = 0; i < 64; ++i) {
            mirn::netbuf copy(chunk());
            bare.send(xapi_in<mirn::netbuf>::from(&copy));
        }
        auto b = clock::now();
        for (int i = 0; i < 64; ++i)
            t->send(chunk());
        auto c = clock::now();
        plain += b - a;
        tagged += c - b;
    }
    state.counters["ratio"] = plain.count() ? double(tagged.count()) / double(plain.count()) : 0.0;
}

} // namespace

BENCHMARK(BM_BareSocketTransSend);
BENCHMARK(BM_KvscTransportSend);
BENCHMARK(BM_KvscTransportOverBareRatio)->Iterations(200);
BENCHMARK_MAIN();
