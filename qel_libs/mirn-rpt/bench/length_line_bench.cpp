// The RPC service's length-line packets taken apart by the packet transport
// beside the 4-byte framing of depacketize on the same payloads.
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/relay/rpt_packet.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using mirn::netbuf;
using mirn::object;

// The byte total lets the benchmark prove afterwards that no payload was lost.
class counting_sink : public rptTransportSink {
public:
    void received(const netbuf &data) override { bytes += data.size(); }
    void broken() override {}
    void queue_empty() override {}
    long long bytes = 0;
};

constexpr int packets = 256;

// The fill letter cycles with the index, so neighbouring payloads differ: i = 0 gives 'a', i = 25
// gives 'z' and i = 26 gives 'a' again.
netbuf payload(size_t size, int i) { return netbuf::from_string(std::string(size, char('a' + i % 26))); }

void BM_LengthLineParse(benchmark::State &state)
{
    mirn::init_mirnlock();
    const size_t size = size_t(state.range(0));
    // Holds 256 frames back to back, so one received() call has to split the whole run.
    netbuf wire;
    for (int i = 0; i < packets; ++i)
        wire.append(mirn::rptPacket::frame(payload(size, i)));
    auto *sink = new counting_sink;
    // Keeps a reference for the length of the function, so the raw pointer can still be read after
    // the loop.
    object<rptTransportSink> keep(sink);
    // Nothing waits between the last received() and the byte check, so deliveries must be finished
    // when received() returns. An executor that queued them would make the check fail.
    object<mirn::rptPacket> pkt(new mirn::rptPacket(mirn::executor::immediate()));
    pkt->set_sink(keep);
    for (auto _ : state)
        pkt->received(wire);
    // Counts payload without the length lines: at size 16 an iteration has to deliver 256 * 16 =
    // 4096 bytes.
    if (sink->bytes != (long long)state.iterations() * packets * (long long)size)
        state.SkipWithError("bytes lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * packets * int64_t(size));
}
BENCHMARK(BM_LengthLineParse)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);

void BM_Depacketize(benchmark::State &state)
{
    const size_t size = size_t(state.range(0));
    netbuf wire;
    for (int i = 0; i < packets; ++i)
        wire.append(mirn::packetize(payload(size, i)));
    long long bytes = 0;
    for (auto _ : state) {
        // depacketize takes packets off its input, so each iteration works on its own copy and
        // wire stays whole for the next.
        netbuf in(wire);
        netbuf out;
        while (mirn::depacketize(&in, out))
            bytes += out.size();
    }
    if (bytes != (long long)state.iterations() * packets * (long long)size)
        state.SkipWithError("bytes lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * packets * int64_t(size));
}
BENCHMARK(BM_Depacketize)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
