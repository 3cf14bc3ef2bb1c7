// A service-mode program around one control connection, for the
// end-to-end tests: it connects the system-store definition named on its
// command line, registers on protocol_ok, and prints every notification as
// one line on standard output. When the connection breaks, it does what the
// Qt side does: it detaches from the old connection, stops it and starts a
// new attempt. Closing its input ends it.
//
// Usage: control_rpc_probe <installation directory> <grid name>
// The system root comes from QEL_SYSTEM_ROOT; the log is "probe.log" in the
// installation directory.
#include "../../notification_lines.h"
#include "probe_support.h"

#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_file_module.h>
#include <qel_ondurix/shell/jox_startup.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_executor.h>

#include <mirn-rpt/core/errlog.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using ondurix_probe::print;

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: control_rpc_probe <installation directory> <grid name>\n");
        return 2;
    }
    // The library starts before anything logs: its start sets the time zone
    // that the log writer's time stamps read.
    QCoreApplication app(argc, argv);
    qel_jox::startup();
    jox_utils::set_path_install(argv[1]);
    qel_jox::control_rpc::g_server_mode = true;
    // The service's request modules, as its start-up installs them.
    qel_jox::install_file_module();
    mirn::errlog::set_log_file(jox_utils::get_path_install("probe.log"));

    qel_jox::connection_def def(xstd::system);
    def.grid_conf = argv[2];
    mirn::refc_obj<qel_jox::control_rpc> rpc;
    ondurix_test::recording_sink *sink = new ondurix_test::recording_sink;
    mirn::refc_obj<qel_jox::control_rpc_notification> sink_ref(sink);
    sink->ping_executor = QtUtils::exe_in_thread(app.thread());

    auto start = [&] { rpc = qel_jox::control_rpc::start_connect_rpc(def, sink_ref, {}); };
    sink->on_line = [&](const std::string &line) {
        print(line);
        // Calls back into the connection wait for the main thread: a sink
        // never calls its connection from inside a notification.
        if (line.rfind("protocol_ok(", 0) == 0) {
            QMetaObject::invokeMethod(&app, [&] {
                if (rpc)
                    rpc->register_comp(nullptr);
            }, Qt::QueuedConnection);
        } else if (line == "broken()") {
            QMetaObject::invokeMethod(&app, [&] {
                if (rpc) {
                    rpc->clear_notifications();
                    rpc->stop();
                }
                QTimer::singleShot(300, &app, start);
            }, Qt::QueuedConnection);
        }
    };

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    start();
    print("started");
    app.exec();
    if (rpc) {
        rpc->clear_notifications();
        rpc->stop();
    }
    mirn::errlog::wait_for_flush();
    // Connection threads may still run; the process ends without waiting.
    std::_Exit(0);
}
