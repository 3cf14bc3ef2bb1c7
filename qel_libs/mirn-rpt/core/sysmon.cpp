#include "sysmon.h"

#include "errlog.h"
#include "exception.h"
#include "signals.h"
#include "strings.h"
#include "system_root.h"

#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/data/xstd_text.h>

#include <net/if.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

namespace mirn {

namespace {

bool read_text(const char *path, std::string &out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

uint64_t meminfo_kb(const std::string &text, const char *key)
{
    const std::string k = std::string("\n") + key + ":";
    const size_t at = ("\n" + text).find(k);
    if (at == std::string::npos)
        return 0;
    return std::strtoull(text.c_str() + at + k.size() - 1, nullptr, 10);
}

} // namespace

void init_sysmon() {}

void disk_space(uint64_t &free_bytes, uint64_t &total_bytes, std::string path)
{
    if (path.empty())
        path = get_current_dir();
    struct statvfs s{};
    if (statvfs(path.c_str(), &s) != 0)
        throw exception::function("disk_space");
    const uint64_t blocks = geteuid() == 0 ? s.f_bfree : s.f_bavail;
    free_bytes = blocks * s.f_frsize;
    total_bytes = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
}

void net_usage_stats(std::map<std::string, net_usage_stat> &stats)
{
    std::string text;
    if (!read_text("/proc/net/dev", text))
        return;
    std::map<std::string, net_usage_stat> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        trim(&name);
        if (name.empty())
            continue;
        std::string flags;
        if (read_text(("/sys/class/net/" + name + "/flags").c_str(), flags) &&
            (std::strtoul(flags.c_str(), nullptr, 16) & IFF_LOOPBACK))
            continue;
        std::istringstream f(line.substr(colon + 1));
        uint64_t v[9] = {};
        for (auto &x : v)
            f >> x;
        if (!f)
            continue;
        found[name] = net_usage_stat{v[0], v[8]};
    }
    for (auto &e : found)
        stats[e.first] = e.second;
}

void memory_status(uint64_t &free_estimate, uint64_t &total, uint64_t &unused, uint64_t &page_size)
{
    free_estimate = total = unused = page_size = 0;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long ps = sysconf(_SC_PAGESIZE);
    if (pages > 0 && ps > 0)
        total = static_cast<uint64_t>(pages) * static_cast<uint64_t>(ps);
    if (ps > 0)
        page_size = static_cast<uint64_t>(ps);
    std::string text;
    if (!read_text("/proc/meminfo", text) || meminfo_kb(text, "MemTotal") == 0) {
        errlog("OS X Mem Stat").log(0, "Failed to get VM statistics.");
        free_estimate = total;
        return;
    }
    // Active and unevictable pages stand for the active and wired ones.
    const uint64_t used = (meminfo_kb(text, "Active") + meminfo_kb(text, "Unevictable")) * 1024;
    free_estimate = total > used ? total - used : 0;
}

long long uptime()
{
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        throw exception::function("uptime");
    return static_cast<long long>(ts.tv_sec);
}

std::string run_uname(std::string option)
{
    const std::string fixed = system_path("/usr/bin/uname");
    const std::string program = file_exists(fixed) ? fixed : "uname";
    std::string out;
    try {
        process p(program, {option});
        while (p.read(&process::string_reader, &out, 10)) {
        }
    } catch (const exception &) {
    }
    xstd::chomp(out);
    return out;
}

namespace sysmon_detail {

std::string profiler_system_version(const std::string &report)
{
    std::vector<std::string> lines;
    get_lines(report, lines);
    std::map<std::string, std::string> pairs;
    for (const auto &l : lines) {
        const size_t colon = l.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = l.substr(0, colon), value = l.substr(colon + 1);
        trim(&key);
        trim(&value);
        pairs[key] = value;
    }
    auto it = pairs.find("System Version");
    return it == pairs.end() ? "" : it->second;
}

std::string cpu_description(const std::string &name, uint64_t hz)
{
    if (hz == 0)
        return name;
    return name + " (" + std::to_string(hz / 1000000) + " MHz)";
}

std::map<int32_t, max_cpu_load_ctx::ticks> parse_proc_stat(const std::string &text)
{
    std::map<int32_t, max_cpu_load_ctx::ticks> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || !isdigit(static_cast<unsigned char>(line[3])))
            continue;
        std::istringstream f(line.substr(3));
        int32_t index = 0;
        uint64_t user = 0, nice = 0, system = 0, idle = 0;
        f >> index >> user >> nice >> system >> idle;
        if (!f)
            continue;
        user += nice;
        out[index] = max_cpu_load_ctx::ticks{system, user, user + system + idle};
    }
    return out;
}

int cpu_load_step(max_cpu_load_ctx &ctx, const std::map<int32_t, max_cpu_load_ctx::ticks> &sample)
{
    uint64_t sum = 0;
    for (const auto &c : sample) {
        auto old = ctx.cpus.find(c.first);
        if (old == ctx.cpus.end() || c.second.total == old->second.total)
            continue;
        const uint64_t busy = (c.second.user - old->second.user) + (c.second.system - old->second.system);
        sum += busy * 100 / (c.second.total - old->second.total);
    }
    ctx.cpus = sample;
    if (sample.empty())
        return 0;
    const double avg = static_cast<double>(sum) / static_cast<double>(sample.size()) + 0.5;
    return std::clamp(static_cast<int>(avg), 0, 100);
}

} // namespace sysmon_detail

std::string osname(bool use_profiler)
{
    if (use_profiler) {
        std::string report;
        appender a{&appender::fn_append_impl_<std::string>, &report};
        popen_readall_noerr(a, system_path("/usr/sbin/system_profiler"), {"SPSoftwareDataType"});
        std::string v = sysmon_detail::profiler_system_version(report);
        if (!v.empty())
            return v;
    }
    return run_uname("-s") + " " + run_uname("-r") + ", " + run_uname("-v");
}

void cpu_info(std::vector<std::string> &out)
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1)
        throw exception::function("cpu_info");
    std::string name;
    utsname u{};
    if (::uname(&u) == 0)
        name = u.machine;
    std::string text;
    double mhz = 0;
    if (read_text("/proc/cpuinfo", text)) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string key = line.substr(0, colon), value = line.substr(colon + 1);
            trim(&key);
            trim(&value);
            if (key == "model name" && !value.empty()) {
                name = value;
            } else if (key == "cpu MHz" && mhz == 0) {
                mhz = std::strtod(value.c_str(), nullptr);
            }
        }
    }
    uint64_t hz = static_cast<uint64_t>(mhz * 1000000.0);
    std::string khz;
    if (read_text("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", khz))
        hz = std::strtoull(khz.c_str(), nullptr, 10) * 1000;
    const std::string d = sysmon_detail::cpu_description(name, hz);
    for (long i = 0; i < n; ++i)
        out.push_back(d);
}

int current_cpu_load(max_cpu_load_ctx *&ctx)
{
    std::string text;
    read_text("/proc/stat", text);
    auto sample = sysmon_detail::parse_proc_stat(text);
    if (!ctx) {
        ctx = new max_cpu_load_ctx;
        ctx->cpus = std::move(sample);
        return 0;
    }
    return sysmon_detail::cpu_load_step(*ctx, sample);
}

void max_cpu_load_clear(max_cpu_load_ctx *&ctx)
{
    delete ctx;
    ctx = nullptr;
}

} // namespace mirn
