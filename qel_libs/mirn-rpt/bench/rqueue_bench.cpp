// The reconnect queue's cost per packet: framing a user packet, handing it
// to the network and acknowledging it, next to the bare varint header and
// netbuf append that any framing needs.
#include <mirn-rpt/app/rqueue.h>
#include <mirn-rpt/core/packet.h>

#include <benchmark/benchmark.h>

using mirn::netbuf;

namespace {

void BM_FrameBaseline(benchmark::State &state)
{
    netbuf::init({false, true});
    const netbuf payload = netbuf::from_string(std::string(size_t(state.range(0)), 'p'));
    netbuf out;
    for (auto _ : state) {
        netbuf frame(payload);
        mirn::vint_push(frame, uint64_t(payload.size()) + 1, false);
        out.append(frame);
        if (out.size() > (1 << 20))
            out.clear();
    }
}

void BM_RqueuePushPop(benchmark::State &state)
{
    netbuf::init({false, true});
    const netbuf payload = netbuf::from_string(std::string(size_t(state.range(0)), 'p'));
    mirn::rqueue q(false, &mirn::default_rqueue_api);
    uint64_t n = 0;
    for (auto _ : state) {
        netbuf p(payload);
        mirn::netmt_packet_handled token;
        q.push_by_user(p, token);
        netbuf out;
        q.pop_for_network(out, token);
        benchmark::DoNotOptimize(out);
        if (++n % 1024 == 0)
            q.received_ok(n, false); // as the peer's acknowledgements would
    }
}

BENCHMARK(BM_FrameBaseline)->Arg(64)->Arg(4096);
BENCHMARK(BM_RqueuePushPop)->Arg(64)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
