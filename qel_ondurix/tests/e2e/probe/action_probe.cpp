// A service-mode program around one control connection with the service's
// action module, for the end-to-end tests of remote actions: operators'
// "exec", "auth" and "cancel" requests reach the real module, which
// trusts the pack tool's test key besides the built-in ones. Every
// notification is a line on standard output; the computer registers on
// "protocol_ok" and starts again after a lost link. Closing its input ends
// it.
//
// Usage: action_probe <installation directory> <grid name> <silence s>
// (the silence time-out that overrides the packages', 0: theirs). The
// system root comes from QEL_SYSTEM_ROOT; the log is "probe.log" in the
// installation directory.
#include "../../notification_lines.h"
#include "probe_support.h"

#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_rpc_con_action.h>
#include <qel_ondurix/shell/jox_startup.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_executor.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn_pack_tool/pack_writer.h>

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
    if (argc != 4) {
        std::fprintf(stderr, "usage: action_probe <installation directory> <grid name> <silence s>\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    qel_jox::startup();
    jox_utils::set_path_install(argv[1]);
    qel_jox::control_rpc::g_server_mode = true;
    mirn::errlog::set_log_file(jox_utils::get_path_install("probe.log"));
    qel_jox::control_rpc::install_action_module();
    qel_jox::action::set_test_keys({mirn_pack::public_key_blob()});
    qel_jox::action::g_silence_override_s = std::atoi(argv[3]);

    qel_jox::connection_def def(xstd::system);
    def.grid_conf = argv[2];
    auto *sink = new ondurix_test::recording_sink;
    mirn::refc_obj<qel_jox::control_rpc_notification> sink_ref(sink);
    sink->ping_executor = QtUtils::exe_in_thread(app.thread());
    mirn::refc_obj<qel_jox::control_rpc> rpc;
    auto start = [&] { rpc = qel_jox::control_rpc::start_connect_rpc(def, sink_ref, {}); };
    auto stop = [&] {
        if (rpc) {
            rpc->clear_notifications();
            rpc->stop();
        }
    };
    // Calls back into the connection wait for the main thread: a sink never
    // calls its connection from a notification.
    auto on_main = [&](std::function<void()> f) { QMetaObject::invokeMethod(&app, std::move(f), Qt::QueuedConnection); };
    sink->on_line = [&](const std::string &line) {
        print(line);
        if (line == "broken()") {
            on_main([&] {
                stop();
                QTimer::singleShot(300, &app, [&] { start(); });
            });
        } else if (line.rfind("protocol_ok(", 0) == 0) {
            on_main([&] {
                if (rpc)
                    rpc->register_comp(nullptr);
            });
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
    stop();
    mirn::errlog::wait_for_flush();
    // Connection and action threads may still run; the process ends
    // without waiting.
    std::_Exit(0);
}
