#include "sysinfo_collector.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/net/util_sock.h>

#include <algorithm>
#include <mutex>
#include <sstream>

namespace qel_sysinfo {

namespace {

const mirn::errlog g_log("system information");

element text(const std::string &s)
{
    element e;
    e.make_string() = s;
    return e;
}

element number(long long n)
{
    element e;
    e.make_number() = n;
    return e;
}

class scheduler_clock final : public clock {
public:
    mirn::fut<int> after(int64_t ms, int64_t &id) override
    {
        return mirn::ptimer(mirn::relative_time_now() + ms, &id);
    }
    int64_t repeat(int64_t ms, const mirn::executor &e, const mirn::runnable &r) override
    {
        int64_t id = 0;
        mirn::schedule_task_executor(&id, ms, mirn::task_every_now, e, r);
        return id;
    }
    void cancel(int64_t id) override { mirn::cancel_task(id); }
};

std::mutex g_clock_lock;
std::shared_ptr<clock> g_clock;

// A value of a store dictionary as text, or empty when missing or not text.
std::optional<std::string> text_of(const element &dict, const std::string &key)
{
    const element::object_t *o = dict.object_value();
    if (!o)
        return std::nullopt;
    auto it = o->find(key);
    if (it == o->end())
        return std::nullopt;
    if (const std::string *s = it->second.string_value())
        return *s;
    return std::nullopt;
}

bool flag_of(const element &dict, const std::string &key)
{
    const element *v = dict.c_get(key);
    return v && v->number_value() && *v->number_value() != 0;
}

struct union_rect {
    long long x = 0, y = 0, w = -1, h = -1;
    void merge(long long ox, long long oy, long long ow, long long oh)
    {
        if (ow < 0 || oh < 0)
            return;
        if (w < 0 || h < 0) {
            x = ox, y = oy, w = ow, h = oh;
            return;
        }
        const long long right = std::max(x + w, ox + ow), bottom = std::max(y + h, oy + oh);
        x = std::min(x, ox);
        y = std::min(y, oy);
        w = right - x;
        h = bottom - y;
    }
};

} // namespace

// ---- the system's sources

void sources::hostname(std::string &host, std::string &domain) { xstd::get_hostname(host, domain); }
std::string sources::osname() { return mirn::osname(false); }
void sources::cpu_info(std::vector<std::string> &out) { mirn::cpu_info(out); }
void sources::memory_status(uint64_t &available, uint64_t &total)
{
    uint64_t unused = 0, page = 0;
    mirn::memory_status(available, total, unused, page);
}
int sources::cpu_load(mirn::max_cpu_load_ctx *&sample) { return mirn::current_cpu_load(sample); }
void sources::net_usage(std::map<std::string, mirn::net_usage_stat> &stats) { mirn::net_usage_stats(stats); }
long long sources::uptime() { return mirn::uptime(); }
std::map<std::string, std::string> sources::mac_table() { return platform::sysconfig::hardware_addresses(); }
std::shared_ptr<const platform::sysconfig::dynamic_store> sources::open_store()
{
    return platform::sysconfig::dynamic_store::create("MirnSysmon");
}
platform::power::sources sources::power() { return platform::power::copy_power_sources(); }
bool sources::volumes(std::vector<platform::volumes::volume> &out) { return platform::volumes::mounted_volumes(out); }
bool sources::volume_size(const std::string &path, uint64_t &total, uint64_t &free_bytes)
{
    return platform::volumes::file_system_size(path, total, free_bytes);
}
void sources::disk_space(uint64_t &free_bytes, uint64_t &total) { mirn::disk_space(free_bytes, total, std::string()); }
std::vector<platform::display::display_info> sources::displays()
{
    platform::display::connection c(nullptr);
    return c.displays(128);
}

// ---- the clock

std::shared_ptr<clock> tracking_clock()
{
    std::lock_guard<std::mutex> l(g_clock_lock);
    if (!g_clock)
        g_clock = std::make_shared<scheduler_clock>();
    return g_clock;
}

void set_tracking_clock(std::shared_ptr<clock> c)
{
    std::lock_guard<std::mutex> l(g_clock_lock);
    g_clock = std::move(c);
}

// ---- versions

void os_informations::init_version()
{
    std::vector<std::string> parts;
    tokenize(&parts, version, '.');
    auto part = [&](size_t i) {
        if (i >= parts.size())
            return 0;
        int32_t v = 0;
        for (char c : parts[i]) {
            if (c < '0' || c > '9' || v > 100000000)
                break;
            v = v * 10 + (c - '0');
        }
        return int(v);
    };
    major = part(0);
    minor = part(1);
    patch = part(2);
}

os_informations os_informations::read()
{
    os_informations o;
    std::map<std::string, std::string> entries;
    switch (mirn::read_system_version(entries)) {
    case mirn::system_version_file::found:
        o.name = entries["ProductName"];
        o.build = entries["ProductBuildVersion"];
        o.version = entries["ProductVersion"];
        break;
    case mirn::system_version_file::missing:
        // No Linux machine has the file: the release the base library counts it as.
        o.name = "Mac OS X";
        o.version = "10.15.7";
        break;
    case mirn::system_version_file::unreadable:
        break;
    }
    o.init_version();
    return o;
}

// ---- groups

const std::set<std::string> &group_items(int32_t group)
{
    static const std::set<std::string> high{"cpu_usage", "network_speed", "memory"};
    static const std::set<std::string> medium{"AC", "network"};
    static const std::set<std::string> low{"uptime", "volumes", "displays"};
    static const std::set<std::string> none;
    return group == 0 ? high : group == 1 ? medium : group == 2 ? low : none;
}

int64_t group_period_ms(int32_t group) { return group == 0 ? 2000 : group == 1 ? 5000 : 10000; }

std::string capacity_percent(long long current, long long max)
{
    if (current == 0 || max == 0)
        return "0%";
    std::ostringstream out;
    out << double(current) / double(max) * 100 << "%";
    return out.str();
}

namespace {

class sysinfo_impl final : public sysinfo_i {
public:
    explicit sysinfo_impl(std::shared_ptr<sources> from)
        : m_sources(std::move(from)), m_os(os_informations::read()), m_executor(mirn::scheduler_pool())
    {
    }
    ~sysinfo_impl() override { mirn::max_cpu_load_clear(m_cpu); }

    element get_info() override
    {
        element info;
        info.make_object();
        std::string host, domain;
        m_sources->hostname(host, domain);
        info["host"] = text(host);
        info["domain"] = text(domain);
        info["osname"] = text(m_sources->osname());
        element &os = info["os"];
        os.make_object();
        os["name"] = text(m_os.name);
        os["version"] = text(m_os.version);
        os["build"] = text(m_os.build);
        try {
            std::vector<std::string> cpus;
            m_sources->cpu_info(cpus);
            element list;
            auto &items = list.make_array();
            for (const std::string &c : cpus)
                items.push_back(text(c));
            info["cpu_count"] = number((long long)cpus.size());
            info["cpu_info"] = list;
        } catch (...) {
        }
        try {
            uint64_t available = 0, total = 0;
            m_sources->memory_status(available, total);
            info["ram_total"] = text(mirn::nice_bytes(total, false));
        } catch (...) {
            g_log.log(0, "Could not get memory status");
        }
        return info;
    }

    element get_items(const std::set<std::string> &names) override
    {
        element out;
        out.make_object();
        auto wanted = [&](const char *n) { return names.count(n) != 0; };
        if (wanted("cpu_usage"))
            out["cpu_usage"] = number(cpu_usage_item());
        if (wanted("network_speed"))
            out["network_speed"] = network_speed_item();
        if (wanted("memory"))
            out["memory"] = number(memory_item());
        if (wanted("AC"))
            out["AC"] = tracking_battery_info();
        if (wanted("network"))
            out["network"] = tracking_network_info();
        if (wanted("uptime"))
            out["uptime"] = uptime_item();
        if (wanted("volumes"))
            out["volumes"] = tracking_volumes_data();
        if (wanted("displays"))
            out["displays"] = tracking_display_info();
        if (wanted("sys_info"))
            out["sys_info"] = get_info();
        return out;
    }

    void start_tracking(const mirn::refc_obj<track_func> &listener) override
    {
        mirn::refc_obj<sysinfo_impl> self(this);
        m_executor.post([self, listener] {
            self->stop_now();
            for (int32_t group = 0; group < 3; ++group) {
                mirn::refc_obj<sysinfo_impl> s = self;
                mirn::refc_obj<track_func> l = listener;
                self->m_tasks[group] = tracking_clock()->repeat(
                    group_period_ms(group), self->m_executor.as_executor(),
                    mirn::runnable::make([s, l, group] { s->track_group(group, l); }));
            }
        });
    }

    void stop_tracking() override
    {
        mirn::refc_obj<sysinfo_impl> self(this);
        m_executor.post([self] { self->stop_now(); });
    }

private:
    void stop_now()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            mirn::max_cpu_load_clear(m_cpu);
        }
        for (int64_t &id : m_tasks) {
            if (id != 0) {
                try {
                    tracking_clock()->cancel(id);
                } catch (...) {
                }
                id = 0;
            }
        }
    }

    void track_group(int32_t group, const mirn::refc_obj<track_func> &listener)
    {
        try {
            element items = get_items(group_items(group));
            listener->on_data(items, group);
        } catch (...) {
        }
    }

    long long cpu_usage_item()
    {
        std::lock_guard<std::mutex> l(m_lock);
        try {
            return std::clamp(m_sources->cpu_load(m_cpu), 0, 100);
        } catch (const mirn::exception &e) {
            g_log.log(0, mirn::format("could not get cpu load: %1%", e.description()));
        } catch (const std::exception &e) {
            g_log.log(0, mirn::format("could not get cpu load: %1%", e.what()));
        }
        return 0;
    }

    element speed(uint64_t down, uint64_t up)
    {
        element list;
        element one;
        one.make_object();
        one["download_speed"] = text(mirn::nice_bytes(down / 2, true));
        one["upload_speed"] = text(mirn::nice_bytes(up / 2, true));
        list.make_array().push_back(one);
        return list;
    }

    element network_speed_item()
    {
        std::map<std::string, mirn::net_usage_stat> now;
        try {
            m_sources->net_usage(now);
        } catch (const mirn::exception &e) {
            g_log.log(0, mirn::format("could not get net stats: %1%", e.description()));
            return speed(0, 0);
        } catch (...) {
            g_log.log(0, "could not get net stats: unknown");
            return speed(0, 0);
        }
        const std::vector<std::string> active = get_active_networks_list();
        std::lock_guard<std::mutex> l(m_lock);
        if (m_counters.empty())
            for (const auto &entry : now)
                m_counters[entry.first] = mirn::net_usage_stat{};
        uint64_t down = 0, up = 0;
        for (const std::string &name : active) {
            mirn::net_usage_stat fresh;
            if (auto it = now.find(name); it != now.end())
                fresh = it->second;
            mirn::net_usage_stat &stored = m_counters[name];
            // A counter that went down (the interface was reset) counts as
            // no traffic: the unsigned difference would be an absurd rate.
            if (stored.received != 0 && fresh.received >= stored.received)
                down += fresh.received - stored.received;
            if (stored.sent != 0 && fresh.sent >= stored.sent)
                up += fresh.sent - stored.sent;
            stored = fresh;
        }
        return speed(down, up);
    }

    long long memory_item()
    {
        try {
            uint64_t available = 0, total = 0;
            m_sources->memory_status(available, total);
            if (total == 0)
                return 0;
            const double used = double(total - std::min(available, total)) / double(total) * 100.0;
            return (long long)used;
        } catch (...) {
            g_log.log(0, "Could not get memory stats");
            return 0;
        }
    }

    element uptime_item()
    {
        try {
            return text(std::to_string(m_sources->uptime()));
        } catch (...) {
            return text("0");
        }
    }

    element tracking_battery_info()
    {
        element list;
        list.make_array();
        const platform::power::sources ps = m_sources->power();
        if (!ps.info) {
            g_log.log(0, "unable to retrieve power sources info");
            return list;
        }
        if (!ps.list) {
            g_log.log(0, "unable to retrieve power sources list");
            return list;
        }
        element o;
        o.make_object();
        auto ac_only = [&] {
            o["battery_present"] = number(0);
            o["AC_power_supply"] = number(1);
        };
        if (ps.entries.empty()) {
            g_log.log(0, "AC battery is not present in system, AC power only is available");
            ac_only();
        } else if (!ps.entries.front()) {
            g_log.log(0, "AC info could not be retrieved, assuming AC power only is available");
            ac_only();
        } else {
            const platform::power::source_description &d = *ps.entries.front();
            const bool present = d.is_present.value_or(false);
            o["battery_present"] = number(present ? 1 : 0);
            if (present) {
                const long long current = d.current_capacity.value_or(0), max = d.max_capacity.value_or(0);
                o["battery_current_capacity"] = number(current);
                o["battery_max_capacity"] = number(max);
                o["battery_current_capacity_percents_string"] = text(capacity_percent(current, max));
                o["AC_power_supply"] = number(d.power_source_state.value_or("") == "AC Power" ? 1 : 0);
                o["battery_charging"] = number(d.is_charging.value_or(false) ? 1 : 0);
            } else {
                o["AC_power_supply"] = number(1);
            }
        }
        list.make_array().push_back(o);
        return list;
    }

    std::vector<std::string> service_order(const platform::sysconfig::dynamic_store &store)
    {
        std::vector<std::string> order;
        element global;
        if (!store.copy_value("Setup:/Network/Global/IPv4", global))
            return order;
        if (const element *list = global.c_get("ServiceOrder"); list && list->array_value())
            for (const element &id : *list->array_value())
                order.push_back(id.string_value() ? *id.string_value() : std::string());
        return order;
    }

    element tracking_network_info()
    {
        element list;
        list.make_array();
        std::map<std::string, std::string> macs;
        try {
            macs = m_sources->mac_table();
        } catch (...) {
        }
        try {
            auto store = m_sources->open_store();
            if (!store) {
                g_log.log(0, "unable to establish configd session.");
                return list;
            }
            const std::vector<std::string> order = service_order(*store);
            if (order.empty())
                g_log.log(0, "no network interfaces found");
            for (const std::string &id : order) {
                if (id.empty()) {
                    g_log.log(0, "could not retrieve Interface id");
                    continue;
                }
                element iface;
                if (!store->copy_value("Setup:/Network/Service/" + id + "/Interface", iface)) {
                    g_log.log(0, mirn::format("could not load interface informations for id: %1%", id));
                    continue;
                }
                if (text_of(iface, "Type").value_or("") == "PPP")
                    continue;
                const auto device = text_of(iface, "DeviceName");
                if (!device) {
                    g_log.log(0, mirn::format("failed retrieving device name for interface id: %1%", id));
                    continue;
                }
                element o;
                o.make_object();
                o["name"] = text(*device);
                auto mac = macs.find(*device);
                o["MAC"] = text(mac == macs.end() ? std::string() : mac->second);
                o["description"] = text(text_of(iface, "UserDefinedName").value_or(""));
                const auto hardware = text_of(iface, "Hardware");
                o["type"] = text(hardware.value_or("Ethernet"));
                const std::string state = "State:/Network/Interface/" + *device;
                element ipv4;
                if (store->copy_value(state + "/IPv4", ipv4)) {
                    std::string joined;
                    if (const element *a = ipv4.c_get("Addresses"); a && a->array_value()) {
                        bool first = true;
                        for (const element &addr : *a->array_value()) {
                            if (!first)
                                joined += ",";
                            first = false;
                            if (const std::string *s = addr.string_value())
                                joined += *s;
                        }
                    }
                    o["IP"] = text(joined);
                }
                element link;
                o["offline"] = number(store->copy_value(state + "/Link", link) ? (flag_of(link, "Active") ? 0 : 1) : 1);
                if (!hardware || *hardware == "AirPort") {
                    element airport;
                    if (store->copy_value(state + "/AirPort", airport)) {
                        element wifi;
                        wifi.make_object();
                        wifi["SSID"] =
                            text(flag_of(airport, "Power Status") ? text_of(airport, "SSID_STR").value_or("") : "");
                        o["wifi"] = wifi;
                    }
                }
                list.make_array().push_back(o);
            }
        } catch (...) {
            g_log.log(0, "error occured while retrieving network informations");
        }
        return list;
    }

    std::vector<std::string> get_active_networks_list()
    {
        std::vector<std::string> names;
        try {
            auto store = m_sources->open_store();
            if (!store) {
                g_log.log(0, "unable to establish configd session.");
                return names;
            }
            for (const std::string &id : service_order(*store)) {
                if (id.empty()) {
                    g_log.log(0, "could not retrieve Interface id");
                    continue;
                }
                element service;
                if (!store->copy_value("State:/Network/Service/" + id + "/IPv4", service))
                    continue;
                const auto device = text_of(service, "InterfaceName");
                if (!device) {
                    g_log.log(0, mirn::format("failed retrieving device name for interface id: %1%", id));
                    continue;
                }
                element link;
                if (store->copy_value("State:/Network/Interface/" + *device + "/Link", link) && flag_of(link, "Active"))
                    names.push_back(*device);
            }
        } catch (...) {
            g_log.log(0, "error occured while retrieving connected networks list");
        }
        return names;
    }

    element volume_object(const std::string &path, const std::string &description, uint64_t total, uint64_t free_bytes)
    {
        element o;
        o.make_object();
        o["path"] = text(path);
        o["description"] = text(description);
        o["size_total"] = number((long long)total);
        o["size_total_b"] = text(mirn::nice_bytes(total, false));
        o["size_free"] = number((long long)free_bytes);
        o["size_free_b"] = text(mirn::nice_bytes(free_bytes, false));
        return o;
    }

    element tracking_volumes_data()
    {
        element list;
        list.make_array();
        if (m_os.major < 10 || (m_os.major == 10 && m_os.minor < 7)) {
            element o;
            o.make_object();
            o["path"] = text("/");
            o["description"] = text("Volume");
            try {
                uint64_t free_bytes = 0, total = 0;
                m_sources->disk_space(free_bytes, total);
                o["size_total"] = number((long long)total);
                o["size_total_b"] = text(mirn::nice_bytes(total, false));
                o["size_free"] = number((long long)free_bytes);
                o["size_free_b"] = text(mirn::nice_bytes(free_bytes, false));
            } catch (...) {
                g_log.log(0, "error occured while retrieving volumes info list");
            }
            list.make_array().push_back(o);
            return list;
        }
        std::vector<platform::volumes::volume> volumes;
        if (!m_sources->volumes(volumes)) {
            g_log.log(0, "error occured: the mount table cannot be read");
            return list;
        }
        for (const auto &v : volumes) {
            if (!v.local)
                continue;
            uint64_t total = 0, free_bytes = 0;
            if (!m_sources->volume_size(v.path, total, free_bytes)) {
                g_log.log(0, mirn::format("error occured while retrieving volume attributes: %1%", v.path));
                return list;
            }
            list.make_array().push_back(volume_object(v.path, v.name, total, free_bytes));
        }
        return list;
    }

    element tracking_display_info()
    {
        element list;
        list.make_array();
        if (m_os.major < 10 || (m_os.major == 10 && m_os.minor < 6))
            return list;
        std::vector<platform::display::display_info> displays;
        try {
            displays = m_sources->displays();
        } catch (const mirn::exception &e) {
            g_log.log(0, mirn::format("Could not obtain displays: %1%", e.description()));
        } catch (...) {
            g_log.log(0, "Could not obtain displays: unknown");
        }
        union_rect desktop;
        auto &items = list.make_array();
        for (const auto &d : displays) {
            element o;
            o.make_object();
            o["rotation"] = number(d.rotation);
            o["main"] = number(d.main ? 1 : 0);
            o["builtin"] = number(d.builtin ? 1 : 0);
            desktop.merge(d.bounds.x, d.bounds.y, d.bounds.width, d.bounds.height);
            o["width"] = number(d.bounds.width);
            o["height"] = number(d.bounds.height);
            o["x"] = number(d.bounds.x);
            o["y"] = number(d.bounds.y);
            if (d.has_refresh)
                o["refresh_rate"] = number((long long)d.refresh_rate);
            items.push_back(o);
        }
        for (element &o : items) {
            o["desktop_x"] = number(desktop.x);
            o["desktop_y"] = number(desktop.y);
            o["desktop_width"] = number(desktop.w);
            o["desktop_height"] = number(desktop.h);
            o["x"] = number(*o["x"].number_value() - desktop.x);
        }
        return list;
    }

    std::shared_ptr<sources> m_sources;
    const os_informations m_os;
    mirn::queued_executor m_executor;
    int64_t m_tasks[3] = {0, 0, 0};
    std::mutex m_lock;
    mirn::max_cpu_load_ctx *m_cpu = nullptr;
    std::map<std::string, mirn::net_usage_stat> m_counters;
};

} // namespace

mirn::refc_obj<sysinfo_i> get_sysinfo() { return get_sysinfo(std::make_shared<sources>()); }

mirn::refc_obj<sysinfo_i> get_sysinfo(std::shared_ptr<sources> from)
{
    return mirn::refc_obj<sysinfo_i>(new sysinfo_impl(std::move(from)));
}

} // namespace qel_sysinfo
