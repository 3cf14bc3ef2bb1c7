// Power sources read from a power_supply folder under the system root.
#include <platform/power/power_sources.h>

#include <mirn-rpt/core/system_root.h>

#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace {

class root_scope {
public:
    root_scope() : m_dir(mirn_test::make_temp_dir("power-root"))
    {
        const char *old = std::getenv("QEL_SYSTEM_ROOT");
        m_old = old ? old : "";
        ::setenv("QEL_SYSTEM_ROOT", m_dir.c_str(), 1);
    }
    ~root_scope()
    {
        ::setenv("QEL_SYSTEM_ROOT", m_old.c_str(), 1);
        mirn_test::remove_temp_dir(m_dir);
    }
    // A supply with its files.
    void supply(const std::string &name, const std::map<std::string, std::string> &files)
    {
        std::string path = m_dir;
        for (const char *part : {"/sys", "/class", "/power_supply"})
            ::mkdir((path += part).c_str(), 0755);
        ::mkdir((path += "/" + name).c_str(), 0755);
        for (const auto &[f, v] : files)
            std::ofstream(path + "/" + f) << v << "\n";
    }

private:
    std::string m_dir, m_old;
};

TEST(PowerSources, NoFolderIsAComputerWithoutBatteries)
{
    root_scope root;
    const auto s = platform::power::copy_power_sources();
    EXPECT_TRUE(s.info);
    EXPECT_TRUE(s.list);
    EXPECT_TRUE(s.entries.empty());
}

TEST(PowerSources, BatteriesAndMains)
{
    struct row {
        const char *name;
        std::map<std::string, std::string> battery;
        const char *mains_online; // nullptr: no mains supply
        long long current, max;
        const char *state;
        bool charging;
    } rows[] = {
        {"charge figures on mains", {{"type", "Battery"}, {"status", "Charging"}, {"present", "1"}, {"charge_now", "1000"},
                                     {"charge_full", "3000"}}, "1", 1000, 3000, "AC Power", true},
        {"energy figures on battery", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "5"},
                                       {"energy_full", "10"}}, "0", 5, 10, "Battery Power", false},
        {"a percentage alone, no mains", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "80"}}, nullptr, 80, 100,
         "AC Power", false},
    };
    for (const auto &r : rows) {
        root_scope root;
        root.supply("BAT0", r.battery);
        if (r.mains_online)
            root.supply("AC", {{"type", "Mains"}, {"online", r.mains_online}});
        const auto s = platform::power::copy_power_sources();
        ASSERT_EQ(s.entries.size(), 1u) << r.name;
        ASSERT_TRUE(s.entries[0].has_value()) << r.name;
        const auto &d = *s.entries[0];
        EXPECT_EQ(d.is_present, true) << r.name;
        EXPECT_EQ(d.current_capacity, r.current) << r.name;
        EXPECT_EQ(d.max_capacity, r.max) << r.name;
        EXPECT_EQ(d.power_source_state, std::string(r.state)) << r.name;
        EXPECT_EQ(d.is_charging, r.charging) << r.name;
    }
}

TEST(PowerSources, BatteryWithoutStatusHasNoDescription)
{
    root_scope root;
    root.supply("BAT1", {{"type", "Battery"}});
    root.supply("AC", {{"type", "Mains"}, {"online", "1"}});
    const auto s = platform::power::copy_power_sources();
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_FALSE(s.entries[0].has_value());
}

} // namespace
