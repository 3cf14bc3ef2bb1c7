// The desktop driver on a 1920 x 1080 Xvfb: keys per second through
// key_event (two hand-offs to the main queue, layout mapping, XTest flushed)
// next to bare XTest key events with a round trip each and the bare
// hand-offs; a 1 % change (a 192 x 108
// box shown and hidden) to the frame that carries it, by the refresh method
// (pixels read at grab) and the stream method (the capture queue), next to a
// bare capture of the box and a bare client's damage notification.
#include "../mac_driver.h"

#include <platform/dispatch/main_queue.h>
#include <platform/display/testing/xvfb.h>
#include <platform/display/x11_display.h>
#include <platform/display/x11_overlay.h>

#include <mirn-rpt/core/errlog.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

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

// Argument 1: with the verbose log off, whose lines (two a key) wake the
// log's writer thread.
void BM_KeyEvent(benchmark::State &state)
{
    if (!shared().ok) {
        state.SkipWithError("no X server");
        return;
    }
    kvsc::mac::mac_driver driver({});
    if (state.range(0))
        mirn::errlog::set_vlevel(-1);
    for (auto _ : state) {
        driver.key_event(1, 0, 'a');
        driver.key_event(0, 0, 'a');
    }
    mirn::errlog::set_vlevel(0);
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

// The floor under key_event: its two hand-offs to the main queue and back,
// with nothing done there.
void BM_MainQueueHandoff(benchmark::State &state)
{
    if (!shared().ok) {
        state.SkipWithError("no X server");
        return;
    }
    platform::dispatch::main_queue &q = platform::dispatch::main_queue::get();
    for (auto _ : state) {
        q.sync([] {});
        q.sync([] {});
    }
    state.counters["keys/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// A 1 % box of the screen that appears and disappears in turn.
struct blinking_box {
    platform::display::overlay_window w{{400, 300, 192, 108}, 0x00FF8800, false};
    bool shown = false;
    void toggle()
    {
        w.clear();
        if ((shown = !shown))
            w.line(0, 54, 192, 54, 110);
        w.present();
    }
};

// Grabs until a frame carries a change; false after about a second.
bool grab_change(kvsc::mac::mac_driver &driver)
{
    for (int i = 0; i < 1000; ++i) {
        kvsc::frame_ref f = driver.grab_frame(0, {0, 0, 1920, 1080});
        if (f->changed.non_empty())
            return true;
        poll(nullptr, 0, 1);
    }
    return false;
}

void change_to_frame(benchmark::State &state, bool stream)
{
    if (!shared().ok) {
        state.SkipWithError("no X server");
        return;
    }
    kvsc::mac::mac_driver driver({});
    if (!stream) {
        kvsc::encoder_settings s = driver.settings;
        s.desktop_driver = 1;
        driver.apply_settings(s);
    }
    driver.open_device("");
    grab_change(driver);  // the first frame carries the whole screen
    blinking_box box;
    for (auto _ : state) {
        box.toggle();
        if (!grab_change(driver)) {
            state.SkipWithError("no change arrived");
            return;
        }
    }
}

void BM_ChangeToFrameRefreshMethod(benchmark::State &state) { change_to_frame(state, false); }
void BM_ChangeToFrameStreamMethod(benchmark::State &state) { change_to_frame(state, true); }

void BM_BareCaptureOfTheBox(benchmark::State &state)
{
    if (!shared().ok) {
        state.SkipWithError("no X server");
        return;
    }
    std::vector<uint8_t> pixels(192 * 108 * 4);
    for (auto _ : state)
        shared().c->capture({400, 300, 192, 108}, pixels.data(), 192 * 4);
}

void BM_BareDamageNotify(benchmark::State &state)
{
    if (!shared().ok) {
        state.SkipWithError("no X server");
        return;
    }
    platform::display::connection watcher(shared().x.display().c_str());
    watcher.watch_damage();
    blinking_box box;
    for (auto _ : state) {
        box.toggle();
        platform::display::event_batch batch;
        while (batch.damage.empty() && watcher.wait(1000))
            watcher.pump(batch);
    }
}

} // namespace

BENCHMARK(BM_ChangeToFrameRefreshMethod)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ChangeToFrameStreamMethod)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareCaptureOfTheBox)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareDamageNotify)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KeyEvent)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareFakeKey)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MainQueueHandoff)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
