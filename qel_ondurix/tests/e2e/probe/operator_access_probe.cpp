// A service-mode program around one control connection whose recording sink
// plays the Qt side of an operator's visit, for the end-to-end tests:
// - can_start_light: the console user agrees (send_get_code) or, after the
//   input line "consent refuse", refuses (send_light_start with a reason),
//   or after "consent hold" has not answered yet;
// - use_code: the session client starts through QtUtils::QelLight with the
//   code, its code report is printed as "light_code(<code>)", and its end
//   as "light_done(<ok>)", followed by send_light_start ("" when it
//   reported, else a failure text).
// It also keeps a second connection of the user-store definition of the
// same grid, whose lines are printed with "user:" in front: this program as
// an operator's client of a remote computer.
//
// Usage: operator_access_probe <installation directory> <grid name>
//          <session client program>
// Input lines: "consent agree|refuse|hold", "remote <uid>" (the user-store
// connection's start_light), "program <file name> <client>"
// (co_programs_start). Closing the input ends it.
#include "../../notification_lines.h"
#include "probe_support.h"

#include <qel_ondurix/control/jox_client_object.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/shell/jox_startup.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_executor.h>
#include <QtUtils/qtutils_qellight.h>

#include <mirn-rpt/core/errlog.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

using ondurix_probe::print;

// The sink's lines name the peer first: "can_start_light(peer-1,...".
std::string first_argument(const std::string &line)
{
    const size_t open = line.find('(');
    const size_t end = line.find_first_of(",)", open);
    return open == std::string::npos || end == std::string::npos ? std::string() : line.substr(open + 1, end - open - 1);
}

// The code argument of "use_code(peer,code)".
std::string second_argument(const std::string &line)
{
    const size_t comma = line.find(',');
    const size_t end = line.find_first_of(",)", comma + 1);
    return comma == std::string::npos || end == std::string::npos ? std::string()
                                                                    : line.substr(comma + 1, end - comma - 1);
}

// One control connection with its sink, started again after a loss.
struct connection {
    qel_jox::connection_def def;
    mirn::refc_obj<qel_jox::control_rpc> rpc;
    ondurix_test::recording_sink *sink = nullptr;
    mirn::refc_obj<qel_jox::control_rpc_notification> sink_ref;

    explicit connection(xstd::StorageLocation location) : def(location) {}
    void start() { rpc = qel_jox::control_rpc::start_connect_rpc(def, sink_ref, {}); }
    void stop()
    {
        if (rpc) {
            rpc->clear_notifications();
            rpc->stop();
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: operator_access_probe <installation directory> <grid name> <client program>\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    qel_jox::startup();
    jox_utils::set_path_install(argv[1]);
    qel_jox::control_rpc::g_server_mode = true;
    mirn::errlog::set_log_file(jox_utils::get_path_install("probe.log"));
    const QString client_program = QString::fromLocal8Bit(argv[3]);
    // The file and action modules, scripted: a request passes only for a
    // client that answered a password, else it gets the challenge.
    using client_object = qel_jox::control_rpc::connection_object;
    auto module = [](const char *answer) {
        return [answer](qel_jox::control_rpc &, client_object *client, mirn::netbuf, const std::string &) {
            if (!client || !client->password_authenticated()) {
                jox::control_rpc::rpc_request_failure refusal;
                refusal.auth_failure = true;
                throw refusal;
            }
            return mirn::netbuf::from_string(answer);
        };
    };
    qel_jox::control_rpc::g_request_modules.action_packet = module("exec-ok");
    qel_jox::control_rpc::g_request_modules.file_packet = module("file-ok");
    // What the console user answers: 0 agree, 1 refuse, 2 nothing yet.
    std::atomic<int> consent{0};

    connection service(xstd::system), user(xstd::user);
    for (connection *c : {&service, &user}) {
        c->def.grid_conf = argv[2];
        c->sink = new ondurix_test::recording_sink;
        c->sink_ref = mirn::refc_obj<qel_jox::control_rpc_notification>(c->sink);
        c->sink->ping_executor = QtUtils::exe_in_thread(app.thread());
    }

    // The Qt side: every call back into a connection waits for the main
    // thread, as a sink never calls its connection from a notification.
    auto on_main = [&](std::function<void()> f) { QMetaObject::invokeMethod(&app, std::move(f), Qt::QueuedConnection); };
    auto restart_on_loss = [&](connection &c, const std::string &line) {
        if (line == "broken()")
            on_main([&] {
                c.stop();
                QTimer::singleShot(300, &app, [&] { c.start(); });
            });
    };
    service.sink->on_line = [&](const std::string &line) {
        print(line);
        restart_on_loss(service, line);
        if (line.rfind("protocol_ok(", 0) == 0) {
            on_main([&] {
                if (service.rpc)
                    service.rpc->register_comp(nullptr);
            });
        } else if (line.rfind("can_start_light(", 0) == 0) {
            const std::string peer = first_argument(line);
            on_main([&, peer] {
                if (!service.rpc)
                    return;
                try {
                    if (consent == 0)
                        service.rpc->send_get_code(peer);
                    else if (consent == 1)
                        service.rpc->send_light_start(peer, "The user refused the connection.");
                } catch (const std::exception &e) {
                    print(std::string("error(") + e.what() + ")");
                }
            });
        } else if (line.rfind("use_code(", 0) == 0) {
            const std::string peer = first_argument(line), code = second_argument(line);
            on_main([&, peer, code] {
                auto *light = new QtUtils::QelLight(QByteArray());
                light->programPath = client_program;
                light->addArg(QStringLiteral("--connect"), QString::fromStdString(code));
                QObject::connect(light, &QtUtils::QelLight::code, &app,
                                 [](const QString &c) { print("light_code(" + c.toStdString() + ")"); });
                QObject::connect(light, &QtUtils::QelLight::done, &app, [&, peer](bool ok) {
                    print(std::string("light_done(") + (ok ? "true" : "false") + ")");
                    if (service.rpc)
                        service.rpc->send_light_start(peer, ok ? std::string() : "Cannot start Qel Light.");
                });
                light->start();
            });
        }
    };
    user.sink->on_line = [&](const std::string &line) {
        print("user:" + line);
        restart_on_loss(user, line);
    };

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
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::istringstream words(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            std::string command, a, b;
            words >> command >> a >> b;
            try {
                if (command == "consent")
                    consent = a == "refuse" ? 1 : a == "hold" ? 2 : 0;
                else if (command == "remote" && user.rpc)
                    user.rpc->start_light(a);
                else if (command == "program" && service.rpc)
                    service.rpc->co_programs_start(a, b, {}, false);
                else
                    print("bad-input(" + command + ")");
            } catch (const std::exception &e) {
                print(std::string("error(") + e.what() + ")");
            }
        }
    });
    service.start();
    user.start();
    print("started");
    app.exec();
    service.stop();
    user.stop();
    mirn::errlog::wait_for_flush();
    // Connection and launch threads may still run; the process ends
    // without waiting.
    std::_Exit(0);
}
