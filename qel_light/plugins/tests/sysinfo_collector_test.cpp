// The collectors over a test's sources: the summary, each item's figures,
// the version gates of the system-version file, and push tracking on a
// clock the test steps.
#include "back_to_back.h"

#include <qel_light/plugins/sysinfo/sysinfo_collector.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/system_root.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace {

using namespace qel_sysinfo;
using builtin_test::eventually;
using platform::sysconfig::dynamic_store;

class test_sources final : public sources {
public:
    void hostname(std::string &host, std::string &domain) override
    {
        host = "peer";
        domain = "example.org";
    }
    std::string osname() override { return "Linux 6.1, #1 SMP"; }
    void cpu_info(std::vector<std::string> &out) override
    {
        if (cpu_fails)
            throw mirn::exception("cpu_info");
        out = {"CPU A (2400 MHz)", "CPU A (2400 MHz)"};
    }
    void memory_status(uint64_t &available, uint64_t &total) override
    {
        if (memory_fails)
            throw mirn::exception("memory_status");
        available = mem_available;
        total = mem_total;
    }
    int cpu_load(mirn::max_cpu_load_ctx *&sample) override
    {
        if (!sample) {
            sample = new mirn::max_cpu_load_ctx;
            return 0;
        }
        return load;
    }
    void net_usage(std::map<std::string, mirn::net_usage_stat> &stats) override
    {
        std::lock_guard<std::mutex> l(lock);
        stats = counters;
    }
    long long uptime() override { return 4242; }
    std::map<std::string, std::string> mac_table() override { return {{"en0", "00:11:22:33:44:55"}}; }
    std::shared_ptr<const dynamic_store> open_store() override
    {
        return std::make_shared<dynamic_store>(interfaces);
    }
    platform::power::sources power() override { return power_sources; }
    bool volumes(std::vector<platform::volumes::volume> &out) override
    {
        out = volume_list;
        return true;
    }
    bool volume_size(const std::string &path, uint64_t &total, uint64_t &free_bytes) override
    {
        total = path == "/" ? 1000000000000ull : 2048;
        free_bytes = 1024;
        return true;
    }
    void disk_space(uint64_t &free_bytes, uint64_t &total) override
    {
        free_bytes = 1024;
        total = 1073741824;
    }
    std::vector<platform::display::display_info> displays() override { return display_list; }

    bool cpu_fails = false, memory_fails = false;
    uint64_t mem_available = 4ull << 30, mem_total = 16ull << 30;
    int load = 37;
    std::mutex lock;
    std::map<std::string, mirn::net_usage_stat> counters;
    std::vector<dynamic_store::interface> interfaces;
    platform::power::sources power_sources;
    std::vector<platform::volumes::volume> volume_list;
    std::vector<platform::display::display_info> display_list;
};

// A system-version file for the collector made next, or none.
class version_file {
public:
    explicit version_file(const std::string &version)
    {
        builtin_test::start_layer();
        const std::string dir = mirn::system_path("/System/Library/CoreServices");
        std::string path;
        for (const char *part : {"/System", "/System/Library", "/System/Library/CoreServices"})
            ::mkdir(mirn::system_path(part).c_str(), 0755);
        m_path = dir + "/SystemVersion.plist";
        if (version.empty())
            return;
        std::ofstream(m_path) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                 "<key>ProductBuildVersion</key><string>9L31a</string>"
                                 "<key>ProductName</key><string>Mac OS X</string>"
                                 "<key>ProductVersion</key><string>"
                              << version << "</string></dict></plist>";
    }
    ~version_file() { ::unlink(m_path.c_str()); }

private:
    std::string m_path;
};

std::string text_at(const qeljson::element &e, const std::string &path)
{
    const qeljson::element *v = e.c_get(path);
    return v && v->string_value() ? *v->string_value() : std::string("<none>");
}

long long number_at(const qeljson::element &e, const std::string &path)
{
    const qeljson::element *v = e.c_get(path);
    return v && v->number_value() ? *v->number_value() : -999;
}

TEST(SysinfoCollector, SummaryHoldsHostOsCpusAndMemory)
{
    version_file v("10.14.6");
    auto s = std::make_shared<test_sources>();
    const qeljson::element info = get_sysinfo(s)->get_info();
    EXPECT_EQ(text_at(info, "host"), "peer");
    EXPECT_EQ(text_at(info, "domain"), "example.org");
    EXPECT_EQ(text_at(info, "osname"), "Linux 6.1, #1 SMP");
    EXPECT_EQ(text_at(info, "os.name"), "Mac OS X");
    EXPECT_EQ(text_at(info, "os.version"), "10.14.6");
    EXPECT_EQ(text_at(info, "os.build"), "9L31a");
    EXPECT_EQ(number_at(info, "cpu_count"), 2);
    EXPECT_EQ(text_at(info, "cpu_info[1]"), "CPU A (2400 MHz)");
    EXPECT_EQ(text_at(info, "ram_total"), "16.0 GB");
}

TEST(SysinfoCollector, SummaryLeavesOutWhatFails)
{
    version_file v("");
    auto s = std::make_shared<test_sources>();
    s->cpu_fails = s->memory_fails = true;
    const qeljson::element info = get_sysinfo(s)->get_info();
    EXPECT_EQ(info.c_get("cpu_count"), nullptr);
    EXPECT_EQ(info.c_get("cpu_info"), nullptr);
    EXPECT_EQ(info.c_get("ram_total"), nullptr);
    // No version file: the release the base library counts a Linux machine as.
    EXPECT_EQ(text_at(info, "os.version"), "10.15.7");
}

TEST(SysinfoCollector, UnreadableVersionFileGivesEmptyStrings)
{
    version_file v("");
    const std::string path = mirn::system_path("/System/Library/CoreServices/SystemVersion.plist");
    std::ofstream(path) << "not a plist";
    const qeljson::element info = get_sysinfo(std::make_shared<test_sources>())->get_info();
    EXPECT_EQ(text_at(info, "os.version"), "");
    EXPECT_EQ(text_at(info, "os.name"), "");
    // Version 0 takes the oldest branches: no displays, one "/" volume.
    const qeljson::element items = get_sysinfo(std::make_shared<test_sources>())->get_items({"displays", "volumes"});
    EXPECT_EQ(items.c_get("displays")->array_value()->size(), 0u);
    EXPECT_EQ(text_at(items, "volumes[0].description"), "Volume");
}

TEST(SysinfoCollector, VersionGatesChooseDisplaysAndVolumes)
{
    struct row {
        const char *version;
        size_t displays;
        const char *first_volume;
    } rows[] = {
        {"10.5.8", 0, "/"},   // before 10.6: no displays, the one "/" entry
        {"10.6", 1, "/"},     // displays listed, volumes still the one entry
        {"10.7", 1, "/data"}, // the mounted volumes
        {"11.0.1", 1, "/data"},
        {"12.3", 1, "/data"},
    };
    for (const auto &r : rows) {
        version_file v(r.version);
        auto s = std::make_shared<test_sources>();
        s->display_list = {{"screen", {0, 0, 800, 600}, 0, true, false, true, 60.0}};
        s->volume_list = {{"/data", "data", "ext4", true}, {"/net", "net", "nfs", false}};
        const qeljson::element items = get_sysinfo(s)->get_items({"displays", "volumes"});
        EXPECT_EQ(items.c_get("displays")->array_value()->size(), r.displays) << r.version;
        EXPECT_EQ(text_at(items, "volumes[0].path"), r.first_volume) << r.version;
        EXPECT_EQ(items.c_get("volumes")->array_value()->size(), 1u) << r.version << ": the network volume is not listed";
    }
}

TEST(SysinfoCollector, VolumeObjectsCarrySizesAndTheirTexts)
{
    version_file v("10.15.7");
    auto s = std::make_shared<test_sources>();
    s->volume_list = {{"/", "disk", "ext4", true}};
    const qeljson::element items = get_sysinfo(s)->get_items({"volumes"});
    EXPECT_EQ(text_at(items, "volumes[0].description"), "disk");
    EXPECT_EQ(number_at(items, "volumes[0].size_total"), 1000000000000ll);
    EXPECT_EQ(text_at(items, "volumes[0].size_total_b"), "931.3 GB");
    EXPECT_EQ(number_at(items, "volumes[0].size_free"), 1024);
    EXPECT_EQ(text_at(items, "volumes[0].size_free_b"), "1.0 KB");
}

TEST(SysinfoCollector, PowerSources)
{
    using platform::power::source_description;
    struct row {
        const char *name;
        platform::power::sources in;
        std::map<std::string, std::string> texts;
        std::map<std::string, long long> numbers;
        size_t size;
    } rows[] = {
        {"no battery", {true, true, {}}, {}, {{"battery_present", 0}, {"AC_power_supply", 1}}, 2},
        {"no description", {true, true, {std::nullopt}}, {}, {{"battery_present", 0}, {"AC_power_supply", 1}}, 2},
        {"a third charged, on AC, charging",
         {true, true, {source_description{true, 1, 3, "AC Power", true}}},
         {{"battery_current_capacity_percents_string", "33.3333%"}},
         {{"battery_present", 1}, {"battery_current_capacity", 1}, {"battery_max_capacity", 3}, {"AC_power_supply", 1},
          {"battery_charging", 1}},
         6},
        {"maximum 0", {true, true, {source_description{true, 5, 0, "Battery Power", false}}},
         {{"battery_current_capacity_percents_string", "0%"}},
         {{"AC_power_supply", 0}, {"battery_charging", 0}}, 6},
        {"not present", {true, true, {source_description{false, 5, 10, "AC Power", false}}}, {},
         {{"battery_present", 0}, {"AC_power_supply", 1}}, 2},
    };
    version_file v("10.15.7");
    for (auto &r : rows) {
        auto s = std::make_shared<test_sources>();
        s->power_sources = r.in;
        const qeljson::element items = get_sysinfo(s)->get_items({"AC"});
        const qeljson::element *first = items.c_get("AC[0]");
        ASSERT_NE(first, nullptr) << r.name;
        EXPECT_EQ(first->object_value()->size(), r.size) << r.name;
        for (const auto &[k, t] : r.texts)
            EXPECT_EQ(text_at(*first, k), t) << r.name << " " << k;
        for (const auto &[k, n] : r.numbers)
            EXPECT_EQ(number_at(*first, k), n) << r.name << " " << k;
    }
    for (const platform::power::sources &none : {platform::power::sources{false, false, {}},
                                                platform::power::sources{true, false, {}}}) {
        auto s = std::make_shared<test_sources>();
        s->power_sources = none;
        EXPECT_EQ(get_sysinfo(s)->get_items({"AC"}).c_get("AC")->array_value()->size(), 0u);
    }
}

TEST(SysinfoCollector, DisplaysAreShiftedIntoTheDesktopUnion)
{
    version_file v("10.15.7");
    auto s = std::make_shared<test_sources>();
    s->display_list = {{"HDMI-1", {-1920, 100, 1920, 1080}, 90, false, false, false, 0},
                       {"eDP-1", {0, 0, 1440, 900}, 0, true, true, true, 59.9}};
    const qeljson::element items = get_sysinfo(s)->get_items({"displays"});
    struct row {
        const char *key;
        long long left, main;
    } rows[] = {
        {"x", 0, 1920},          {"y", 100, 0},          {"width", 1920, 1440},         {"height", 1080, 900},
        {"desktop_x", -1920, -1920}, {"desktop_y", 0, 0}, {"desktop_width", 3360, 3360}, {"desktop_height", 1180, 1180},
        {"rotation", 90, 0},     {"main", 0, 1},         {"builtin", 0, 1},             {"refresh_rate", -999, 59},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(number_at(items, std::string("displays[0].") + r.key), r.left) << r.key;
        EXPECT_EQ(number_at(items, std::string("displays[1].") + r.key), r.main) << r.key;
    }
}

TEST(SysinfoCollector, NetworkServicesFromTheStore)
{
    version_file v("10.15.7");
    auto s = std::make_shared<test_sources>();
    s->interfaces = {{"en0", 2, 1, false, "up", {"10.0.0.2", "10.0.0.3"}},
                     {"ppp0", 3, 512, false, "up", {"10.9.9.9"}},
                     {"wlan0", 4, 1, true, "up", {}},
                     {"eth9", 5, 1, false, "", {}}};
    const qeljson::element items = get_sysinfo(s)->get_items({"network"});
    ASSERT_EQ(items.c_get("network")->array_value()->size(), 3u) << "the PPP service is not listed";
    EXPECT_EQ(text_at(items, "network[0].name"), "en0");
    EXPECT_EQ(text_at(items, "network[0].MAC"), "00:11:22:33:44:55");
    EXPECT_EQ(text_at(items, "network[0].IP"), "10.0.0.2,10.0.0.3");
    EXPECT_EQ(text_at(items, "network[0].type"), "Ethernet");
    EXPECT_EQ(number_at(items, "network[0].offline"), 0);
    EXPECT_EQ(items.c_get("network[0].wifi"), nullptr);
    EXPECT_EQ(text_at(items, "network[1].name"), "wlan0");
    EXPECT_EQ(text_at(items, "network[1].MAC"), "");
    EXPECT_EQ(items.c_get("network[1].IP"), nullptr);
    EXPECT_EQ(text_at(items, "network[1].type"), "AirPort");
    EXPECT_EQ(text_at(items, "network[1].wifi.SSID"), "");
    EXPECT_EQ(number_at(items, "network[2].offline"), 1) << "no link state";
}

TEST(SysinfoCollector, NetworkSpeedCountsFromTheSecondMeasurement)
{
    version_file v("10.15.7");
    auto s = std::make_shared<test_sources>();
    s->interfaces = {{"en0", 2, 1, false, "up", {"10.0.0.2"}}, {"en1", 3, 1, false, "down", {"10.0.1.2"}}};
    auto c = get_sysinfo(s);
    auto measure = [&](uint64_t rx, uint64_t tx) {
        {
            std::lock_guard<std::mutex> l(s->lock);
            s->counters["en0"] = {rx, tx};
            s->counters["en1"] = {rx * 10, tx * 10}; // not active: never counted
        }
        const qeljson::element items = c->get_items({"network_speed"});
        return text_at(items, "network_speed[0].download_speed") + " " +
               text_at(items, "network_speed[0].upload_speed");
    };
    EXPECT_EQ(measure(1000, 500), "0.0 B/s 0.0 B/s");
    EXPECT_EQ(measure(4072, 2548), "1.5 KB/s 1.0 KB/s");
    // A reset counter counts as no traffic, not as a wrapped difference.
    EXPECT_EQ(measure(10, 2548), "0.0 B/s 0.0 B/s");
    EXPECT_EQ(measure(2058, 2548), "1.0 KB/s 0.0 B/s");
}

TEST(SysinfoCollector, LoadMemoryUptimeAndUnknownNames)
{
    version_file v("10.15.7");
    auto s = std::make_shared<test_sources>();
    auto c = get_sysinfo(s);
    EXPECT_EQ(number_at(c->get_items({"cpu_usage"}), "cpu_usage"), 0) << "the first measurement";
    EXPECT_EQ(number_at(c->get_items({"cpu_usage"}), "cpu_usage"), 37);
    EXPECT_EQ(number_at(c->get_items({"memory"}), "memory"), 75);
    EXPECT_EQ(text_at(c->get_items({"uptime"}), "uptime"), "4242");
    s->mem_total = 0;
    s->mem_available = 0;
    EXPECT_EQ(number_at(c->get_items({"memory"}), "memory"), 0) << "a total of 0";
    EXPECT_EQ(c->get_items({}).object_value()->size(), 0u);
    EXPECT_EQ(c->get_items({"nothing", "else"}).object_value()->size(), 0u);
    EXPECT_EQ(text_at(c->get_items({"sys_info"}), "sys_info.host"), "peer");
}

// A clock whose repeating tasks run when the test says.
class manual_clock final : public clock {
public:
    mirn::fut<int> after(int64_t, int64_t &id) override
    {
        id = 0;
        return mirn::fut<int>();
    }
    int64_t repeat(int64_t ms, const mirn::executor &e, const mirn::runnable &r) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        const int64_t id = ++m_next;
        m_tasks[id] = {ms, e, std::make_shared<mirn::runnable>(r)};
        return id;
    }
    void cancel(int64_t id) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        auto it = m_tasks.find(id);
        if (it != m_tasks.end()) {
            it->second.r->delete_only();
            m_tasks.erase(it);
        }
    }
    ~manual_clock() override
    {
        for (auto &t : m_tasks)
            t.second.r->delete_only();
    }
    std::vector<int64_t> periods()
    {
        std::lock_guard<std::mutex> l(m_lock);
        std::vector<int64_t> out;
        for (auto &t : m_tasks)
            out.push_back(t.second.ms);
        return out;
    }
    // Runs every task once on its executor.
    void fire()
    {
        std::vector<std::pair<mirn::executor, std::shared_ptr<mirn::runnable>>> due;
        {
            std::lock_guard<std::mutex> l(m_lock);
            for (auto &t : m_tasks)
                due.emplace_back(t.second.e, t.second.r);
        }
        for (auto &[e, r] : due)
            e.post(mirn::runnable::make([r] { r->run(r->data); }));
    }

private:
    struct task {
        int64_t ms;
        mirn::executor e;
        std::shared_ptr<mirn::runnable> r;
    };
    std::mutex m_lock;
    int64_t m_next = 0;
    std::map<int64_t, task> m_tasks;
};

class recording_listener final : public track_func {
public:
    void on_data(const qeljson::element &items, int32_t group) override
    {
        std::lock_guard<std::mutex> l(lock);
        seen.emplace_back(group, items);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(lock);
        return seen.size();
    }
    std::mutex lock;
    std::vector<std::pair<int32_t, qeljson::element>> seen;
};

TEST(SysinfoCollector, PushTrackingRunsThreeGroupsAndStopClearsTheCpuSample)
{
    version_file v("10.15.7");
    auto clk = std::make_shared<manual_clock>();
    set_tracking_clock(clk);
    auto s = std::make_shared<test_sources>();
    auto c = get_sysinfo(s);
    c->get_items({"cpu_usage"}); // the sample exists: the next is the load
    mirn::refc_obj<recording_listener> listener(new recording_listener);
    c->start_tracking(mirn::refc_obj<track_func>(listener.get()));
    ASSERT_TRUE(eventually([&] { return clk->periods().size() == 3; }));
    EXPECT_EQ(clk->periods(), (std::vector<int64_t>{2000, 5000, 10000}));
    clk->fire();
    ASSERT_TRUE(eventually([&] { return listener->count() == 3; }));
    {
        std::lock_guard<std::mutex> l(listener->lock);
        std::map<int32_t, std::set<std::string>> keys;
        for (auto &[group, items] : listener->seen)
            for (auto &m : *items.object_value())
                keys[group].insert(m.first);
        EXPECT_EQ(keys[0], (std::set<std::string>{"cpu_usage", "memory", "network_speed"}));
        EXPECT_EQ(keys[1], (std::set<std::string>{"AC", "network"}));
        EXPECT_EQ(keys[2], (std::set<std::string>{"displays", "uptime", "volumes"}));
    }
    c->stop_tracking();
    ASSERT_TRUE(eventually([&] { return clk->periods().empty(); }));
    EXPECT_EQ(number_at(c->get_items({"cpu_usage"}), "cpu_usage"), 0) << "the sample was cleared";
    // A second start after a start replaces the tasks: still three.
    c->start_tracking(mirn::refc_obj<track_func>(listener.get()));
    c->start_tracking(mirn::refc_obj<track_func>(listener.get()));
    ASSERT_TRUE(eventually([&] { return clk->periods().size() == 3; }));
    c->stop_tracking();
    ASSERT_TRUE(eventually([&] { return clk->periods().empty(); }));
    set_tracking_clock(nullptr);
}

TEST(SysinfoCollector, BatteryPercentText)
{
    EXPECT_EQ(capacity_percent(1, 3), "33.3333%");
    EXPECT_EQ(capacity_percent(3, 3), "100%");
    EXPECT_EQ(capacity_percent(0, 3), "0%");
    EXPECT_EQ(capacity_percent(2, 0), "0%");
}

} // namespace
