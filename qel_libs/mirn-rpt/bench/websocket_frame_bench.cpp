// WebSocket frames: building our sends (unmasked binary frames, the header
// written in front of the payload) and reading frames, masked and unmasked,
// at 1 KiB, 64 KiB and 1 MiB, beside a plain copy-and-XOR loop over the same
// bytes.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/net/websocket_frame.h>
#include <mirn-rpt/net/wstun.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

void start_library()
{
    static mirn::init *start = new mirn::init(nullptr);
    (void)start;
}

std::string payload(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(i * 31);
    return s;
}

mirn::netbuf wire_frame(const std::string &p, bool masked)
{
    mirn::websocket_frame_header_13 h;
    h.opcode = 2;
    h.payload_length = p.size();
    mirn::netbuf body = mirn::netbuf::from_string(p);
    if (masked) {
        h.masking_key = 0x12345678u;
        mirn::netbuf m;
        mirn::websocket_frame_header_13::apply_masking_key(m, body, *h.masking_key);
        body.swap(m);
    }
    char *at = body.allocate_front(h.size_in_bytes());
    h.dump(at);
    return body;
}

void BM_Build(benchmark::State &state)
{
    start_library();
    const std::string p = payload(size_t(state.range(0)));
    for (auto _ : state) {
        mirn::netbuf data = mirn::netbuf::from_string(p), out;
        mirn::websocket_binary_frames(out, data);
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Parse(benchmark::State &state)
{
    start_library();
    const mirn::netbuf frame = wire_frame(payload(size_t(state.range(0))), state.range(1) != 0);
    for (auto _ : state) {
        mirn::netbuf in = frame, out;
        mirn::websocket_frame_header_13 h;
        benchmark::DoNotOptimize(mirn::parse_websocket_frame(h, out, in, 1 << 20));
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor: copy the bytes once, XOR-ing them with a 4-byte key.
void BM_CopyXor(benchmark::State &state)
{
    const std::string p = payload(size_t(state.range(0)));
    std::vector<char> out(p.size());
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    for (auto _ : state) {
        for (size_t i = 0; i < p.size(); ++i)
            out[i] = char(static_cast<unsigned char>(p[i]) ^ key[i & 3]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Build)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
// Arguments: payload size, masked (1) or not (0).
BENCHMARK(BM_Parse)->ArgsProduct({{1 << 10, 64 << 10, 1 << 20}, {0, 1}});
BENCHMARK(BM_CopyXor)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
