// Downloads the server starts on a connection: the connection tester of an
// upgrade list and a pushed upgrade.
#include "jox_connection.h"

#include "jox_connections.h"
#include "jox_download.h"

#include <qel_ondurix/control/jox_control_internal.h>

#include <QWidget>

namespace qel_jox {

namespace {
const char tag[] = "jox_connection_srv";
} // namespace

void CtrlConnection::on_rpc_upgrade_list(const std::vector<std::map<std::string, std::string>> &list,
                                         const std::map<std::string, std::string> &filter)
{
    jox_log(tag, "got upgrade list %1%", std::to_string(list.size()));
    if (list.empty())
        return;
    const std::map<std::string, std::string> &entry = list.front();
    auto found = entry.find("name");
    const std::string name = found == entry.end() ? std::string() : found->second;
    if (name != "Qel Tester" && name != "Connection Tester")
        return;
    QWidget *window = nullptr;
    if (Connections::hooks().settings_window)
        window = qobject_cast<QWidget *>(Connections::hooks().settings_window(false));
    download *d = new download(this, this, entry, std::string(), window);
    std::map<std::string, std::string> options = filter;
    options["__" + name + "__system_local"] = "1";
    options["__" + name + "__transfer_bytes"] = "100000";
    // Nobody listens: the tester is started when it arrives.
    d->start_download(options);
}

void CtrlConnection::on_rpc_push_upgrade(const std::map<std::string, std::string> &upgrade,
                                         const std::map<std::string, std::string> &options)
{
    auto field = [&](const char *key) {
        auto it = upgrade.find(key);
        return it == upgrade.end() ? std::string() : it->second;
    };
    jox_log(tag, "starting download of push upgrade %1% %2%", field("name"), field("version"));
    if (field("name") != "Qel Ondurix") {
        jox_log(tag, "skipping - not JOX");
        return;
    }
    if (m_def.get_jox_client_option(std::string(), "server_upgrades") == "false") {
        jox_log(tag, "skipping - not enabled");
        return;
    }
    download *d = new download(this, this, upgrade, std::string(), nullptr);
    d->prefix_key = "cmdline";
    d->prefix_value = "skip_check_start push_upgrade";
    d->start_download(options);
}

} // namespace qel_jox
