// Header parsing when a header arrives whole versus one byte per push: the
// per-byte cost must not grow with the header (the parser keeps its place in
// the line rather than searching the pending bytes again).
#include <mirn-rpt/data/http.h>

#include <benchmark/benchmark.h>

namespace {

std::string header_of(size_t size)
{
    std::string text = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    text += "Proxy-Authenticate: Basic realm=\"proxy\"\r\n";
    // One long line plus ordinary fields, so both the line and the field
    // count grow.
    text += "X-Long: " + std::string(size / 2, 'x') + "\r\n";
    for (int i = 0; text.size() < size; ++i)
        text += "X-Field-" + std::to_string(i) + ": value\r\n";
    return text + "\r\n";
}

void HeaderWhole(benchmark::State &state)
{
    const std::string text = header_of(size_t(state.range(0)));
    const mirn::netbuf input = mirn::netbuf::from_string(text);
    for (auto _ : state) {
        xstd::http h;
        h.request = false;
        mirn::netbuf rest;
        benchmark::DoNotOptimize(h.push(input, rest));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(HeaderWhole)->Arg(1 << 10)->Arg(8 << 10)->Arg(60 << 10);

void HeaderByteByByte(benchmark::State &state)
{
    const std::string text = header_of(size_t(state.range(0)));
    for (auto _ : state) {
        xstd::http h;
        h.request = false;
        mirn::netbuf rest;
        for (const char &c : text)
            if (h.push(mirn::netbuf::from_buffer(&c, 1), rest))
                break;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(HeaderByteByByte)->Arg(1 << 10)->Arg(8 << 10)->Arg(60 << 10);

} // namespace

BENCHMARK_MAIN();
