// A service-mode program around one per-grid connection object, for the
// end-to-end tests: the object lives under an owner that stands in for the
// connection registry (it prints the registry calls), the settings watcher
// feeds it the store's changes and runs the connection test record, and
// every notification, reconnect request and registry call is one line on
// standard output. The input line "light <uid>" asks the remote computer
// <uid> for a session, as the settings window's connect does; closing the
// input ends it.
//
// Usage: ctrl_connection_probe <installation directory> <grid name>
//        <watchdog margin ms>
// The system root comes from QEL_SYSTEM_ROOT; the log is "probe.log" in the
// installation directory. The flag "2017-11-17 remove test code" is off, so
// a lost link reconnects after 10 s.
#include "probe_support.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/connection/jox_connection_reg.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/shell/jox_startup.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/flag.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using ondurix_probe::print;

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: ctrl_connection_probe <installation directory> <grid name> <margin ms>\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    qel_jox::startup();
    jox_utils::set_path_install(argv[1]);
    qel_jox::control_rpc::g_server_mode = true;
    mirn::errlog::set_log_file(jox_utils::get_path_install("probe.log"));
    qel_jox::register_rpc_meta_types();
    if (flag::item_api *f = mirn_flag_init_system()->find("2017-11-17 remove test code"))
        f->set(false, false);
    qel_jox::CtrlConnection::hooks().watchdog_margin_ms = std::atoi(argv[3]);
    // The test runs as a user; the temporary system root is its own.
    qel_jox::SettingsChange::g_may_watch = [] { return true; };

    ondurix_probe::registry_stand_in owner(true);
    qel_jox::connection_def def(xstd::system);
    def.grid_conf = argv[2];
    auto *watcher = new qel_jox::SettingsChange(&owner);
    auto *connection = new qel_jox::CtrlConnection(&owner, def);
    qel_jox::qt_rpc_connection_notify *bridge = connection->bridge.get();

    QObject::connect(watcher, &qel_jox::SettingsChange::sig_settings, &owner, [&](long location, std::string key) {
        print("settings " + std::to_string(location) + " " + key);
        connection->changed_settings(location, key);
        qel_jox::CtrlConnection::test_connection_check(&owner);
    });
    QObject::connect(connection, &qel_jox::CtrlConnection::sig_repeatConnection, &owner,
                     [](int ms) { print("repeat " + std::to_string(ms)); });
    QObject::connect(bridge, &qel_jox::qt_rpc_connection_notify::registered, &owner,
                     [](bool read_list) { print(std::string("registered ") + (read_list ? "true" : "false")); });
    QObject::connect(bridge, &qel_jox::qt_rpc_connection_notify::broken, &owner, [] { print("broken"); });
    QObject::connect(bridge, &qel_jox::qt_rpc_connection_notify::ping_interval, &owner,
                     [](int ms) { print("ping_interval " + std::to_string(ms)); });
    QObject::connect(bridge, &qel_jox::qt_rpc_connection_notify::changed_address, &owner,
                     [](const std::string &address) { print("changed_address " + address); });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, size_t(n));
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("light ", 0) != 0)
                continue;
            try {
                if (!connection->rpc)
                    throw std::runtime_error("no connection");
                static_cast<qel_jox::control_rpc *>(connection->rpc.raw())->start_light(line.substr(6));
            } catch (const std::exception &e) {
                print(std::string("error ") + e.what());
            }
        }
    });
    qel_jox::CtrlConnection::test_connection_check(&owner);
    print("started");
    app.exec();
    delete connection;
    delete watcher;
    mirn::errlog::wait_for_flush();
    // Connection threads may still run; the process ends without waiting.
    std::_Exit(0);
}
