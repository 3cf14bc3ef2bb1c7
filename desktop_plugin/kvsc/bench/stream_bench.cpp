// Output stream throughput next to appending to a std::vector, and compact
// integers per value next to a plain big-endian u32.
#include <kvsc/streams.h>
#include <kvsc/wire.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr size_t total = 16 << 20;

void BM_StreamOutNb(benchmark::State &state)
{
    const size_t block = size_t(state.range(0));
    std::vector<uint8_t> data(block, 0x5A);
    for (auto _ : state) {
        kvsc::stream_out_nb out;
        for (size_t n = 0; n < total; n += block)
            out.bytes(data.data(), block);
        out.flush();
        benchmark::DoNotOptimize(out.buffer().size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(BM_StreamOutNb)->Arg(4)->Arg(64)->Arg(4096);

void BM_VectorAppend(benchmark::State &state)
{
    const size_t block = size_t(state.range(0));
    std::vector<uint8_t> data(block, 0x5A);
    for (auto _ : state) {
        std::vector<uint8_t> out;
        for (size_t n = 0; n < total; n += block)
            out.insert(out.end(), data.begin(), data.end());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(BM_VectorAppend)->Arg(4)->Arg(64)->Arg(4096);

std::vector<uint32_t> values()
{
    // Mostly small values, as rectangle positions and sizes are.
    std::mt19937 rng(3);
    std::vector<uint32_t> v(1 << 16);
    for (auto &x : v)
        x = rng() % 4 == 0 ? rng() % 2000000 : rng() % 2000;
    return v;
}

void BM_CompactWrite(benchmark::State &state)
{
    const auto v = values();
    for (auto _ : state) {
        kvsc::stream_out_nb out;
        out.compact = uint8_t(state.range(0));
        for (uint32_t x : v)
            kvsc::writeCompactU32(out, x);
        out.flush();
        benchmark::DoNotOptimize(out.buffer().size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}
// Arg 1: compact integers; arg 0: the same call writing plain big-endian u32.
BENCHMARK(BM_CompactWrite)->Arg(1)->Arg(0);

void BM_CompactRead(benchmark::State &state)
{
    const auto v = values();
    kvsc::stream_out_nb out;
    out.compact = uint8_t(state.range(0));
    for (uint32_t x : v)
        kvsc::writeCompactU32(out, x);
    out.flush();
    const std::string bytes = out.buffer().to_string();
    for (auto _ : state) {
        kvsc::stream_in_mem in(bytes.data(), bytes.size());
        in.compact = uint8_t(state.range(0));
        uint64_t sum = 0;
        for (size_t i = 0; i < v.size(); ++i)
            sum += kvsc::readCompactU32(in);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}
BENCHMARK(BM_CompactRead)->Arg(1)->Arg(0);

} // namespace

BENCHMARK_MAIN();
