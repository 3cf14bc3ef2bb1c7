// Ratios within one run: a store write reaching the settings watcher's
// notifier callback next to the same write seen as a raw inotify event on
// the same directory; the merged list of 200 grids next to listing the
// "Grid" keys alone.
#include "bench_app.h"

#include <qel_ondurix/connection/jox_connection_reg.h>
#include <qel_ondurix/connection/jox_connection_set.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>

#include <support/temp_dir.h>

#include <benchmark/benchmark.h>

#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace {

using bench_clock = std::chrono::steady_clock;

// A system root of its own for the benchmark's store.
struct bench_root {
    std::string dir;
    bench_root()
    {
        dir = mirn_test::make_temp_dir("ondurix-settings-bench");
        std::filesystem::create_directories(dir + "/etc");
        std::filesystem::create_directories(dir + "/install");
        std::filesystem::create_directories(dir + "/home");
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        setenv("HOME", (dir + "/home").c_str(), 1);
        jox_utils::set_path_install(dir + "/install");
    }
    ~bench_root()
    {
        jox_utils::set_path_install("");
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(dir);
    }
};

bool may_watch() { return true; }

class timed_watcher : public qel_jox::SettingsChange {
public:
    timed_watcher() : SettingsChange(nullptr) {}
    ~timed_watcher() override { stop_notifier(); } // before the members below go

    void changed(const std::string &key) override
    {
        SettingsChange::changed(key);
        {
            std::lock_guard<std::mutex> l(m_mutex);
            ++m_calls;
        }
        m_cv.notify_all();
    }
    uint64_t calls()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_calls;
    }
    bool wait_past(uint64_t calls, int ms)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_calls > calls; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_calls = 0;
};

const char *const k_value_key = "Grid\\bench\\Qel Ondurix::address";

void BM_StoreWriteToWatcherCallback(benchmark::State &state)
{
    ondurix_bench::library();
    ondurix_bench::app();
    bench_root root;
    xstd::set_config_string_ex(xstd::system, k_value_key, "start", xstd::file);
    const auto saved = qel_jox::SettingsChange::g_may_watch;
    qel_jox::SettingsChange::g_may_watch = &may_watch;
    {
        timed_watcher w;
        uint64_t n = 0;
        for (auto _ : state) {
            // A write made while the watch is being armed again goes
            // unreported; only writes that are reported are timed.
            for (;;) {
                const uint64_t before = w.calls();
                const auto start = bench_clock::now();
                xstd::set_config_string_ex(xstd::system, k_value_key, std::to_string(++n), xstd::file);
                if (w.wait_past(before, 200)) {
                    state.SetIterationTime(std::chrono::duration<double>(bench_clock::now() - start).count());
                    break;
                }
            }
            for (uint64_t seen = w.calls(); w.wait_past(seen, 2); seen = w.calls()) {
            }
            QCoreApplication::processEvents();
        }
    }
    qel_jox::SettingsChange::g_may_watch = saved;
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_StoreWriteToWatcherCallback)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_StoreWriteToRawInotifyEvent(benchmark::State &state)
{
    ondurix_bench::library();
    bench_root root;
    xstd::set_config_string_ex(xstd::system, k_value_key, "start", xstd::file);
    const std::string dir = xstd::get_config_dir_ex(xstd::system, "Grid\\bench");
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB);
    char events[4096];
    auto wait_event = [&](int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return false;
        while (::read(fd, events, sizeof events) > 0) {
        }
        return true;
    };
    uint64_t n = 0;
    for (auto _ : state) {
        const auto start = bench_clock::now();
        xstd::set_config_string_ex(xstd::system, k_value_key, std::to_string(++n), xstd::file);
        if (!wait_event(1000)) {
            state.SkipWithError("no inotify event");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(bench_clock::now() - start).count());
        while (wait_event(2)) {
        }
    }
    ::close(fd);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_StoreWriteToRawInotifyEvent)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 200 grids: even ones registered in the user store, odd ones granted in the
// system store; every key listed in the system store.
void store_grids()
{
    std::string access;
    mirn_packet<std::set<std::string>>::push(access, std::set<std::string>{"operator"});
    std::string options;
    mirn_packet<std::map<std::string, std::string>>::push(options, {{"httpt_port", "443"}});
    for (int i = 0; i < 200; ++i) {
        const std::string base = "Grid\\grid" + std::to_string(i) + "\\";
        const xstd::StorageLocation where = i % 2 ? xstd::system : xstd::user;
        xstd::set_config_string_ex(where, base + "grid_id", "G" + std::to_string(i), xstd::file);
        xstd::set_config_string_ex(where, base + "Qel Ondurix::address", "relay.example", xstd::file);
        xstd::set_config_string_ex(where, base + "Qel Ondurix::connect_options", options, xstd::file);
        if (i % 2)
            xstd::set_config_string_ex(xstd::system, base + "Qel Ondurix::access", access, xstd::file);
        else
            xstd::set_config_string_ex(xstd::system, base + "listed", "1", xstd::file);
    }
}

void BM_AllGridsOfTwoHundred(benchmark::State &state)
{
    ondurix_bench::library();
    bench_root root;
    store_grids();
    size_t listed = 0;
    for (auto _ : state) {
        std::map<std::string, qel_jox::grid_map> grids;
        qel_jox::get_all_grids(grids, "me");
        listed = grids.size();
        benchmark::DoNotOptimize(grids);
    }
    if (listed != 200)
        state.SkipWithError("not every grid listed");
    state.SetItemsProcessed(int64_t(state.iterations()) * 200);
}
BENCHMARK(BM_AllGridsOfTwoHundred)->Unit(benchmark::kMicrosecond);

void BM_ListGridKeysAlone(benchmark::State &state)
{
    ondurix_bench::library();
    bench_root root;
    store_grids();
    for (auto _ : state) {
        std::vector<std::string> keys;
        xstd::list_config_keys_ex(xstd::system, "Grid", keys);
        benchmark::DoNotOptimize(keys);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 200);
}
BENCHMARK(BM_ListGridKeysAlone)->Unit(benchmark::kMicrosecond);

} // namespace
