// Deflate and inflate through the netbuf wrappers next to calling zlib
// directly on the same data into one flat buffer: the ratio is the wrapper's
// overhead (passes of network-chunk room, handing room back).
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/compress.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

// File-like data: text lines with varying numbers and some binary noise.
const std::string &sample()
{
    // The lambda runs once, on the first call, and later calls return the same string. The fixed
    // seed makes the data identical from run to run, so timings can be compared.
    static const std::string data = [] {
        std::mt19937 rng(117);
        std::string s;
        // The size is tested before each line is added, so the text ends at 8,388,608 bytes or
        // less than one line above it.
        while (s.size() < (8u << 20)) {
            s += "2026-12-15 20:13:22 session " + std::to_string(rng() % 1000) + " sent " +
                 std::to_string(rng()) + " bytes to peer ";
            // Eight random bytes per line give deflate something it can hardly shrink, next to the
            // repetitive text.
            for (int i = 0; i < 8; ++i)
                s += static_cast<char>(rng() & 0xff);
            s += '\n';
        }
        return s;
    }();
    return data;
}

const std::string &sample_compressed()
{
    // Compressed once and shared by both inflate benchmarks, so they decode exactly the same
    // stream outside their timed loops.
    static const std::string z = [] {
        mirn::zlib_compress c(false);
        mirn::netbuf out;
        c.push(out, sample().data(), sample().size());
        c.finish(out);
        return out.to_string();
    }();
    return z;
}

void BM_DeflateWrapper(benchmark::State &state)
{
    const std::string &in = sample();
    for (auto _ : state) {
        // Compressor and output are new in each iteration, so their setup and release are part of
        // the measured time.
        mirn::zlib_compress c(false);
        mirn::netbuf out;
        c.push(out, in.data(), in.size());
        c.finish(out);
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_DeflateZlibDirect(benchmark::State &state)
{
    const std::string &in = sample();
    // compressBound is the worst case for these deflate settings, so the single Z_FINISH call
    // below can write the whole stream without running out of room.
    std::vector<unsigned char> out(compressBound(uLong(in.size())));
    for (auto _ : state) {
        z_stream z{};
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        // zlib declares next_in without const by default; deflate only reads through it, so
        // casting const away does not change the sample.
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
        z.avail_in = uInt(in.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        deflate(&z, Z_FINISH);
        benchmark::DoNotOptimize(z.total_out);
        deflateEnd(&z);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_InflateWrapper(benchmark::State &state)
{
    const std::string &z = sample_compressed();
    for (auto _ : state) {
        mirn::zlib_decompress d(false);
        mirn::netbuf out;
        d.push(out, z.data(), z.size());
        benchmark::DoNotOptimize(out.size());
    }
    // Counts decompressed bytes, not the size of z, which keeps the rate comparable with the
    // deflate benchmarks.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}

void BM_InflateZlibDirect(benchmark::State &state)
{
    const std::string &zin = sample_compressed();
    // Sized to the exact decompressed length, so one inflate call can finish the stream.
    std::vector<unsigned char> out(sample().size());
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, 15);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zin.data()));
        z.avail_in = uInt(zin.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        inflate(&z, Z_FINISH);
        benchmark::DoNotOptimize(z.total_out);
        inflateEnd(&z);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}

} // namespace

BENCHMARK(BM_DeflateWrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeflateZlibDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateWrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateZlibDirect)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
