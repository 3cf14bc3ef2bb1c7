// The system-information plug-in's costs, each next to its baseline in the
// same run: every item collected once beside reading /proc/stat,
// /proc/meminfo and getifaddrs directly; a report packed into its message
// beside zlib's gzip alone; and one minute of level-11 tracking answered
// (every level's items at its period, packed into replies) beside a plain
// loop reading the same sources at the same periods. The tracking figures
// times 60 are CPU seconds per hour.
#include <qel_light/plugins/sysinfo/sysinfo_collector.h>
#include <qel_light/plugins/sysinfo/sysinfo_messages.h>

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/data/compress.h>

#include <benchmark/benchmark.h>

#include <ifaddrs.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using qeljson::element;

mirn::refc_obj<qel_sysinfo::sysinfo_i> &collector()
{
    static mirn::init *library = new mirn::init(nullptr); // kept for the process
    (void)library;
    static mirn::refc_obj<qel_sysinfo::sysinfo_i> c = qel_sysinfo::get_sysinfo();
    return c;
}

const std::set<std::string> k_every{"cpu_usage", "network_speed", "memory", "AC", "network", "uptime", "volumes",
                                    "displays"};

std::string slurp(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

size_t direct_reads()
{
    size_t n = slurp("/proc/stat").size() + slurp("/proc/meminfo").size();
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) == 0) {
        for (ifaddrs *a = all; a; a = a->ifa_next)
            ++n;
        ::freeifaddrs(all);
    }
    return n;
}

void BM_GetItemsEvery(benchmark::State &state)
{
    auto &c = collector();
    for (auto _ : state)
        benchmark::DoNotOptimize(c->get_items(k_every));
}
BENCHMARK(BM_GetItemsEvery);

void BM_BaselineDirectReads(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(direct_reads());
}
BENCHMARK(BM_BaselineDirectReads);

// A report-like text: the XML of a whole-computer report, 4 MiB.
const std::string &report_text()
{
    static const std::string text = [] {
        std::string one = "<dict><key>_name</key><string>item</string><key>value</key><string>";
        std::string out;
        for (int i = 0; out.size() < (4u << 20); ++i)
            out += one + std::to_string(i * 7919) + "</string></dict>\n";
        return out;
    }();
    return text;
}

void BM_ReportPacking(benchmark::State &state)
{
    const std::string &text = report_text();
    for (auto _ : state) {
        mirn::netbuf gz;
        mirn::zlib_compress z(true);
        z.push(gz, text.data(), (unsigned long)text.size());
        z.finish(gz);
        benchmark::DoNotOptimize(plugin_sysinfo::msg::report(1, gz, "mac"));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReportPacking)->Unit(benchmark::kMillisecond);

void BM_BaselineZlibGzip(benchmark::State &state)
{
    const std::string &text = report_text();
    std::string out(deflateBound(nullptr, uLong(text.size())) + 64, '\0');
    for (auto _ : state) {
        z_stream s{};
        deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
        s.avail_in = uInt(text.size());
        s.next_out = reinterpret_cast<Bytef *>(out.data());
        s.avail_out = uInt(out.size());
        deflate(&s, Z_FINISH);
        deflateEnd(&s);
        benchmark::DoNotOptimize(s.total_out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_BaselineZlibGzip)->Unit(benchmark::kMillisecond);

// One minute of polls: high every 2 s, medium every 5 s, low every 10 s.
constexpr int k_per_minute[3] = {30, 12, 6};
const char *const k_levels[3] = {"high", "medium", "low"};

void BM_TrackingMinute(benchmark::State &state)
{
    auto &c = collector();
    for (auto _ : state)
        for (int g = 0; g < 3; ++g)
            for (int i = 0; i < k_per_minute[g]; ++i)
                benchmark::DoNotOptimize(
                    plugin_sysinfo::msg::items_reply(c->get_items(qel_sysinfo::group_items(g)), k_levels[g]));
}
BENCHMARK(BM_TrackingMinute)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same sources read plainly: /proc/stat and /proc/meminfo and the
// interface table for the high level, the power and network folders for the
// medium one, /proc/uptime and the mount table for the low one.
void BM_BaselineTrackingMinute(benchmark::State &state)
{
    for (auto _ : state) {
        size_t n = 0;
        for (int i = 0; i < k_per_minute[0]; ++i)
            n += direct_reads();
        for (int i = 0; i < k_per_minute[1]; ++i) {
            ifaddrs *all = nullptr;
            if (::getifaddrs(&all) == 0)
                ::freeifaddrs(all);
            n += slurp("/sys/class/net/lo/operstate").size();
        }
        for (int i = 0; i < k_per_minute[2]; ++i)
            n += slurp("/proc/uptime").size() + slurp("/proc/self/mountinfo").size();
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_BaselineTrackingMinute)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace

BENCHMARK_MAIN();
