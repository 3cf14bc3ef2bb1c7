// The file-transfer CRC-32 next to zlib's crc32 on the same buffers (1 KiB
// and 64 KiB).
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/relay/crc_32.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

namespace {

std::string buffer(std::size_t size)
{
    // A fixed seed gives both benchmarks the same bytes for a given size.
    std::mt19937 rng(32);
    std::string b(size, '\0');
    for (char &c : b)
        c = static_cast<char>(rng());
    return b;
}

void BM_UpdateCrc32(benchmark::State &state)
{
    const std::string b = buffer(static_cast<std::size_t>(state.range(0)));
    uint32_t crc = 0;
    for (auto _ : state) {
        mirn::update_crc_32(crc, b.data(), static_cast<int32_t>(b.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

void BM_ZlibCrc32(benchmark::State &state)
{
    const std::string b = buffer(static_cast<std::size_t>(state.range(0)));
    uLong crc = 0;
    for (auto _ : state) {
        // Each result seeds the next call, so the iterations form one running checksum and none
        // can be dropped as redundant.
        crc = crc32(crc, reinterpret_cast<const Bytef *>(b.data()), static_cast<uInt>(b.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

} // namespace

BENCHMARK(BM_UpdateCrc32)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_ZlibCrc32)->Arg(1024)->Arg(64 * 1024);

int main(int argc, char **argv)
{
    // Has to exist before the benchmarks run, which is why this program has its own main. Being
    // static, it lives until the process exits.
    static mirn::init library(nullptr); // builds the table
    benchmark::Initialize(&argc, argv);
    // An unknown command line argument ends the program with status 1 before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
