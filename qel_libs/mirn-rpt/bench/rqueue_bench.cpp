// The reconnect queue's cost per packet: framing a user packet, handing it
// to the network and acknowledging it, next to the bare varint header and
// netbuf append that any framing needs. Then the reconnecting filter against
// the stand-in relay's ECHO: bulk MB/s and 64-byte round trips next to the
// same relay with "rqueue" "false", and the time from a link kill to data
// flowing again next to a fresh transport with its handshake.
#include <mirn-rpt/bench/private_root.h>
#include "app/e2e/reconnect_filter_support.h"

#include <mirn-rpt/app/rqueue.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

using reconnect_filter_e2e::client;
using reconnect_filter_e2e::relay_sim;
using clock_type = std::chrono::steady_clock;

mirn_bench::private_root &env()
{
    static mirn_bench::private_root s("rqueue-bench");
    return s;
}

// Sends the packets on the ECHO channel and waits until all came back;
// the sink's copy is cleared so that it does not grow with the run.
bool echo_round(client &c, const netbuf &packet, int count)
{
    const size_t want = packet.size() * size_t(count);
    try {
        for (int i = 0; i < count; ++i)
            c.mux->send(c.channel, packet, false);
    } catch (const mirn::exception &) {
        return false; // the multiplexer broke
    }
    const bool ok = c.sink->wait_for(
        [&] { return c.sink->echoed[c.channel].size() >= want || c.sink->has("broken"); }, 30000);
    std::lock_guard<std::mutex> l(c.sink->m);
    const bool whole = ok && c.sink->echoed[c.channel].size() == want;
    c.sink->echoed[c.channel].clear();
    return whole;
}

// `count` ECHO packets of `size` bytes there and back per iteration; range(0)
// 1 = through the filter, 0 = "rqueue" "false" on the same relay. False when
// the row could not run (its error is set).
bool echo_rows(benchmark::State &state, size_t size, int count, char fill)
{
    relay_sim relay(env().dir, "{}");
    if (relay.port <= 0) {
        state.SkipWithError("no relay");
        return false;
    }
    client c(relay.port, state.range(0) != 0);
    if (c.channel < 0) {
        state.SkipWithError("no ECHO channel");
        return false;
    }
    const netbuf packet = netbuf::from_string(std::string(size, fill));
    for (auto _ : state)
        if (!echo_round(c, packet, count)) {
            state.SkipWithError("echo lost");
            return false;
        }
    return true;
}

// ECHO bulk: 64 packets of 4 KiB per iteration.
void BM_EchoBulkThroughFilter(benchmark::State &state)
{
    if (echo_rows(state, 4096, 64, 'e'))
        state.SetBytesProcessed(int64_t(state.iterations()) * 64 * 4096);
}
BENCHMARK(BM_EchoBulkThroughFilter)->ArgName("rqueue")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One 64-byte packet there and back per iteration, same two rows.
void BM_EchoRoundTrip64(benchmark::State &state)
{
    if (echo_rows(state, 64, 1, 'r'))
        state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_EchoRoundTrip64)->ArgName("rqueue")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// From the relay dropping the link (its log line, written just before the
// socket is shut) to a 64-byte packet echoed over the resumed stream. The
// filter's reconnect delay (3000 ms in service) is set to 0 here, so the
// figure is the reconnection's own work: new TCP connection, resume request
// and answer, resend.
void BM_LinkKillToFlowingData(benchmark::State &state)
{
    mirn::reconnect_queue_filter_timing().reconnect_delay_ms = 0;
    relay_sim relay(env().dir, "{}");
    if (relay.port <= 0)
        return state.SkipWithError("no relay");
    client c(relay.port, true);
    if (c.channel < 0)
        return state.SkipWithError("no ECHO channel");
    const netbuf packet = netbuf::from_string(std::string(64, 'k'));
    size_t kills = 0;
    for (auto _ : state) {
        if (!relay.say("rq kill"))
            return state.SkipWithError("relay gone");
        ++kills;
        // Polled finely: the reconnection runs meanwhile, so the clock
        // starts when the kill is seen, never before it happened.
        const auto give_up = clock_type::now() + std::chrono::seconds(10);
        while (reconnect_filter_e2e::events(relay, "rq-killed").size() < kills)
            if (clock_type::now() > give_up)
                return state.SkipWithError("no kill");
        const auto start = clock_type::now();
        if (!echo_round(c, packet, 1))
            return state.SkipWithError("no data after the kill");
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
    }
    mirn::reconnect_queue_filter_timing() = {};
}
BENCHMARK(BM_LinkKillToFlowingData)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// The baseline: a new automatic transport, its TCP connection and the
// multiplexer's handshake, the ECHO channel opened and a 64-byte packet
// echoed; range(0) 0 plain, 1 with the filter's first resume request.
void BM_FreshTransportAndHandshake(benchmark::State &state)
{
    relay_sim relay(env().dir, "{}");
    if (relay.port <= 0)
        return state.SkipWithError("no relay");
    const netbuf packet = netbuf::from_string(std::string(64, 'f'));
    for (auto _ : state) {
        const auto start = clock_type::now();
        client c(relay.port, state.range(0) != 0);
        if (c.channel < 0)
            return state.SkipWithError("no ECHO channel");
        if (!echo_round(c, packet, 1))
            return state.SkipWithError("echo lost");
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
    }
}
BENCHMARK(BM_FreshTransportAndHandshake)
    ->ArgName("rqueue")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

} // namespace

BENCHMARK_MAIN();
