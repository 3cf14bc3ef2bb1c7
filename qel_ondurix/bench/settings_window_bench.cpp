// Ratios within one run: opening the settings window (construction and
// reading) over a store with 50 grants and 50 shares next to building the
// bare form, one search keystroke next to a page switch, and Save of every
// key next to writing the same keys and values with set_config_string_ex.
#include "bench_app.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/settings/jox_connection_info.h>
#include <qel_ondurix/settings/jox_settings_keys.h>
#include <qel_ondurix/settings/ui_connection_info.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>

#include <benchmark/benchmark.h>

#include <QDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// A system root with one server granting 50 users and 50 file shares.
struct window_store {
    std::string base;
    window_store()
    {
        char pattern[] = "/tmp/jox-settings-window-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        std::filesystem::create_directories(base + "/etc");
        std::filesystem::create_directories(base + "/home");
        std::filesystem::create_directories(base + "/shared");
        ::setenv("QEL_SYSTEM_ROOT", base.c_str(), 1);
        ::setenv("HOME", (base + "/home").c_str(), 1);
        std::set<std::string> clients;
        std::vector<std::map<std::string, std::string>> records;
        for (int i = 0; i < 50; ++i) {
            const std::string id = "client" + std::to_string(i);
            clients.insert(id);
            records.push_back({{"co_id", id}, {"fullname", "User " + std::to_string(i)}, {"addr", "10.0.0.1"},
                               {"description", "desk " + std::to_string(i)}, {"ping", "1700000000"}});
        }
        std::string access, list;
        mirn_packet<std::set<std::string>>::push(access, clients);
        mirn_packet<std::vector<std::map<std::string, std::string>>>::push(list, records);
        const auto put = [](const std::string &k, const std::string &v) {
            xstd::set_config_string_ex(xstd::system, k, v, xstd::file);
        };
        put("Grid\\bench\\grid_id", "GB");
        put("Grid\\bench\\address", "relay.example:443");
        put("Grid\\bench\\Qel Ondurix::access", access);
        put("Grid\\bench\\Qel Ondurix::connections", list);
        for (int i = 0; i < 50; ++i)
            qel_jox::shared_files("share" + std::to_string(i)).write_share(0, base + "/shared");
    }
    ~window_store() { std::filesystem::remove_all(base); }
};

window_store &store()
{
    static window_store s; // removed at exit
    return s;
}

void BM_SettingsFormBare(benchmark::State &state)
{
    ondurix_bench::library();
    ondurix_bench::app();
    store();
    for (auto _ : state) {
        QDialog dialog;
        Ui_connectionInfo ui;
        ui.setupUi(&dialog);
        benchmark::DoNotOptimize(ui.buttonBox);
    }
}
BENCHMARK(BM_SettingsFormBare)->Unit(benchmark::kMillisecond);

void BM_SettingsWindowOpen(benchmark::State &state)
{
    ondurix_bench::library();
    ondurix_bench::app();
    store();
    for (auto _ : state) {
        qel_jox::ConnectionInfo window(nullptr, qel_jox::connection_def(xstd::system), std::string());
        window.ok_to_run();
        benchmark::DoNotOptimize(window.ui.verticalLayout_desktops->count());
    }
}
BENCHMARK(BM_SettingsWindowOpen)->Unit(benchmark::kMillisecond);

qel_jox::ConnectionInfo &open_window()
{
    ondurix_bench::library();
    ondurix_bench::app();
    store();
    static auto *window = [] {
        auto *w = new qel_jox::ConnectionInfo(nullptr, qel_jox::connection_def(xstd::system), std::string());
        w->ok_to_run();
        return w;
    }(); // kept for the run
    return *window;
}

void BM_SettingsPageSwitch(benchmark::State &state)
{
    qel_jox::ConnectionInfo &w = open_window();
    bool advanced = false;
    for (auto _ : state) {
        (advanced ? w.ui.sel_basic : w.ui.sel_advanced)->click();
        advanced = !advanced;
    }
}
BENCHMARK(BM_SettingsPageSwitch)->Unit(benchmark::kMicrosecond);

void BM_SettingsSearchKeystroke(benchmark::State &state)
{
    qel_jox::ConnectionInfo &w = open_window();
    bool longer = false;
    for (auto _ : state) {
        w.resetItems(longer ? QStringLiteral("por") : QStringLiteral("port"));
        longer = !longer;
    }
}
BENCHMARK(BM_SettingsSearchKeystroke)->Unit(benchmark::kMicrosecond);

void BM_SettingsSave(benchmark::State &state)
{
    qel_jox::ConnectionInfo &w = open_window();
    for (auto _ : state)
        w.accept();
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond);

// The keys one Save writes, with the values it wrote.
const std::vector<std::pair<std::string, std::string>> &saved_keys()
{
    static const auto keys = [] {
        qel_jox::ConnectionInfo &w = open_window();
        w.accept();
        namespace k = qel_jox::settings_keys;
        std::vector<std::pair<std::string, std::string>> out;
        for (int i = 0; i < k::all_keys_count; ++i) {
            const k::key &key = k::all_keys[i];
            if (key.kind == k::window::read_only || std::string(key.name) == k::emails_all)
                continue;
            const std::string name
                = key.where == k::place::computer_key ? std::string(key.name) : "Qel Ondurix\\" + std::string(key.name);
            out.emplace_back(name, xstd::get_config_string_ex(xstd::system, name));
        }
        std::map<std::string, std::string> options;
        xstd::list_config_values_ex(xstd::system, "AutoTransport/Connect options", options);
        for (const auto &[entry, value] : options)
            out.emplace_back("AutoTransport/Connect options/" + entry, value);
        return out;
    }();
    return keys;
}

void BM_SettingsSaveBaselineStoreLoop(benchmark::State &state)
{
    const auto &keys = saved_keys();
    for (auto _ : state)
        for (const auto &[key, value] : keys)
            xstd::set_config_string_ex(xstd::system, key, value, xstd::file);
    state.counters["keys"] = double(keys.size());
}
BENCHMARK(BM_SettingsSaveBaselineStoreLoop)->Unit(benchmark::kMicrosecond);

} // namespace
