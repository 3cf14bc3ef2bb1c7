#pragma once
// The computer's state for the system-information plug-in: volume space,
// network byte counters, memory, uptime, system name and version, CPU
// descriptions and load. Everything is read fresh from the system on each
// call; the only state is the CPU-load sampling context its caller owns.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mirn {

struct net_usage_stat {
    uint64_t received = 0;
    uint64_t sent = 0;
};

struct max_cpu_load_ctx {
    struct ticks {
        uint64_t system = 0;
        uint64_t user = 0;
        uint64_t total = 0; // user + system + idle
    };
    std::map<int32_t, ticks> cpus;
};

void init_sysmon();
// An empty path is the current directory; throws "disk_space". As root the
// free space counts the blocks kept for the superuser too.
void disk_space(uint64_t &free_bytes, uint64_t &total_bytes, std::string path);
// Sets map[name] for every non-loopback interface; other entries stay. A
// failure leaves the map as it was.
void net_usage_stats(std::map<std::string, net_usage_stat> &stats);
// free estimate, physical size, (unused, 0), page size.
void memory_status(uint64_t &free_estimate, uint64_t &total, uint64_t &unused, uint64_t &page_size);
// Seconds since the system started; throws "uptime".
long long uptime();
// The uname tool's answer to one option, without trailing line ends; ""
// when it cannot be run.
std::string run_uname(std::string option);
// The profiler's "System Version" when asked and present, else
// "<kernel> <release>, <version>" from uname.
std::string osname(bool use_profiler);
// One description per logical CPU; throws "cpu_info".
void cpu_info(std::vector<std::string> &out);
// Busy share of all CPUs since the previous call, 0 to 100; the first call
// (null context) makes the context and returns 0.
int current_cpu_load(max_cpu_load_ctx *&ctx);
void max_cpu_load_clear(max_cpu_load_ctx *&ctx);

namespace sysmon_detail {
// Per-CPU ticks from the text of /proc/stat.
std::map<int32_t, max_cpu_load_ctx::ticks> parse_proc_stat(const std::string &text);
// One load step over a fresh sample; replaces the context's sample.
int cpu_load_step(max_cpu_load_ctx &ctx, const std::map<int32_t, max_cpu_load_ctx::ticks> &sample);
// "System Version" of a profiler report, "" when missing.
std::string profiler_system_version(const std::string &report);
// "<name> (<MHz> MHz)" or the name alone when the frequency is 0.
std::string cpu_description(const std::string &name, uint64_t hz);
} // namespace sysmon_detail

} // namespace mirn
