// Byte buffer throughput beside std::string and std::deque<char> doing the
// same work, and how many bytes each copies per byte it delivers when a
// stream of small appends is drained in network-sized runs.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/netbuf_storage.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

using mirn::netbuf;

namespace {

void caches() { netbuf::init({false, true}); }

// Append n bytes, take n bytes: a queue in steady state.
void BM_NetbufAppendTake(benchmark::State &state)
{
    caches();
    const int n = int(state.range(0));
    std::vector<char> in(static_cast<size_t>(n), 'x');
    std::vector<char> out(static_cast<size_t>(n));
    netbuf b;
    for (auto _ : state) {
        b.append(in.data(), n);
        b.take_front(out.data(), n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_NetbufAppendTake)->Arg(1)->Arg(1400)->Arg(65536);

void BM_StringAppendTake(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    std::vector<char> in(n, 'x'), out(n);
    std::string b;
    for (auto _ : state) {
        b.append(in.data(), n);
        std::memcpy(out.data(), b.data(), n);
        b.erase(0, n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_StringAppendTake)->Arg(1)->Arg(1400)->Arg(65536);

void BM_DequeAppendTake(benchmark::State &state)
{
    const size_t n = size_t(state.range(0));
    std::vector<char> in(n, 'x'), out(n);
    std::deque<char> b;
    for (auto _ : state) {
        b.insert(b.end(), in.begin(), in.end());
        std::copy(b.begin(), b.begin() + std::ptrdiff_t(n), out.begin());
        b.erase(b.begin(), b.begin() + std::ptrdiff_t(n));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_DequeAppendTake)->Arg(1)->Arg(1400)->Arg(65536);

// Sharing a buffer into another costs a reference per run, not a copy.
void BM_NetbufShareAppend(benchmark::State &state)
{
    caches();
    netbuf payload = netbuf::from_string(std::string(size_t(state.range(0)), 'p'));
    for (auto _ : state) {
        netbuf frame;
        frame.append("hdr", 3);
        frame.append(payload);
        benchmark::DoNotOptimize(frame.get_ptr());
    }
}
BENCHMARK(BM_NetbufShareAppend)->Arg(1400)->Arg(65536);

constexpr int message = 90;
constexpr int run = 1400;

// Producer appends 90-byte messages; the consumer sends 1400-byte runs.
// Copies counted: every appended byte once, plus what the containers move
// or merge on the way out (the consumer reads the run in place when it can).
void BM_StreamNetbuf(benchmark::State &state)
{
    caches();
    char msg[message];
    std::memset(msg, 'm', sizeof msg);
    netbuf b;
    double copied = 0, delivered = 0;
    for (auto _ : state) {
        b.append(msg, message);
        copied += message;
        while (b.size() >= run) {
            auto *s = static_cast<const netbuf_imp::state *>(b.get_ptr());
            size_t views_before = s->views.size();
            const char *p;
            int n;
            b.front(p, n, run);
            if (s->views.size() < views_before)
                copied += n; // a merge copied the run
            int take = n < run ? n : run;
            benchmark::DoNotOptimize(p);
            b.erase_front(take);
            delivered += take;
        }
    }
    state.counters["copied_per_byte"] = copied / delivered;
}
BENCHMARK(BM_StreamNetbuf);

void BM_StreamString(benchmark::State &state)
{
    char msg[message];
    std::memset(msg, 'm', sizeof msg);
    std::string b;
    double copied = 0, delivered = 0;
    for (auto _ : state) {
        b.append(msg, message);
        copied += message;
        while (b.size() >= size_t(run)) {
            benchmark::DoNotOptimize(b.data());
            b.erase(0, run);
            copied += double(b.size()); // the rest moves to the front
            delivered += run;
        }
    }
    state.counters["copied_per_byte"] = copied / delivered;
}
BENCHMARK(BM_StreamString);

void BM_StreamDeque(benchmark::State &state)
{
    char msg[message];
    std::memset(msg, 'm', sizeof msg);
    std::deque<char> b;
    std::vector<char> out(run);
    double copied = 0, delivered = 0;
    for (auto _ : state) {
        b.insert(b.end(), msg, msg + message);
        copied += message;
        while (b.size() >= size_t(run)) {
            // Not contiguous: the run is copied out before it can be sent.
            std::copy(b.begin(), b.begin() + run, out.begin());
            copied += run;
            b.erase(b.begin(), b.begin() + run);
            delivered += run;
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["copied_per_byte"] = copied / delivered;
}
BENCHMARK(BM_StreamDeque);

} // namespace

BENCHMARK_MAIN();
