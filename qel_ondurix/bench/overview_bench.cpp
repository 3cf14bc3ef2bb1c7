// Ratio within one run: rebuilding the overview window's table with 200
// remote users and 100 file shares next to filling a QTableWidget with the
// same texts directly.
#include "bench_app.h"

#include <qel_ondurix/overview/overview.h>
#include <qel_ondurix/settings/qtable_widget_fixed.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>

#include <benchmark/benchmark.h>

#include <QTableWidget>
#include <QTableWidgetItem>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using string_map = std::map<std::string, std::string>;

// A system root with one granted grid of 200 users and 100 shares, and the
// window over it; no access history.
struct overview_fixture {
    std::string base;
    std::unique_ptr<qel_jox::OverView> window;
    std::vector<std::pair<QString, QString>> texts;

    overview_fixture()
    {
        char pattern[] = "/tmp/jox-overview-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        std::filesystem::create_directories(base + "/etc");
        std::filesystem::create_directories(base + "/home");
        std::filesystem::create_directories(base + "/install");
        use();
        const auto sys = [](const std::string &key, const std::string &value) {
            xstd::set_config_string_ex(xstd::system, key, value, xstd::file);
        };
        std::set<std::string> access;
        std::vector<string_map> records;
        for (int i = 0; i < 200; ++i) {
            const std::string id = "client-" + std::to_string(i);
            access.insert(id);
            records.push_back({{"co_id", id}, {"user", "user" + std::to_string(i)},
                               {"fullname", "Remote User " + std::to_string(i)}, {"description", "desk"},
                               {"addr", "10.0.0." + std::to_string(i % 250)}, {"ping", "1700000000"}});
        }
        std::string packed_access, packed_records;
        mirn_packet<std::set<std::string>>::push(packed_access, access);
        mirn_packet<std::vector<string_map>>::push(packed_records, records);
        for (const auto &[name, value] :
             string_map{{"grid_id", "G1"}, {"Qel Ondurix::address", "relay.example"}, {"listed", "1"},
                        {"Qel Ondurix::access", packed_access}, {"Qel Ondurix::connections", packed_records}})
            sys("Grid\\bench\\" + name, value);
        for (int i = 0; i < 100; ++i) {
            const std::string key = "Qel Ondurix\\fs_share" + std::to_string(i) + "\\";
            sys(key + "type", "0");
            sys(key + "root", "/Users/shared/folder " + std::to_string(i));
            sys(key + "auth", i % 2 ? "anon" : "grant");
        }
        window = std::make_unique<qel_jox::OverView>(nullptr, nullptr);
        window->refresh_overview();
        QTableWidgetFixed *table = window->ui.ov_overview;
        for (int r = 0; r < table->rowCount(); ++r) {
            const auto text = [&](int c) { return table->item(r, c) ? table->item(r, c)->text() : QString(); };
            texts.emplace_back(text(1), text(2));
        }
    }
    ~overview_fixture()
    {
        // Kept: the application object outlives no window at exit.
        (void)window.release();
        std::filesystem::remove_all(base);
    }
    void use() const
    {
        setenv("QEL_SYSTEM_ROOT", base.c_str(), 1);
        setenv("HOME", (base + "/home").c_str(), 1);
        jox_utils::set_path_install(base + "/install");
    }
};

overview_fixture &fixture()
{
    ondurix_bench::library();
    ondurix_bench::app();
    static overview_fixture f;
    f.use();
    return f;
}

void BM_OverviewRefresh(benchmark::State &state)
{
    overview_fixture &f = fixture();
    for (auto _ : state) {
        f.window->refresh_overview();
        benchmark::DoNotOptimize(f.window->ui.ov_overview->rowCount());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.texts.size()));
    // Lets the one history reader deliver before the next benchmark.
    while (f.window->history_reading)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
BENCHMARK(BM_OverviewRefresh)->Unit(benchmark::kMillisecond);

void BM_OverviewTableDirect(benchmark::State &state)
{
    overview_fixture &f = fixture();
    QTableWidget table(0, 4);
    for (auto _ : state) {
        table.setRowCount(0);
        table.setRowCount(int(f.texts.size()));
        for (int r = 0; r < int(f.texts.size()); ++r) {
            table.setItem(r, 1, new QTableWidgetItem(f.texts[size_t(r)].first));
            table.setItem(r, 2, new QTableWidgetItem(f.texts[size_t(r)].second));
        }
        benchmark::DoNotOptimize(table.rowCount());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.texts.size()));
}
BENCHMARK(BM_OverviewTableDirect)->Unit(benchmark::kMillisecond);

} // namespace
