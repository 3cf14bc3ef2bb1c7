// The service branch of main_gui under a temporary system root as an
// ordinary user, for the registry's end-to-end test, with what only the
// settings window does in a real installation: input lines "on" and "off"
// switch remote access (the service never switches itself); closing the
// input ends the program. The service itself, as root under launchd, is
// tested as `QelOndurix service`.
//
// With "gui" the registry runs as in the GUI application instead: no
// server mode and no rebuild until the line "rebuild"; the line
// "grant <grid id> <password> <token> [<description>]" records a pending
// grant as a grant command would. With "nowatch" the registry does not
// follow the store, so only its own timers rebuild.
//
// Every change of the number of live connections is printed as
// "connections <n> <ms since start>".
//
// Usage: connections_harness <installation directory> [gui] [nowatch]
// The log is "harness.log" in the installation directory.
#include "probe_support.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/connection/jox_connection_reg.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/service/service_ipc_handler.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/shell/jox_startup.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/system_root.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

using ondurix_probe::print;

} // namespace

int main(int argc, char **argv)
{
    bool gui = false, watch = true, usage = argc < 2;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        gui = gui || option == "gui";
        watch = watch && option != "nowatch";
        usage = usage || (option != "gui" && option != "nowatch");
    }
    if (usage) {
        std::fprintf(stderr, "usage: connections_harness <installation directory> [gui] [nowatch]\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    qel_jox::startup();
    jox_utils::set_path_install(argv[1]);
    qel_jox::g_jox_has_graphic_access = false;
    mirn::errlog::set_log_file(jox_utils::get_path_install("harness.log"));
    // The test runs as a user; the temporary system root is its own.
    static bool may_watch = watch;
    qel_jox::SettingsChange::g_may_watch = [] { return may_watch; };
    qel_jox::Connections::hooks().service_update = [](bool install) {
        print(std::string("service_update ") + (install ? "true" : "false"));
        return true;
    };
    qel_jox::Connections::hooks().sleep_setmode = [](bool) {};

    // The session monitors report here; the console check is the service
    // mode's own and stays out.
    jox_service::service_ipc_handler::seams seams = jox_service::service_ipc_handler::default_seams();
    seams.watch_console = false;
    // Its socket's folder, which a real system has.
    std::filesystem::create_directories(mirn::system_path("/tmp"));
    auto endpoint = mirn::ipc::create<jox_service::service_ipc_handler>(seams);

    qel_jox::Connections *registry = qel_jox::connections();
    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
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
            if (line == "on" || line == "off")
                registry->set_jox_status(line == "on");
            if (line == "rebuild")
                registry->rebuild_reg_connections(xstd::system);
            std::istringstream words(line);
            std::string word, grid_id;
            qel_jox::grant_definition grant;
            if (words >> word >> grid_id >> grant.password >> grant.token && word == "grant") {
                words >> grant.description;
                registry->pending_grants[grid_id][grant.token] = grant;
                print("granted " + grid_id);
            }
        }
    });
    QElapsedTimer since_start;
    since_start.start();
    int live = 0;
    QTimer census;
    QObject::connect(&census, &QTimer::timeout, &app, [&] {
        int now = 0;
        for (const auto &c : registry->connection_map())
            now += c ? 1 : 0;
        if (now != live) {
            live = now;
            print("connections " + std::to_string(now) + " " + std::to_string(since_start.elapsed()));
        }
    });
    census.start(20);
    // The loop prints the line once it runs, after the service's first
    // rebuild.
    QMetaObject::invokeMethod(&app, [] { print("started"); }, Qt::QueuedConnection);
    if (gui) {
        // As the GUI application: no server mode, no rebuild until asked.
        qel_jox::control_rpc::g_server_mode = false;
        registry->ok_to_run();
        app.exec();
    } else {
        jox_main::service_main_gui();
    }
    registry->wait_switches(10000);
    endpoint->stop();
    mirn::errlog::wait_for_flush();
    // Connection threads may still run; the process ends without waiting.
    std::_Exit(0);
}
