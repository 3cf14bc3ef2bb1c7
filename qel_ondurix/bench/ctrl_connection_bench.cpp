// Ratios within one run, against one stand-in relay with its control
// server: a per-grid connection object from its connect decision to
// "registered" (the shared relay connection of the grid stays up between
// runs, as it does in the service) next to tools/relay_client connecting to
// the same relay and making one RPC call (a whole process per run).
#include "bench_app.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/control/jox_control_rpc.h>

#include <mirn-rpt/data/process.h>
#include <mirn-rpt/data/config_store.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/test_helpers.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace ctrl_connection_bench {

struct environment {
    environment()
    {
        char dir_template[] = "/tmp/ctrl-connection-bench-XXXXXX";
        dir = mkdtemp(dir_template) ? dir_template : "";
        std::filesystem::create_directories(dir + "/etc");
        std::filesystem::create_directories(dir + "/install");
        setenv("HOME", dir.c_str(), 1);
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        ondurix_bench::library();
        ondurix_bench::app();
        qel_jox::register_rpc_meta_types();
        qel_jox::control_rpc::g_server_mode = true;
        mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, dir}, 60);
        relay = std::make_unique<relay_e2e::relay_sim>(
            dir, R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                     "connection_data_files": {"key_cs": ")" + dir + R"(/v1.pem"},
                     "inner_tls": {"cert": ")" + dir + R"(/v1.pem", "key": ")" + dir + R"(/v1.key"},
                     "jox": {"server": {}}})");
        qel_jox::connection_def def("G1", "Grid One", "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port));
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("key_cs", mirn_test::read_file(dir + "/v1.pem"));
        def.save_jox_clients({"op1"}, false);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
    }
    ~environment()
    {
        relay.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::unique_ptr<relay_e2e::relay_sim> relay;
};

environment &env()
{
    static environment e;
    return e;
}

void BM_ConnectionStartToRegistered(benchmark::State &state)
{
    environment &e = env();
    qel_jox::connection_def def(xstd::system);
    def.grid_conf = "Grid One";
    QObject owner;
    for (auto _ : state) {
        auto *connection = new qel_jox::CtrlConnection(&owner, def);
        bool registered = false;
        QObject::connect(connection->bridge.get(), &qel_jox::qt_rpc_connection_notify::registered, &owner,
                         [&](bool) { registered = true; });
        // The decision to connect at once, not 500 ms after construction.
        connection->check_connect();
        QElapsedTimer timer;
        timer.start();
        while (!registered && timer.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!registered) {
            state.SkipWithError("no registration");
            delete connection;
            break;
        }
        delete connection;
    }
    (void)e;
}
BENCHMARK(BM_ConnectionStartToRegistered)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RelayClientConnectAndOneCall(benchmark::State &state)
{
    environment &e = env();
    const std::string home = e.dir + "/client";
    std::filesystem::create_directories(home);
    for (auto _ : state) {
        mirn::process p("/usr/bin/env",
                        {"HOME=" + home, "QEL_SYSTEM_ROOT=" + home, RELAY_CLIENT, "--connect",
                         "127.0.0.1:" + std::to_string(e.relay->port), "--set", "force=direct", "--call", "version"});
        std::string out;
        while (p.read(&mirn::process::string_reader, &out, 30)) {
        }
        long long code = 1;
        if (!p.wait(30, &code) || code != 0) {
            state.SkipWithError("relay_client failed");
            break;
        }
    }
}
BENCHMARK(BM_RelayClientConnectAndOneCall)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace ctrl_connection_bench
