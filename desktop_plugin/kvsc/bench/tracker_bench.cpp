// The change tracker's cost per frame of 1,000 small dirty rectangles, next
// to marking the same rectangles in a plain bitmap of 16 x 16 tiles and
// reading the dirty tiles back.
#include <kvsc/change_tracker.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr int W = 1920, H = 1080;

std::vector<std::vector<kvsc::Rect>> frames()
{
    std::mt19937 rng(5);
    std::vector<std::vector<kvsc::Rect>> all(16);
    for (auto &f : all)
        for (int i = 0; i < 1000; ++i)
            f.push_back(kvsc::Rect{int(rng() % (W - 20)), int(rng() % (H - 20)), int(1 + rng() % 16),
                                   int(1 + rng() % 16)});
    return all;
}

void BM_TrackerFrame(benchmark::State &state)
{
    const auto all = frames();
    int64_t now = 0;
    kvsc::change_tracker t([&] { return now; });
    const kvsc::Region clip(kvsc::Rect{0, 0, W, H});
    size_t k = 0;
    for (auto _ : state) {
        const auto &f = all[k++ % all.size()];
        for (const kvsc::Rect &r : f)
            t.add_changed(kvsc::Region(r));
        kvsc::update_info u;
        t.get_update(u, clip);
        kvsc::sent_update s;
        s.lossless_sent = u.changed;
        kvsc::Region out;
        t.commit_sent(out, s);
        now += 33;
        benchmark::DoNotOptimize(out.num_rects());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_TrackerFrame);

void BM_TileBitmapFrame(benchmark::State &state)
{
    const auto all = frames();
    constexpr int TW = (W + 15) / 16, TH = (H + 15) / 16;
    std::vector<uint8_t> tiles(TW * TH);
    std::vector<kvsc::Rect> dirty;
    size_t k = 0;
    for (auto _ : state) {
        const auto &f = all[k++ % all.size()];
        for (const kvsc::Rect &r : f)
            for (int ty = r.y / 16; ty <= (r.y + r.height - 1) / 16; ++ty)
                for (int tx = r.x / 16; tx <= (r.x + r.width - 1) / 16; ++tx)
                    tiles[size_t(ty * TW + tx)] = 1;
        dirty.clear();
        for (int ty = 0; ty < TH; ++ty)
            for (int tx = 0; tx < TW; ++tx)
                if (tiles[size_t(ty * TW + tx)]) {
                    dirty.push_back(kvsc::Rect{tx * 16, ty * 16, 16, 16});
                    tiles[size_t(ty * TW + tx)] = 0;
                }
        benchmark::DoNotOptimize(dirty.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_TileBitmapFrame);

} // namespace

BENCHMARK_MAIN();
