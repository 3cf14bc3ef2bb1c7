// The registry's settings watcher: which store changes it reports, how it
// coalesces and orders them (on a timer the test fires), and the real
// notifier on the system store of a test root.
#include "qt_app.h"
#include "store_root.h"

#include <qel_ondurix/connection/jox_connection_reg.h>

#include <QtUtils/qtutils_timers.h>

#include <mirn-rpt/data/config_store.h>
#include <support/log_capture.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

using report = std::pair<long, std::string>;
using reports = std::vector<report>;

bool g_root = true;
bool test_root() { return g_root; }

struct watcher_under_test {
    std::unique_ptr<qel_jox::SettingsChange> watcher;
    reports got;
    // The throttle's timers, due when the test says so.
    std::vector<std::pair<int, std::function<void()>>> timers;
    std::vector<int> intervals;

    // scripted: the test makes the notifier calls and fires the timers.
    explicit watcher_under_test(bool scripted)
    {
        ondurix_test::qt_app();
        watcher = std::make_unique<qel_jox::SettingsChange>(nullptr);
        QObject::connect(watcher.get(), &qel_jox::SettingsChange::sig_settings,
                         [this](long location, std::string key) { got.emplace_back(location, key); });
        if (!scripted)
            return;
        // The test makes every notifier call itself, so none of its own
        // store writes can race it to the snapshot.
        watcher->stop_notifier();
        watcher->throttle()->setTimerStart([this](int ms, std::function<void()> fn) {
            intervals.push_back(ms);
            timers.emplace_back(ms, std::move(fn));
        });
    }
    void fire()
    {
        while (!timers.empty()) {
            auto due = std::move(timers);
            timers.clear();
            for (auto &t : due)
                t.second();
        }
    }
};

class SettingsWatcher : public ondurix_test::store_root_test {
protected:
    void SetUp() override
    {
        store_root_test::SetUp();
        m_may_watch = qel_jox::SettingsChange::g_may_watch;
        qel_jox::SettingsChange::g_may_watch = &test_root;
        g_root = true;
        // The watched keys exist before the watcher, as on an installed system.
        set("Grid\\first\\grid_id", "G1");
        set("Qel Ondurix\\show_tray", "false");
    }
    void TearDown() override
    {
        qel_jox::SettingsChange::g_may_watch = m_may_watch;
        store_root_test::TearDown();
    }
    static void set(const std::string &key, const std::string &value)
    {
        xstd::set_config_string_ex(xstd::system, key, value, xstd::file);
    }

    bool (*m_may_watch)() = nullptr;
};

TEST_F(SettingsWatcher, ReportsChangedKeysOncePerPeriodInKeyOrder)
{
    const report grid{0, "Grid"}, options{0, "Qel Ondurix"}, user_grid{1, "Grid"}, user_options{1, "Qel Ondurix"};
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> writes; // after the watcher is made
        std::vector<std::vector<std::string>> periods;          // notifier paths, then the timer fires
        reports expected;
    } cases[] = {
        {"an option nobody watches", {{"Qel Ondurix\\password", "x"}}, {{"//SYS/Qel Ondurix"}}, {}},
        {"a watched option", {{"Qel Ondurix\\show_tray", "true"}}, {{"//SYS/Qel Ondurix"}}, {options}},
        {"a watched option becoming empty", {{"Qel Ondurix\\show_tray", ""}}, {{"//SYS/Qel Ondurix"}}, {options}},
        {"a watched option first set", {{"Qel Ondurix\\use_on_demand", "true"}}, {{"//SYS/Qel Ondurix"}}, {options}},
        {"an option change reported once", {{"Qel Ondurix\\uid", "7"}}, {{"//SYS/Qel Ondurix"}, {"//SYS/Qel Ondurix"}},
         {options}},
        {"grid changes are never filtered", {}, {{"//SYS/Grid"}, {"//SYS/Grid"}}, {grid, grid}},
        {"ten grid changes in one period", {}, {std::vector<std::string>(10, "//SYS/Grid")}, {grid}},
        {"system before user, grid before options",
         {{"Qel Ondurix\\enabled", "true"}},
         {{"//USR/Qel Ondurix", "//USR/Grid", "//SYS/Qel Ondurix", "//SYS/Grid"}},
         {grid, options, user_grid, user_options}},
        {"paths that are no store keys", {}, {{"/etc/tevrin/Grid", "//XYZ/Grid", ""}}, {}},
    };
    for (const auto &c : cases) {
        watcher_under_test w(true);
        for (const auto &[key, value] : c.writes)
            set(key, value);
        size_t busy_periods = 0;
        for (const auto &paths : c.periods) {
            const size_t before = w.intervals.size();
            for (const std::string &path : paths)
                w.watcher->changed(path);
            busy_periods += w.intervals.size() > before ? 1 : 0;
            w.fire();
        }
        EXPECT_EQ(w.got, c.expected) << c.name;
        // Each period with a report started one 500 ms interval.
        EXPECT_EQ(std::count(w.intervals.begin(), w.intervals.end(), 500), long(busy_periods)) << c.name;
        w.watcher.reset();
        set("Qel Ondurix\\show_tray", "false");
        for (const char *name : {"uid", "enabled", "use_on_demand"})
            set(std::string("Qel Ondurix\\") + name, "");
    }
}

TEST_F(SettingsWatcher, FollowsTheSystemStoreThroughTheNotifierOnlyAsRoot)
{
    g_root = false;
    watcher_under_test unprivileged(false);
    g_root = true;
    watcher_under_test w(false);
    mirn_test::log_capture log;
    const struct {
        const char *name;
        std::string key, value;
        report expected;
    } cases[] = {
        {"a watched option", "Qel Ondurix\\show_tray", "true", {0, "Qel Ondurix"}},
        {"a new grid", "Grid\\second\\Qel Ondurix::address", "relay.example", {0, "Grid"}},
        {"a setting of a listed grid", "Grid\\first\\Qel Ondurix::enabled", "false", {0, "Grid"}},
    };
    for (const auto &c : cases) {
        // The notifier arms its watches on its own thread, and a change made
        // before a watch is (again) in place goes unreported: the value is
        // written anew until the report comes.
        w.got.clear();
        for (int attempt = 0; attempt < 10 && w.got.empty(); ++attempt) {
            set(c.key, c.value + std::to_string(attempt));
            ondurix_test::run_until([&] { return !w.got.empty(); }, 1000);
        }
        ASSERT_FALSE(w.got.empty()) << c.name;
        EXPECT_EQ(w.got.front(), c.expected) << c.name;
        EXPECT_TRUE(log.has("changed " + std::to_string(c.expected.first) + " " + c.expected.second)) << c.name;
    }
    EXPECT_TRUE(unprivileged.got.empty());
}

} // namespace
