// The desktop driver on a 1920 x 1080 Xvfb: keys per second through
// key_event (the main queue, layout mapping, XTest and a round trip) next to
// bare XTest key events with a round trip each.
#include "../mac_driver.h"

#include <platform/dispatch/main_queue.h>
#include <platform/display/testing/xvfb.h>
#include <platform/display/x11_display.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

struct setup {
    platform::testing::xvfb x;
    std::unique_ptr<platform::display::connection> c;
    std::string root;
    std::thread drainer;
    bool ok = false;
    setup()
    {
        char dir[] = "/tmp/kvsc-driver-bench-XXXXXX";
        if (!mkdtemp(dir))
            return;
        root = dir;
        std::filesystem::create_directories(root + "/tmp");
        std::filesystem::create_directories(root + "/home");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home").c_str(), 1);
        ok = x.start(1920, 1080);
        if (!ok)
            return;
        x.export_display();
        c = std::make_unique<platform::display::connection>(x.display().c_str());
        drainer = std::thread([] { platform::dispatch::main_queue::get().run(); });
    }
    ~setup()
    {
        platform::dispatch::main_queue::get().quit();
        if (drainer.joinable())
            drainer.join();
        c.reset();
        x.stop();
        std::filesystem::remove_all(root);
    }
};

setup &shared()
{
    static setup s;
    return s;
}

void BM_KeyEvent(benchmark::State &state)
{
    if (!shared().ok) {
        state.SkipWithError("no X server");
        return;
    }
    kvsc::mac::mac_driver driver({});
    for (auto _ : state) {
        driver.key_event(1, 0, 'a');
        driver.key_event(0, 0, 'a');
    }
    state.counters["keys/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareFakeKey(benchmark::State &state)
{
    if (!shared().ok) {
        state.SkipWithError("no X server");
        return;
    }
    platform::display::connection &c = *shared().c;
    const unsigned code = c.keycode_for_name("AC01");
    for (auto _ : state) {
        c.fake_key(code, true);
        c.sync();
        c.fake_key(code, false);
        c.sync();
    }
    state.counters["keys/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_KeyEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareFakeKey)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
