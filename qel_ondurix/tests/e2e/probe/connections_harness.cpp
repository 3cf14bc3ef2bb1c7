// The service branch of main_gui under a temporary system root as an
// ordinary user, for the registry's end-to-end test, with what only the
// settings window does in a real installation: input lines "on" and "off"
// switch remote access (the service never switches itself); closing the
// input ends the program. The service itself, as root under launchd, is
// tested as `QelOndurix service`.
//
// Usage: connections_harness <installation directory>
// The log is "harness.log" in the installation directory.
#include <qel_ondurix/connection/jox_connection_reg.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/service/service_ipc_handler.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/shell/jox_startup.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/system_root.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>

namespace {

void print(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: connections_harness <installation directory>\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    qel_jox::startup();
    jox_utils::set_path_install(argv[1]);
    qel_jox::g_jox_has_graphic_access = false;
    mirn::errlog::set_log_file(jox_utils::get_path_install("harness.log"));
    // The test runs as a user; the temporary system root is its own.
    qel_jox::SettingsChange::g_may_watch = [] { return true; };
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
        }
    });
    // The registry's first rebuild comes before the loop, and the loop
    // prints the line once it runs.
    QMetaObject::invokeMethod(&app, [] { print("started"); }, Qt::QueuedConnection);
    jox_main::service_main_gui();
    registry->wait_switches(10000);
    endpoint->stop();
    mirn::errlog::wait_for_flush();
    // Connection threads may still run; the process ends without waiting.
    std::_Exit(0);
}
