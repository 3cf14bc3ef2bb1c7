// The GUI application's token requests and upgrade rounds under a
// temporary system root, which the product starts from its quick-start and
// about windows: a token request, or an upgrade round. Dialogs are answered
// by the seams: the password dialog is declined.
//
// Usage: gui_words_harness <installation directory> token login <grid_conf> <user> <password>
//        gui_words_harness <installation directory> token join <grid_conf> <code>
//        gui_words_harness <installation directory> upgrade
// The process ends with the application's own exit code (a quit is 0).
// Results are printed: "token <text>", "upgrade <size> <md5 hex>" and
// "info <key>=<value>" lines. The log is "harness.log" in the installation
// directory.
#include <qel_ondurix/connection/jox_connection_reg.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/connection/jox_rpc_resolve.h>
#include <qel_ondurix/connection/jox_upgrade.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/shell/jox_startup.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/hex.h>

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void print(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int finish(int code)
{
    qel_jox::connections()->wait_switches(10000);
    mirn::errlog::wait_for_flush();
    // Connection threads may still run; the process ends without waiting.
    std::_Exit(code);
}

} // namespace

class token_printer : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void token(QString t)
    {
        print("token " + t.toStdString());
        QCoreApplication::quit();
    }
};

int main(int argc, char **argv)
{
    const std::string mode = argc > 2 ? argv[2] : "";
    const bool token_login = mode == "token" && argc == 7 && std::string(argv[3]) == "login";
    const bool token_join = mode == "token" && argc == 6 && std::string(argv[3]) == "join";
    if (!(token_login || token_join || (mode == "upgrade" && argc == 3))) {
        std::fprintf(stderr, "usage: gui_words_harness <installation directory> token login <grid_conf> <user> "
                             "<password> | token join <grid_conf> <code> | upgrade\n");
        return 2;
    }
    QApplication app(argc, argv);
    qel_jox::startup();
    jox_utils::set_path_install(argv[1]);
    qel_jox::g_jox_has_graphic_access = false;
    mirn::errlog::set_log_file(jox_utils::get_path_install("harness.log"));
    qel_jox::SettingsChange::g_may_watch = [] { return false; };
    qel_jox::control_rpc::g_server_mode = false;
    qel_jox::Connections::hooks_t &h = qel_jox::Connections::hooks();
    h.service_update = [](bool) { return true; };
    h.sleep_setmode = [](bool) {};
    h.enter_password = [](const char *, const QString &, const QString &, QString &, int,
                          const QMap<QString, QString> &) { return false; };
    qel_jox::Connections *registry = qel_jox::connections();
    registry->ok_to_run();

    token_printer printer;
    if (mode == "token") {
        qel_jox::connection_def def(xstd::user);
        def.init({{"grid_conf", argv[4]}, {"user_conf", "quick"}});
        if (token_login)
            qel_jox::resolve_user_token(&printer, def, argv[5], argv[6]);
        else
            qel_jox::resolve_join_token(&printer, def, argv[5]);
    } else {
        auto *checker = new qel_jox::upgrade_checker(nullptr, false);
        QObject::connect(checker, &qel_jox::upgrade_checker::upgrade_available,
                         [](std::map<std::string, std::string> info, QByteArray bytes) {
                             const std::string b = bytes.toStdString();
                             print("upgrade " + std::to_string(b.size()) + " " + xstd::hexcode(xstd::get_md5(b)));
                             for (const auto &[k, v] : info)
                                 print("info " + k + "=" + v);
                             QCoreApplication::quit();
                         });
        QObject::connect(checker, &QObject::destroyed, [] {
            print("no upgrade");
            QCoreApplication::quit();
        });
    }
    return finish(app.exec());
}

#include "gui_words_harness.moc"
