// Ratios within one run, in the service's setting: the tray status of 100
// registered connections next to building the same file's bytes alone; a
// rebuild of the registry over 200 granted grids (every connection already
// there) next to listing the "Grid" keys alone; a status file replaced
// through a fresh file and a rename next to mirn::put_file of the same
// bytes.
#include "bench_app.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/connection/jox_connection_reg.h>
#include <qel_ondurix/connection/jox_connection_srv.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/connection/jox_status_files.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>

#include <support/temp_dir.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace connections_bench {

// A system root with `grids` granted grids, and a service registry over
// them whose connections never dial.
struct service {
    std::string dir;
    std::unique_ptr<qel_jox::Connections> registry;

    explicit service(int grids)
    {
        ondurix_bench::library();
        ondurix_bench::app();
        dir = mirn_test::make_temp_dir("ondurix-connections-bench");
        std::filesystem::create_directories(dir + "/etc");
        std::filesystem::create_directories(dir + "/install");
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
        jox_utils::set_path_install(dir + "/install");
        qel_jox::register_rpc_meta_types();
        qel_jox::control_rpc::g_server_mode = true;
        qel_jox::g_jox_has_graphic_access = false;
        qel_jox::SettingsChange::g_may_watch = [] { return false; };
        qel_jox::rpc_start_hook() = [](const qel_jox::connection_def &, mirn::refc_obj<qel_jox::control_rpc_notification>,
                                       mirn::refc_obj<qel_jox::on_demand_rpc>) {
            return mirn::refc_obj<qel_jox::control_rpc>();
        };
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
        for (int i = 0; i < grids; ++i) {
            const std::string number = std::to_string(i);
            qel_jox::connection_def def("G" + number, "grid " + number, "", xstd::system);
            def.set_grid_setting("Qel Ondurix::address", "relay.example");
            def.save_jox_clients({"operator"}, false);
        }
        registry = std::make_unique<qel_jox::Connections>();
        registry->rebuild_sys_connections();
    }
    ~service()
    {
        registry.reset();
        QCoreApplication::processEvents();
        qel_jox::reset_rpc_start_hook();
        qel_jox::control_rpc::g_server_mode = false;
        jox_utils::set_path_install("");
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(dir);
    }
    size_t live() const
    {
        size_t n = 0;
        for (const auto &c : registry->connection_map())
            n += c ? 1 : 0;
        return n;
    }
};

void BM_TrayStatusOfHundredConnections(benchmark::State &state)
{
    service s(100);
    if (s.live() != 100) {
        state.SkipWithError("not every grid has its connection");
        return;
    }
    // The first call writes; the ones timed find the same bytes.
    s.registry->notify_jox_status();
    for (auto _ : state)
        s.registry->notify_jox_status();
    state.SetItemsProcessed(int64_t(state.iterations()) * 100);
}
BENCHMARK(BM_TrayStatusOfHundredConnections)->Unit(benchmark::kMicrosecond);

void BM_TrayPacketOfHundredAlone(benchmark::State &state)
{
    std::vector<qel_jox::tray_connection> list;
    for (int i = 0; i < 100; ++i)
        list.push_back({"grid " + std::to_string(i), true, false, false, false});
    for (auto _ : state) {
        std::string bytes = qel_jox::tray_connections_record(false, list);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 100);
}
BENCHMARK(BM_TrayPacketOfHundredAlone)->Unit(benchmark::kMicrosecond);

void BM_RebuildOverTwoHundredGrids(benchmark::State &state)
{
    service s(200);
    if (s.live() != 200) {
        state.SkipWithError("not every grid has its connection");
        return;
    }
    for (auto _ : state)
        s.registry->rebuild_sys_connections();
    if (s.live() != 200)
        state.SkipWithError("a rebuild changed the connections");
    state.SetItemsProcessed(int64_t(state.iterations()) * 200);
}
BENCHMARK(BM_RebuildOverTwoHundredGrids)->Unit(benchmark::kMillisecond);

void BM_ListTwoHundredGridKeysAlone(benchmark::State &state)
{
    service s(200);
    for (auto _ : state) {
        std::vector<std::string> keys;
        xstd::list_config_keys_ex(xstd::system, "Grid", keys);
        benchmark::DoNotOptimize(keys);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 200);
}
BENCHMARK(BM_ListTwoHundredGridKeysAlone)->Unit(benchmark::kMillisecond);

// The tray file of 100 connections.
std::string tray_bytes()
{
    std::vector<qel_jox::tray_connection> list;
    for (int i = 0; i < 100; ++i)
        list.push_back({"grid " + std::to_string(i), true, false, i % 2 == 0, false});
    return qel_jox::tray_connections_record(false, list);
}

void BM_StatusFileReplacement(benchmark::State &state)
{
    service s(0);
    const std::string bytes = tray_bytes();
    for (auto _ : state)
        if (!qel_jox::replace_status_file("tray", bytes))
            state.SkipWithError("not written");
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StatusFileReplacement)->Unit(benchmark::kMicrosecond);

void BM_PutFileOfTheSameBytes(benchmark::State &state)
{
    service s(0);
    const std::string bytes = tray_bytes();
    qel_jox::make_status_dir();
    const std::string path = qel_jox::status_path("tray");
    for (auto _ : state)
        mirn::put_file(path, bytes);
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PutFileOfTheSameBytes)->Unit(benchmark::kMicrosecond);

} // namespace connections_bench
