// A service-mode program around one per-grid connection object, for the
// download end-to-end tests: the server's pushed upgrades and upgrade lists
// reach the object's own reactions, and an input line
//
//   resolve <program name> <tag>
//
// downloads that program with a receiver, which prints
// "downloaded <tag> <size> <MD5 hex>" (an empty delivery is size 0).
// It prints "cache <folder>" (the part cache), then "registered true" once
// the computer is registered. Closing its input ends it.
//
// Usage: download_probe <installation directory> <grid name>
// The system root comes from QEL_SYSTEM_ROOT; the log is "probe.log" in the
// installation directory.
#include "probe_support.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/connection/jox_download.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/shell/jox_startup.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/hex.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

using ondurix_probe::print;

class receiver : public QObject {
    Q_OBJECT
public:
    explicit receiver(std::string t) : tag(std::move(t)) {}
    std::string tag;
public Q_SLOTS:
    void take(QByteArray bytes)
    {
        const std::string data = bytes.toStdString();
        print("downloaded " + tag + " " + std::to_string(data.size()) + " " + xstd::hexcode(xstd::get_md5(data)));
        deleteLater();
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: download_probe <installation directory> <grid name>\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    qel_jox::startup();
    jox_utils::set_path_install(argv[1]);
    // A cache beside the working directory stays inside the test's tree.
    if (::chdir(argv[1]) != 0)
        return 2;
    qel_jox::control_rpc::g_server_mode = true;
    mirn::errlog::set_log_file(jox_utils::get_path_install("probe.log"));
    qel_jox::register_rpc_meta_types();

    ondurix_probe::registry_stand_in owner(false);
    qel_jox::connection_def def(xstd::system);
    def.grid_conf = argv[2];
    auto *connection = new qel_jox::CtrlConnection(&owner, def);
    QObject::connect(connection->bridge.get(), &qel_jox::qt_rpc_connection_notify::registered, &owner,
                     [](bool read_list) { print(std::string("registered ") + (read_list ? "true" : "false")); });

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
            std::string command, name, tag;
            words >> command >> name >> tag;
            if (command != "resolve" || name.empty() || tag.empty()) {
                print("bad-input(" + command + ")");
                continue;
            }
            auto *r = new receiver(tag);
            auto *d = new qel_jox::download(connection, connection, {{"name", name}}, tag, nullptr);
            d->start_resolving(r, SLOT(take(QByteArray)));
        }
    });
    print("cache " + jox::control_rpc::cacheDir());
    print("started");
    app.exec();
    delete connection;
    mirn::errlog::wait_for_flush();
    // Connection threads may still run; the process ends without waiting.
    std::_Exit(0);
}

#include "download_probe.moc"
