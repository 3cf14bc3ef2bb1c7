// The change tracker's cost per frame, next to marking the same rectangles
// in a plain bitmap of 16 x 16 tiles and reading the dirty tiles back. The
// frames: 1,000 small random dirty rectangles on a 1920 x 1080 screen, and
// the synthetic full screen's "video" and "moving window" scenes (changed
// rectangles and the window's move).
#include <kvsc/change_tracker.h>
#include <kvsc/synthetic/synthetic_screen.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr int W = 1920, H = 1080;

struct tracker_frame {
    std::vector<kvsc::Rect> changed, copied;
    kvsc::point delta;
};

std::vector<tracker_frame> random_frames()
{
    std::mt19937 rng(5);
    std::vector<tracker_frame> all(16);
    for (auto &f : all)
        for (int i = 0; i < 1000; ++i)
            f.changed.push_back(kvsc::Rect{int(rng() % (W - 20)), int(rng() % (H - 20)), int(1 + rng() % 16),
                                           int(1 + rng() % 16)});
    return all;
}

std::vector<tracker_frame> scene_frames(kvsc::synthetic::scene kind)
{
    kvsc::synthetic::screen_config config;
    config.width = W;
    config.height = H;
    config.kind = kind;
    kvsc::synthetic::screen_driver screen(config);
    screen.grab_frame(0, kvsc::Rect{0, 0, W, H});
    std::vector<tracker_frame> all(16);
    for (auto &f : all) {
        screen.step();
        const kvsc::frame_ref grabbed = screen.grab_frame(0, kvsc::Rect{0, 0, W, H});
        (grabbed->changed - grabbed->copied).get_rects(f.changed);
        grabbed->copied.get_rects(f.copied);
        f.delta = grabbed->copy_delta;
    }
    return all;
}

std::vector<tracker_frame> frames(int64_t set)
{
    switch (set) {
    case 1: return scene_frames(kvsc::synthetic::scene::video);
    case 2: return scene_frames(kvsc::synthetic::scene::moving_window);
    default: return random_frames();
    }
}

const char *const set_names[] = {"1000 random rects 1920x1080", "video 1920x1080", "moving window 1920x1080"};

void BM_TrackerFrame(benchmark::State &state)
{
    const auto all = frames(state.range(0));
    int64_t now = 0;
    kvsc::change_tracker t([&] { return now; });
    const kvsc::Region clip(kvsc::Rect{0, 0, W, H});
    size_t k = 0;
    for (auto _ : state) {
        const auto &f = all[k++ % all.size()];
        if (!f.copied.empty()) {
            kvsc::Region moved;
            for (const kvsc::Rect &r : f.copied)
                moved.add_rect(r);
            t.add_copied(moved, f.delta);
        }
        for (const kvsc::Rect &r : f.changed)
            t.add_changed(kvsc::Region(r));
        kvsc::update_info u;
        t.get_update(u, clip);
        kvsc::sent_update s;
        s.lossless_sent = u.changed;
        s.copied_sent = u.copied;
        kvsc::Region out;
        t.commit_sent(out, s);
        now += 33;
        benchmark::DoNotOptimize(out.num_rects());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(all[0].changed.size()));
    state.SetLabel(set_names[state.range(0)]);
}
BENCHMARK(BM_TrackerFrame)->DenseRange(0, 2);

void BM_TileBitmapFrame(benchmark::State &state)
{
    const auto all = frames(state.range(0));
    constexpr int TW = (W + 15) / 16, TH = (H + 15) / 16;
    std::vector<uint8_t> tiles(TW * TH);
    std::vector<kvsc::Rect> dirty;
    size_t k = 0;
    auto mark = [&](const std::vector<kvsc::Rect> &rects) {
        for (const kvsc::Rect &r : rects)
            for (int ty = r.y / 16; ty <= (r.y + r.height - 1) / 16; ++ty)
                for (int tx = r.x / 16; tx <= (r.x + r.width - 1) / 16; ++tx)
                    tiles[size_t(ty * TW + tx)] = 1;
    };
    for (auto _ : state) {
        const auto &f = all[k++ % all.size()];
        mark(f.copied);
        mark(f.changed);
        dirty.clear();
        for (int ty = 0; ty < TH; ++ty)
            for (int tx = 0; tx < TW; ++tx)
                if (tiles[size_t(ty * TW + tx)]) {
                    dirty.push_back(kvsc::Rect{tx * 16, ty * 16, 16, 16});
                    tiles[size_t(ty * TW + tx)] = 0;
                }
        benchmark::DoNotOptimize(dirty.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(all[0].changed.size()));
    state.SetLabel(set_names[state.range(0)]);
}
BENCHMARK(BM_TileBitmapFrame)->DenseRange(0, 2);

} // namespace

BENCHMARK_MAIN();
