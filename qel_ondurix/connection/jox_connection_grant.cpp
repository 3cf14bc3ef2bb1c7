// Grants: reading a grant token, applying a grant to the store and to the
// registry's pending grants, the default file share of a first interactive
// grant, the silent run's time-out, and the settings window's actions on a
// connection and on one granted remote user.
#include "jox_connection.h"
#include "jox_guarded.h"
#include "jox_connections.h"

#include <qel_ondurix/control/jox_control_internal.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/control/jox_token.h>
#include <qel_ondurix/settings/jox_grant_running.h>
#include <qel_ondurix/shell/jox_file_locker.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_timers.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/tr_engine.h>

#include <QCoreApplication>
#include <QWidget>

#include <climits>

namespace qel_jox {

flag::item flag_grant_connect_options("2018-11-15 http https conenct opts from grant", false);

namespace {

const char grant_tag[] = "grant_access";

std::string trimmed(const std::string &text)
{
    const char *blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string value_of(const std::map<std::string, std::string> &m, const char *key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// A token or server value for a markup template.
QString html_arg(const std::string &value)
{
    return QString::fromStdString(mirn::tr_escape_argument("html", value));
}

QWidget *settings_parent() { return qobject_cast<QWidget *>(Connections::hooks().settings_window(false)); }

// Connect options for the ports a token lists, empty when the defaults
// serve.
string_map connect_options_for(const std::string &ports)
{
    std::set<std::string> set;
    size_t start = 0;
    for (;;) {
        const size_t comma = ports.find(',', start);
        set.insert(ports.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (set.count("80") && set.count("443") && set.count("7615"))
        return {};
    const bool http = set.erase("80") > 0;
    const bool https = set.erase("443") > 0;
    string_map options;
    if (flag_grant_connect_options.enabled()) {
        if (http)
            options["http"] = "1";
        if (https)
            options["https"] = "1";
    } else if (!(http && https)) {
        options["http"] = http ? "true" : "false";
        options["https"] = https ? "true" : "false";
    }
    if (!set.empty())
        options["httpt_port"] = *set.begin();
    else
        options["httpt_port"] = https ? "443" : "80";
    return options;
}

std::string readable(const string_map &options)
{
    std::string out;
    for (const auto &[key, value] : options)
        out += (out.empty() ? "" : "&") + key + "=" + value;
    return out;
}

} // namespace

std::map<std::string, std::string> Connections::get_token_info(const std::string &token)
{
    std::map<std::string, std::string> info = jox::decode_token_data(trimmed(token));
    static const struct {
        const char *shortkey, *longkey;
    } required[] = {{"uid", nullptr}, {"gcf", "grid_conf"}, {"gid", "grid_id"}, {"s", "server"}, {"u", "username"}};
    for (const auto &r : required)
        if (value_of(info, r.shortkey).empty())
            return {};
    for (const auto &r : required) {
        if (!r.longkey)
            continue;
        info[r.longkey] = info[r.shortkey];
        info.erase(r.shortkey);
    }
    for (const auto &[shortkey, longkey] : {std::pair{"p", "ports"}, std::pair{"f", "fullname"}}) {
        if (value_of(info, shortkey).empty())
            continue;
        info[longkey] = info[shortkey];
        info.erase(shortkey);
    }
    info["__solid__"] = std::string();
    return info;
}

QString Connections::get_token_description(const std::map<std::string, std::string> &info)
{
    const QString user = html_arg(value_of(info, "username"));
    const QString grid = html_arg(value_of(info, "grid_conf"));
    if (info.count("fullname"))
        return tr("[output=html]User: <b><_arg _T=\"realname\">%1</_arg> (<_arg _T=\"username\">%2</_arg> at "
                  "<_arg _T=\"grid_conf\">%3</_arg>)</b>")
            .arg(html_arg(value_of(info, "fullname")), user, grid);
    return tr("[output=html]User: <b><_arg _T=\"username\">%1</_arg> (at <_arg _T=\"grid_conf\">%2</_arg>)</b>")
        .arg(user, grid);
}

void Connections::grant_access(qel_jox::grant_definition grant)
{
    bool had_no_password = false;
    if (!grant.silent) {
        had_no_password = xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\password").empty();
        bool accepted = false;
        guarded([&] { accepted = hooks().grant_dialog && hooks().grant_dialog(settings_parent(), grant); });
        if (!accepted) {
            grant.token.clear();
            if (g_silent_run)
                hooks().quit();
        }
    }
    if (grant.token.empty())
        return;
    grant.token = trimmed(grant.token);
    std::map<std::string, std::string> info = get_token_info(grant.token);
    const auto gid = info.find("grid_id");
    if (gid == info.end()) {
        jox_log(grant_tag, "invalid token definition %1%", grant.token);
        if (g_silent_run && grant.silent)
            hooks().exit_now(64);
        return;
    }
    const std::string grid_id = gid->second;
    jox_log(grant_tag, "granting access to %1% gid:%2%", grant.token, grid_id);
    connection_def def(xstd::system);
    if (!grant.silent)
        GlobalGrantRunning::running(true);
    std::string existing;
    guarded([&] { existing = jox_utils::find_grid(xstd::system, grid_id); });
    if (!existing.empty()) {
        jox_log(grant_tag, "using existing grid_conf %1% old=%2%", existing, info["grid_conf"]);
        info["grid_conf"] = existing;
    }
    // A failing write leaves the grant unrecorded: the server would be told
    // of a grid this computer does not know.
    try {
        def.init(info);
        def.set_grid_setting("Qel Ondurix::enabled", "true");
        const std::string address = def.get_grid_setting("Qel Ondurix::address");
        if (!address.empty()) {
            if (address != info["server"])
                jox_log(grant_tag, "using existing address %1% old=%2%", address, info["server"]);
        } else {
            def.set_grid_setting("Qel Ondurix::address", info["server"]);
        }
        if (def.get_grid_setting("Qel Ondurix::connect_options").empty() && info.count("ports")) {
            const string_map options = connect_options_for(info["ports"]);
            if (!options.empty()) {
                jox_log(grant_tag, "using specific connect options %1%", readable(options));
                def.set_grid_setting_map("Qel Ondurix::connect_options", options);
            }
        }
    } catch (const std::exception &e) {
        jox_log(grant_tag, "cannot store grid %1%: %2%", info["grid_conf"], e.what());
        return;
    }
    pending_grants[grid_id][grant.token] = grant;
    enable_jox();
    if (!grant.silent && had_no_password)
        update_default_share();
    QtUtils::singleShotMerge(500, this, SLOT(rebuild_sys_connections()));
    if (g_silent_run && grant.silent)
        QtUtils::singleShotMerge(int(std::min<int64_t>(std::max<int64_t>(grant.timeout_ms, 0), INT_MAX)), this,
                                 SLOT(grant_timeout()));
}

void Connections::grant_timeout()
{
    jox_log(grant_tag, "grant timed out");
    hooks().exit_now(68);
}

void update_default_share()
{
    std::vector<std::string> keys;
    xstd::list_config_keys_ex(xstd::system, "Qel Ondurix", keys);
    for (const std::string &key : keys) {
        if (key.compare(0, 3, "fs_") != 0)
            continue;
        bool usable = false;
        guarded([&] { usable = shared_files(key.substr(3)).check(); });
        if (usable)
            return;
    }
    jox_log("update_default_share", "creating default share");
    try {
        shared_files share("");
        share.write_share(2, shared_files::prepare_public(false));
        share.set_permission(jox::share::full);
        share.set_authentication(jox::share::by_grant);
    } catch (const std::exception &e) {
        jox_log("update_default_share", "cannot create the default share: %1%", e.what());
    }
}

namespace {

// The stored server entry of that grid id, for a grid that has no live
// connection (disabled, or not built yet); false when none has it.
bool stored_server(xstd::StorageLocation location, const std::string &grid_id, connection_def &out)
{
    if (grid_id.empty())
        return false;
    std::vector<std::string> names;
    guarded([&] { xstd::list_config_keys_ex(location, "Grid", names); });
    for (const std::string &name : names) {
        connection_def def(location);
        def.grid_conf = name;
        std::string id;
        guarded([&] { id = def.get_grid_setting("grid_id"); });
        if (id == grid_id) {
            out = def;
            return true;
        }
    }
    return false;
}

} // namespace

void Connections::invoke_item(const QString &action, xstd::StorageLocation location, const QString &grid_id)
{
    CtrlConnection *connection = find_server(location, grid_id.toStdString());
    connection_def def(location);
    if (connection)
        def = connection->definition();
    const bool known = connection || stored_server(location, grid_id.toStdString(), def);
    if (action == "remove") {
        QString text;
        if (location == xstd::system)
            text = tr("You will remove all computer connections.") + "\n";
        text += tr("Do you really want to remove connection to server?");
        if (!known)
            return;
        if (!hooks().ask(settings_parent(), QCoreApplication::applicationName(), text))
            return;
        if (location == xstd::user || !connection) {
            // Without a live connection nobody could tell the server: the
            // entry goes at once, as a user's own entry always does.
            guarded([&] { xstd::delete_config_storage(location, def.get_grid_conf()); });
            if (connection)
                connection->deleteLater();
        } else {
            clean_set.insert(def.grid_conf);
            Q_EMIT sig_check_admin_tasks();
        }
        return;
    }
    if (action == "change_info") {
        if (!known)
            return;
        hooks().connection_info(settings_parent(), def, QStringLiteral("server"));
        return;
    }
    jox_log("*** DROP DEAD ***", "Dropping dead");
    hooks().drop_dead();
}

void CtrlConnection::invoke_item(const QString &action, const QString &client_id)
{
    Connections::hooks_t &h = Connections::hooks();
    const std::string co_id = client_id.toStdString();
    QWidget *parent = g_silent_run ? nullptr : settings_parent();
    std::string fullname;
    guarded([&] { fullname = value_of(GrantedConn::get(m_def, co_id).info, "fullname"); });
    Connections *reg = qobject_cast<Connections *>(this->parent());
    if (action == "remove") {
        const QString title = Connections::tr("[output=html]Remove Remote User <_arg _T=\"user name\">%1</_arg>?")
                                  .arg(html_arg(fullname));
        const QString text = Connections::tr(
            "[output=html]If you proceed, Remote User will not be able to access this computer anymore.<br/><br/>Are "
            "you sure you want to remove Remote User?");
        if (!h.ask(parent, title, text)) {
            if (g_silent_run)
                h.quit();
            return;
        }
        if (reg)
            reg->pending_removals[m_def.grid_conf].insert(co_id);
        check_admin_tasks();
        guarded([&] {
            jox_utils::file_locker lock(jox_utils::grant_lock_name());
            lock.inc();
            try {
                string_set clients;
                m_def.load_jox_clients(clients);
                clients.erase(co_id);
                m_def.save_jox_clients(clients, false);
            } catch (...) {
            }
            lock.dec();
        });
        if (g_silent_run)
            h.later(10000, [] { Connections::hooks().quit(); });
        deleteLater();
        return;
    }
    if (action == "copy") {
        h.set_clipboard(client_id);
        return;
    }
    if (action == "description") {
        QString text = QString::fromStdString(fullname);
        if (!h.edit_description(parent, text))
            return;
        guarded([&] {
            if (rpc)
                rpc->co_update_connection(co_id, {{"description", text.toStdString()}});
        });
        return;
    }
    if (action == "change_info") {
        h.connection_info(parent, m_def, client_id);
        if (g_silent_run)
            h.quit();
        return;
    }
    jox_log("*** DROP DEAD ***", "Dropping dead");
    h.drop_dead();
}

} // namespace qel_jox
