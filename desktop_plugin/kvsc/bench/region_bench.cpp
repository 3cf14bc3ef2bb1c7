// Region union and subtraction per operation on the same random boxes, next
// to pixman's region32 operations (a benchmark peer only).
#include <kvsc/region.h>

#include <benchmark/benchmark.h>
#include <pixman.h>

#include <random>
#include <vector>

namespace {

// The fixed seed makes the same n give the same boxes on every call, and a shorter list is the
// start of a longer one, so both libraries get identical input. The braces draw x, y, width and
// height in that order. Sizes run from 1 to 64, so no box is empty; the right edge reaches at most
// 1899 + 64 = 1963.
std::vector<kvsc::Rect> boxes(int n)
{
    std::mt19937 rng(11);
    std::vector<kvsc::Rect> v;
    for (int i = 0; i < n; ++i)
        v.push_back(kvsc::Rect{int(rng() % 1900), int(rng() % 1060), int(1 + rng() % 64), int(1 + rng() % 64)});
    return v;
}

// Builds a region of `state.range(0)` boxes, then unions (or subtracts) each
// box of a second set into it, one operation at a time.
template <bool Subtract>
void BM_Kvsc(benchmark::State &state)
{
    const auto base = boxes(int(state.range(0)));
    const auto ops = boxes(256);
    kvsc::Region start;
    for (const auto &r : base)
        start.add_rect(r);
    for (auto _ : state) {
        // Each pass works on a fresh copy, because the operations accumulate in r and would
        // otherwise change the next pass's starting region. The copy is timed, as in BM_Pixman.
        kvsc::Region r = start;
        for (const auto &b : ops) {
            const kvsc::Region one(b);
            if (Subtract)
                r.subtract(one);
            else
                r.union_with(one);
        }
        benchmark::DoNotOptimize(r.num_rects());
    }
    // Counts 256 items per pass, so the reported rate is per box operation, not per pass.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ops.size()));
}

template <bool Subtract>
void BM_Pixman(benchmark::State &state)
{
    const auto base = boxes(int(state.range(0)));
    const auto ops = boxes(256);
    pixman_region32_t start;
    pixman_region32_init(&start);
    for (const auto &r : base)
        pixman_region32_union_rect(&start, &start, r.x, r.y, unsigned(r.width), unsigned(r.height));
    for (auto _ : state) {
        pixman_region32_t r;
        // pixman_region32_copy reads the destination's existing state, so r must be initialised
        // first.
        pixman_region32_init(&r);
        pixman_region32_copy(&r, &start);
        for (const auto &b : ops) {
            pixman_region32_t one;
            pixman_region32_init_rect(&one, b.x, b.y, unsigned(b.width), unsigned(b.height));
            if (Subtract)
                pixman_region32_subtract(&r, &r, &one);
            else
                pixman_region32_union(&r, &r, &one);
            pixman_region32_fini(&one);
        }
        benchmark::DoNotOptimize(pixman_region32_n_rects(&r));
        // Frees the box storage r gathered in this pass; without it every iteration would leak.
        pixman_region32_fini(&r);
    }
    pixman_region32_fini(&start);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ops.size()));
}

// The argument sets only the number of starting boxes; each pass applies 256 operations either
// way.
BENCHMARK(BM_Kvsc<false>)->Name("kvsc_union")->Arg(16)->Arg(256);
BENCHMARK(BM_Pixman<false>)->Name("pixman_union")->Arg(16)->Arg(256);
BENCHMARK(BM_Kvsc<true>)->Name("kvsc_subtract")->Arg(16)->Arg(256);
BENCHMARK(BM_Pixman<true>)->Name("pixman_subtract")->Arg(16)->Arg(256);

} // namespace

BENCHMARK_MAIN();
