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
#include <thread>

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

// Counts callbacks made on another thread and lets the benchmark wait for
// the next one.
class call_counter {
public:
    void called()
    {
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

class timed_watcher : public qel_jox::SettingsChange {
public:
    explicit timed_watcher(call_counter &counter) : SettingsChange(nullptr), m_counter(counter) {}
    ~timed_watcher() override { stop_notifier(); }

    void changed(const std::string &key) override
    {
        SettingsChange::changed(key);
        m_counter.called();
    }

private:
    call_counter &m_counter;
};

// The same hand-over from a thread of its own that waits on inotify.
class raw_inotify {
public:
    raw_inotify(const std::string &dir, call_counter &counter) : m_counter(counter)
    {
        m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ::inotify_add_watch(m_fd, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB);
        if (::pipe(m_wake) != 0)
            std::abort();
        m_thread = std::thread([this] { run(); });
    }
    ~raw_inotify()
    {
        const char stop = 0;
        if (::write(m_wake[1], &stop, 1) != 1)
            std::abort();
        m_thread.join();
        ::close(m_fd);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

private:
    void run()
    {
        char events[4096];
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || p[1].revents)
                return;
            bool any = false;
            while (::read(m_fd, events, sizeof events) > 0)
                any = true;
            if (any)
                m_counter.called();
        }
    }

    call_counter &m_counter;
    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

const char *const k_value_key = "Grid\\bench\\Qel Ondurix::address";

// Times store writes until the callback they cause. A write made while a
// one-shot watch is being armed again goes unreported; only reported writes
// are timed, and late callbacks of a write are waited out before the next.
void time_writes(benchmark::State &state, call_counter &counter)
{
    uint64_t n = 0;
    for (auto _ : state) {
        for (;;) {
            const uint64_t before = counter.calls();
            const auto start = bench_clock::now();
            xstd::set_config_string_ex(xstd::system, k_value_key, std::to_string(++n), xstd::file);
            if (counter.wait_past(before, 200)) {
                state.SetIterationTime(std::chrono::duration<double>(bench_clock::now() - start).count());
                break;
            }
        }
        for (uint64_t seen = counter.calls(); counter.wait_past(seen, 20); seen = counter.calls()) {
        }
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_StoreWriteToWatcherCallback(benchmark::State &state)
{
    ondurix_bench::library();
    ondurix_bench::app();
    bench_root root;
    xstd::set_config_string_ex(xstd::system, k_value_key, "start", xstd::file);
    const auto saved = qel_jox::SettingsChange::g_may_watch;
    qel_jox::SettingsChange::g_may_watch = &may_watch;
    {
        call_counter counter;
        timed_watcher w(counter);
        time_writes(state, counter);
    }
    qel_jox::SettingsChange::g_may_watch = saved;
}
BENCHMARK(BM_StoreWriteToWatcherCallback)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_StoreWriteToRawInotifyEvent(benchmark::State &state)
{
    ondurix_bench::library();
    ondurix_bench::app();
    bench_root root;
    xstd::set_config_string_ex(xstd::system, k_value_key, "start", xstd::file);
    call_counter counter;
    raw_inotify raw(xstd::get_config_dir_ex(xstd::system, "Grid\\bench"), counter);
    time_writes(state, counter);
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
        const std::string number = std::to_string(i);
        std::string base = "Grid\\grid";
        base += number;
        base += "\\";
        std::string grid_id = "G";
        grid_id += number;
        const xstd::StorageLocation where = i % 2 ? xstd::system : xstd::user;
        xstd::set_config_string_ex(where, base + "grid_id", grid_id, xstd::file);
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
