// Full-screen capture on a 1920 x 1080 Xvfb: XShmGetImage next to XGetImage
// and a memcpy of the same bytes. Counters give megapixels per second.
#include <platform/display/testing/xvfb.h>
#include <platform/display/x11_display.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int width = 1920, height = 1080;

struct server {
    platform::testing::xvfb x;
    std::unique_ptr<platform::display::connection> c;
    bool ok = false;
    server()
    {
        ok = x.start(width, height);
        if (ok) {
            x.export_display();
            c = std::make_unique<platform::display::connection>(x.display().c_str());
            c->set_root_colour(0x00336699);
            c->sync();
        }
    }
};

server &shared()
{
    static server s;
    return s;
}

void capture(benchmark::State &state, bool shm)
{
    server &s = shared();
    if (!s.ok) {
        state.SkipWithError("no Xvfb");
        return;
    }
    std::vector<uint8_t> buf(size_t(width) * height * 4);
    s.c->set_shm(shm);
    for (auto _ : state) {
        s.c->capture({0, 0, width, height}, buf.data(), width * 4);
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["Mpx/s"] =
        benchmark::Counter(double(width) * height / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_XShmGetImage(benchmark::State &state) { capture(state, true); }
void BM_XGetImage(benchmark::State &state) { capture(state, false); }

void BM_Memcpy(benchmark::State &state)
{
    std::vector<uint8_t> from(size_t(width) * height * 4, 1), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
    state.counters["Mpx/s"] =
        benchmark::Counter(double(width) * height / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_XShmGetImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XGetImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
