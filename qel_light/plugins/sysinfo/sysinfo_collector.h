#pragma once
// qel_sysinfo: the collectors behind the system-information plug-in: the
// computer's summary and the named items (load, memory, network speed,
// power, network services, uptime, volumes, displays) a peer asks for once
// or tracks.
//
// Guarantees:
// - get_info and get_items run on the caller's thread; start_tracking,
//   stop_tracking and the repeating tracking tasks run on the collector's own
//   queued executor, one at a time. The CPU sample and the network counters
//   they share are guarded by the collector's mutex.
// - No collector throws for a missing system facility: each logs under the
//   tag "system information" and gives an empty or partial result. Only a
//   failing host-name lookup ends get_info with an exception.
// - A tracking task holds its listener and the collector until it is
//   cancelled by stop_tracking (or by the next start_tracking).
#include <platform/display/x11_display.h>
#include <platform/power/power_sources.h>
#include <platform/sysconfig/dynamic_store.h>
#include <platform/volumes/mounted_volumes.h>

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/core/sysmon.h>
#include <mirn-rpt/data/json_element.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qel_sysinfo {

using element = qeljson::element;

// The running system's version, read once from SystemVersion.plist. A
// missing file is 10.15.7 (as the base library counts it); an unreadable one
// leaves every string empty and every number 0.
struct os_informations {
    int32_t major = 0, minor = 0, patch = 0;
    std::string build, name, version;
    static os_informations read();
    // major, minor and patch from version ("10.6" gives 10, 6, 0).
    void init_version();
};

// The receiver of pushed tracking figures.
class track_func : public mirn::refc_obj_class {
public:
    virtual void on_data(const element &items, int32_t group) = 0;
};

// Where the figures come from: the system through core/sysmon.h and the
// platform/ stand-ins, or a test's own.
class sources {
public:
    virtual ~sources() = default;
    virtual void hostname(std::string &host, std::string &domain);
    virtual std::string osname();
    virtual void cpu_info(std::vector<std::string> &out);
    // Throws on failure.
    virtual void memory_status(uint64_t &available, uint64_t &total);
    virtual int cpu_load(mirn::max_cpu_load_ctx *&sample);
    virtual void net_usage(std::map<std::string, mirn::net_usage_stat> &stats);
    virtual long long uptime();
    virtual std::map<std::string, std::string> mac_table();
    // Null when no session can be had.
    virtual std::shared_ptr<const platform::sysconfig::dynamic_store> open_store();
    virtual platform::power::sources power();
    virtual bool volumes(std::vector<platform::volumes::volume> &out);
    virtual bool volume_size(const std::string &path, uint64_t &total, uint64_t &free_bytes);
    // The file system of the current directory; throws on failure.
    virtual void disk_space(uint64_t &free_bytes, uint64_t &total);
    // Throws mirn::exception when the display list cannot be had.
    virtual std::vector<platform::display::display_info> displays();
};

// When tracking work comes due: the scheduler by default; tests step it.
class clock {
public:
    virtual ~clock() = default;
    // A future that completes `ms` from now; cancelling `id` fails it.
    virtual mirn::fut<int> after(int64_t ms, int64_t &id) = 0;
    // Runs `r` on `e` at once and then `ms` after each run ends; the id
    // cancels it. Ids of timers and tasks never clash.
    virtual int64_t repeat(int64_t ms, const mirn::executor &e, const mirn::runnable &r) = 0;
    virtual void cancel(int64_t id) = 0;
};
std::shared_ptr<clock> tracking_clock();
// Null puts the scheduler back.
void set_tracking_clock(std::shared_ptr<clock> c);

class sysinfo_i : public mirn::refc_obj_class {
public:
    virtual element get_info() = 0;
    virtual void start_tracking(const mirn::refc_obj<track_func> &listener) = 0;
    virtual void stop_tracking() = 0;
    virtual element get_items(const std::set<std::string> &names) = 0;
};

mirn::refc_obj<sysinfo_i> get_sysinfo();
mirn::refc_obj<sysinfo_i> get_sysinfo(std::shared_ptr<sources> from);

// The items of a tracking group (0 high, 1 medium, 2 low) and its period.
const std::set<std::string> &group_items(int32_t group);
int64_t group_period_ms(int32_t group);

// The text of a battery's charge: current / max * 100 in the standard
// stream's default format and "%", or "0%" when either is 0.
std::string capacity_percent(long long current, long long max);

} // namespace qel_sysinfo
