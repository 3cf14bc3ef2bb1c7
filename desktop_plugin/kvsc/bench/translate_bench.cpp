// translate_rect per routine on a 256 x 256 frame, next to a plain
// per-pixel shift-and-mask loop producing the same client format.
#include <kvsc/pixel_translator.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int W = 256, H = 256;

kvsc::pixel_format make(uint32_t bpp, bool big, bool tc, uint32_t rm, uint32_t gm, uint32_t bm, uint32_t rs,
                        uint32_t gs, uint32_t bs)
{
    kvsc::pixel_format f;
    f.bits_per_pixel = bpp;
    f.depth = bpp == 32 ? 24 : bpp;
    f.big_endian = big;
    f.true_colour = tc;
    f.red_max = rm;
    f.green_max = gm;
    f.blue_max = bm;
    f.red_shift = rs;
    f.green_shift = gs;
    f.blue_shift = bs;
    f.derive();
    return f;
}

const kvsc::pixel_format outs[] = {
    kvsc::pixel_format{},                                  // copy
    make(16, false, true, 31, 63, 31, 11, 5, 0),           // rgb565 fast
    make(16, true, true, 31, 63, 31, 11, 5, 0),            // rgb tables, 16-bit
    make(8, false, true, 7, 7, 3, 0, 3, 6),                // rgb tables, 8-bit
    make(8, false, false, 0, 0, 0, 0, 0, 0),               // cube
};
const char *const names[] = {"copy", "rgb565", "rgb16_tables", "rgb8_tables", "cube"};

std::vector<uint32_t> frame()
{
    std::mt19937 rng(9);
    std::vector<uint32_t> px(W * H);
    for (auto &p : px)
        p = rng() & 0xFFFFFF;
    return px;
}

void BM_Translate(benchmark::State &state)
{
    const auto px = frame();
    const kvsc::pixel_format &out = outs[state.range(0)];
    kvsc::pixel_translator t;
    t.set_formats(kvsc::pixel_format{}, nullptr, out);
    std::vector<uint8_t> dst(W * H * 4);
    const int64_t ob = out.bits_per_pixel / 8;
    for (auto _ : state) {
        t.translate_rect(px.data(), W * 4, 0, 0, W, H, dst.data(), W * ob);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetLabel(names[state.range(0)]);
    state.SetItemsProcessed(int64_t(state.iterations()) * W * H);
}
BENCHMARK(BM_Translate)->DenseRange(0, 4);

// The same conversion done per pixel: shift, mask and scale each component.
void BM_PlainLoop(benchmark::State &state)
{
    const auto px = frame();
    const kvsc::pixel_format &out = outs[state.range(0)];
    std::vector<uint8_t> dst(W * H * 4);
    const uint32_t ob = out.bits_per_pixel / 8;
    for (auto _ : state) {
        for (size_t i = 0; i < px.size(); ++i) {
            const uint32_t p = px[i];
            uint32_t v;
            if (!out.true_colour) {
                v = (((p >> 16) & 255) * 5 + 127) / 255 * 36 + (((p >> 8) & 255) * 5 + 127) / 255 * 6 +
                    ((p & 255) * 5 + 127) / 255;
            } else {
                v = ((((p >> 16) & 255) * out.red_max + 127) / 255) << out.red_shift |
                    ((((p >> 8) & 255) * out.green_max + 127) / 255) << out.green_shift |
                    (((p & 255) * out.blue_max + 127) / 255) << out.blue_shift;
                if (out.big_endian)
                    v = ob == 2 ? ((v & 0xFF) << 8 | v >> 8) : __builtin_bswap32(v);
            }
            std::memcpy(dst.data() + i * ob, &v, ob);
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetLabel(names[state.range(0)]);
    state.SetItemsProcessed(int64_t(state.iterations()) * W * H);
}
BENCHMARK(BM_PlainLoop)->DenseRange(0, 4);

} // namespace

BENCHMARK_MAIN();
