#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/sysmon.h>

#include <gtest/gtest.h>

namespace {

using mirn::sysmon_detail::parse_proc_stat;

TEST(Sysmon, CpuLoadAveragesTheBusyShareSinceTheLastSample)
{
    mirn::max_cpu_load_ctx ctx;
    ctx.cpus = parse_proc_stat("cpu  9 9 9 9\ncpu0 100 0 100 800 0\ncpu1 0 0 0 1000\n");
    ASSERT_EQ(ctx.cpus.size(), 2u);
    EXPECT_EQ(ctx.cpus[0].total, 1000u);
    // cpu0: 100 busy of 200 ticks (50); cpu1: unchanged (0); cpu2 new (0).
    const auto next = parse_proc_stat("cpu0 150 0 150 900\ncpu1 0 0 0 1000\ncpu2 5 0 5 5\n");
    EXPECT_EQ(mirn::sysmon_detail::cpu_load_step(ctx, next), 17); // 50 / 3 + 0.5
    EXPECT_EQ(ctx.cpus.size(), 3u);

    mirn::max_cpu_load_ctx *live = nullptr;
    EXPECT_EQ(mirn::current_cpu_load(live), 0);
    ASSERT_NE(live, nullptr);
    const int load = mirn::current_cpu_load(live);
    EXPECT_GE(load, 0);
    EXPECT_LE(load, 100);
    mirn::max_cpu_load_clear(live);
    EXPECT_EQ(live, nullptr);
    mirn::max_cpu_load_clear(live);
}

TEST(Sysmon, ProfilerVersionAndCpuDescriptions)
{
    EXPECT_EQ(mirn::sysmon_detail::profiler_system_version("A: 1\n  System Version:  macOS 11 : x \nSystem Version: last\n"),
              "last");
    EXPECT_EQ(mirn::sysmon_detail::profiler_system_version("Kernel Version: Darwin\n"), "");
    EXPECT_EQ(mirn::sysmon_detail::cpu_description("Intel", 2300000000ull), "Intel (2300 MHz)");
    EXPECT_EQ(mirn::sysmon_detail::cpu_description("Intel", 0), "Intel");
    std::vector<std::string> cpus{"kept"};
    mirn::cpu_info(cpus);
    ASSERT_GE(cpus.size(), 2u);
    EXPECT_EQ(cpus[0], "kept");
    for (size_t i = 2; i < cpus.size(); ++i)
        EXPECT_EQ(cpus[i], cpus[1]);
}

TEST(Sysmon, VolumeMemoryUptimeAndCounters)
{
    uint64_t free_b = 0, total = 0;
    mirn::disk_space(free_b, total, "");
    EXPECT_GT(total, 0u);
    EXPECT_LE(free_b, total);
    EXPECT_THROW(mirn::disk_space(free_b, total, "/no/such/volume"), mirn::exception);

    uint64_t est = 1, mem = 0, unused = 1, page = 0;
    mirn::memory_status(est, mem, unused, page);
    EXPECT_GT(mem, 0u);
    EXPECT_LE(est, mem);
    EXPECT_EQ(unused, 0u);
    EXPECT_GT(page, 0u);
    EXPECT_GT(mirn::uptime(), 0);

    std::map<std::string, mirn::net_usage_stat> stats{{"other", {1, 2}}};
    mirn::net_usage_stats(stats);
    EXPECT_EQ(stats.count("lo"), 0u);
    EXPECT_EQ(stats["other"].sent, 2u);
}

} // namespace
