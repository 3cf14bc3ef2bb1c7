#include "jox_connection.h"
#include "jox_typed_rpc.h"
#include "jox_guarded.h"
#include <qel_ondurix/settings/jox_gui.h>

#include "jox_connection_set.h"
#include "jox_connections.h"
#include "jox_connection_srv.h"

#include <qel_ondurix/control/jox_control_internal.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_on_demand.h>
#include <qel_ondurix/settings/jox_grant_running.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/shell/jox_translations.h>
#include <qel_ondurix/shell/jox_utils.h>
#include <qel_ondurix/shell/jox_version.h>

#include <QtUtils/qtutils_password.h>
#include <QtUtils/qtutils_timers.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/rand.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/config_store.h>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>

#include <qel_ondurix/control/jox_token.h>
#include <qel_ondurix/shell/jox_identity.h>

#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/data/unixtime.h>

#include <QCoreApplication>
#include <QLocale>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

namespace qel_jox {

int32_t g_ctrl_connection_counter = 0;

namespace {
Connections *registry_of(QObject *owner) { return qobject_cast<Connections *>(owner); }
} // namespace
flag::item flag_remove_test_code("2017-11-17 remove test code", false);
flag::item flag_rebuild_on_empty_list("2017-08-09 rebuild connections on cli list empty", false);
flag::item flag_accept_tags("2018-07-04 accept tags from cmd line", false);

namespace {

const char tag[] = "jox_connection";


std::string store_value(xstd::StorageLocation location, const std::string &key)
{
    return xstd::get_config_string_ex(location, key);
}

// "get_rebuild_delay" of "flags.txt" beside the executable, read once.
int rebuild_delay_ms()
{
    static const int delay = [] {
        long value = 0;
        std::ifstream in(jox_utils::get_path_install("flags.txt"));
        std::string line;
        while (std::getline(in, line)) {
            const std::string key = "get_rebuild_delay=";
            if (line.compare(0, key.size(), key) == 0) {
                try {
                    value = std::stol(line.substr(key.size()));
                } catch (...) {
                    value = 0;
                }
            }
        }
        return value < 1 || value > 0x7fffffff ? 3600000 : int(value);
    }();
    return delay;
}

} // namespace

bool CtrlConnection::g_check_location = true;

CtrlConnection::hooks_t &CtrlConnection::hooks()
{
    static hooks_t h;
    static bool made = false;
    if (!made) {
        made = true;
        reset_hooks();
    }
    return h;
}

void CtrlConnection::reset_hooks()
{
    hooks_t &h = hooks();
    h.settings_window_open = [] { return qel_jox::gui(false) != nullptr; };
    h.ask = [](const QString &title, const QString &text) {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                        QApplication::activeWindow());
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    };
    // The texts come from servers and remote computers: shown as written,
    // never as markup.
    h.warn = [](const QString &title, const QString &text) {
        QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, QApplication::activeWindow());
        box.setTextFormat(Qt::PlainText);
        box.exec();
    };
    h.list_timer = nullptr;
    h.on_demand_option = nullptr;
    h.watchdog_margin_ms = 60000;
    h.watchdog_idle_ms = 300000;
    h.now_s = [] { return int64_t(::time(nullptr)); };
    h.silent_run = [] { return g_silent_run; };
    h.quit = [] { QCoreApplication::quit(); };
    h.exit_now = [](int code) { std::_Exit(code); };
    h.pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    h.enter_password = [](const char *context, const QString &title, const QString &text, QString &user,
                          QString &password, int flags) {
        QWidget *parent = qobject_cast<QWidget *>(Connections::hooks().settings_window(false));
        const QtUtils::label_text shown = text.startsWith("[output=html]") ? QtUtils::label_text::html(text.mid(13))
                                                                           : QtUtils::label_text(text);
        return QtUtils::enterPassword(context, title, shown, user, password, nullptr, flags, nullptr, parent);
    };
}

CtrlConnection::CtrlConnection(QObject *parent, const connection_def &def) : qt_rpc_connection(parent), m_def(def)
{
    connect_rpc_signals(this);
    m_def.location = def.location;
    m_def.grid_conf = def.grid_conf;
    m_def.user_conf = def.user_conf;
    m_def.temporary = def.temporary;
    on_rpc_on_demand_reset();
    m_list_throttle = std::make_shared<QtUtils::ThrottledSignal>(2000, true, false);
    if (hooks().list_timer)
        m_list_throttle->setTimerStart(hooks().list_timer);
    m_list_throttle->connectOutput(this, SLOT(get_list()));
    jox_log(tag, "added new connecttion %1%-%2%", int(m_def.location), m_def.grid_conf);
    register_connection(true);
    QObject::connect(this, &CtrlConnection::sig_repeatConnection, this, &CtrlConnection::repeat_connection);
    Q_EMIT sig_repeatConnection(500);
    m_watchdog.setParent(this);
    m_watchdog.setInterval(hooks().watchdog_idle_ms);
    QObject::connect(&m_watchdog, &QTimer::timeout, this, &CtrlConnection::on_rpc_broken);
    m_watchdog.start();
}

CtrlConnection::~CtrlConnection()
{
    register_connection(false);
    if (rpc) {
        guarded([&] { rpc->clear_notifications(); });
        guarded([&] { rpc->disconnect(); });
    }
    m_list_throttle.reset();
    // The watchdog is a member: it must not outlive its parent link.
    m_watchdog.setParent(nullptr);
}

bool CtrlConnection::is_connected() const { return rpc && typed(rpc)->online.load(); }

bool CtrlConnection::is_on_demand() const
{
    return control_rpc::g_server_mode.load() && on_demand && on_demand->hold_count() == 0;
}

bool CtrlConnection::is_disabled() const { return m_def.location == xstd::system && !m_def.get_enabled(); }

void CtrlConnection::register_connection(bool check)
{
    QObject *owner = parent();
    // An owner that is being destroyed has lost its own methods already.
    if (owner && owner->metaObject()->indexOfMethod("register_connection(qel_jox::CtrlConnection*,bool)") >= 0) {
        if (check)
            check_settings();
        QMetaObject::invokeMethod(owner, "register_connection", Qt::DirectConnection,
                                  Q_ARG(qel_jox::CtrlConnection *, this), Q_ARG(bool, check));
    }
    emit_changed();
}

void CtrlConnection::emit_changed()
{
    if (m_def.location == xstd::user) {
        Q_EMIT sig_changedSrvConnections();
    } else {
        QTimer::singleShot(500, this, &CtrlConnection::check_connect);
        Q_EMIT sig_changedCliConnections();
    }
}

bool CtrlConnection::check_settings()
{
    std::map<std::string, std::string> grid;
    for (const char *name : {"grid_id", "Qel Ondurix::enabled", "Qel Ondurix::address"})
        grid[name] = m_def.get_grid_setting(name);
    bool same = grid == m_grid_settings;
    if (!same)
        m_grid_settings = grid;
    if (m_def.location == xstd::user) {
        std::map<std::string, std::string> user{{"username", ""}, {"password", ""}};
        guarded([&] { user["username"] = m_def.get_user(); });
        guarded([&] { user["password"] = m_def.get_user_password(); });
        if (user != m_user_settings) {
            m_user_settings = user;
            same = false;
        }
    }
    return same;
}

void CtrlConnection::repeat_connection(int ms) { QTimer::singleShot(ms, this, &CtrlConnection::check_connect); }

void CtrlConnection::check_connect()
{
    bool go = true;
    if (control_rpc::g_server_mode.load()) {
        const std::string value = store_value(m_def.location, "Qel Ondurix\\enabled");
        const bool enabled = value == "true";
        // Anything but "true" keeps the computer offline: a value that is
        // neither setting says so, once for each value met.
        if (!value.empty() && value != "false" && value != m_reported_enabled) {
            m_reported_enabled = value;
            jox_log(tag, "store value \"Qel Ondurix\\enabled\" is %1%, not \"true\" or \"false\": using \"false\"",
                    ::log_value(value));
        }
        jox_log(tag, "check_connect1 %1%", enabled ? "true" : "false");
        go = false;
        if (enabled && m_def.location == xstd::system) {
            string_set clients;
            m_def.load_jox_clients(clients);
            go = !clients.empty();
        }
    }
    jox_log(tag, "check_connect2 %1%", go ? "true" : "false");
    if (go) {
        connect();
        Q_EMIT sig_notifyStatus();
    }
}

void CtrlConnection::connect()
{
    jox_log(tag, "connect rpc_null=%1%", rpc ? "false" : "true");
    if (rpc)
        return;
    bool option = false;
    if (hooks().on_demand_option) {
        option = hooks().on_demand_option();
    } else if (Connections *reg = registry_of(parent())) {
        option = reg->use_on_demand();
    }
    if (on_demand && option && on_demand->hold_count() == 0) {
        jox_log(tag, "on demand enabled - not connecting");
        return;
    }
    rpc = start_rpc(m_def, bridge, on_demand);
}

void CtrlConnection::on_rpc_pong() { m_watchdog.start(m_watchdog.interval()); }

void CtrlConnection::on_rpc_ping_interval(int ms) { m_watchdog.start(ms + hooks().watchdog_margin_ms); }

void CtrlConnection::on_rpc_broken()
{
    m_registered = false;
    if (rpc) {
        mirn::refc_obj<jox::control_rpc> gone = rpc;
        rpc.reset();
        guarded([&] { gone->clear_notifications(); });
        guarded([&] { gone->disconnect(); });
    }
    Q_EMIT sig_changedCliConnections();
    if (m_def.location == xstd::user)
        on_rpc_login(false);
    if (is_on_demand()) {
        jox_log(tag, "ignore broken signal - on demand enabled");
    } else {
        const int seconds = flag_remove_test_code.enabled() ? int(mirn::rand() % 270 + 30) : 10;
        jox_log(tag, "connection broken restarting in %1% s", seconds);
        Q_EMIT sig_repeatConnection(seconds * 1000);
        m_watchdog.start(hooks().watchdog_idle_ms);
    }
    Q_EMIT sig_notifyStatus();
    GlobalGrantRunning::enable(false);
}

void CtrlConnection::on_rpc_connected()
{
    if (!rpc)
        return;
    // Grants go out again on every new link.
    if (Connections *reg = registry_of(parent())) {
        std::string grid_id;
        guarded([&] { grid_id = m_def.get_grid_id(); });
        auto grants = reg->pending_grants.find(grid_id);
        if (grants != reg->pending_grants.end())
            for (auto &entry : grants->second)
                entry.second.sent = false;
    }
    Q_EMIT sig_notifyStatus();
    GlobalGrantRunning::enable(true);
}

void CtrlConnection::on_rpc_changed_address(const std::string &address)
{
    if (!check_server_address::acceptable(address)) {
        std::string shown = address.substr(0, 255);
        mirn::connection_def::fix_reg_conf(shown);
        jox_log(tag, "refusing to check server address \"%1%\" (%2% bytes)", shown, address.size());
        return;
    }
    new check_server_address(this, address, m_def);
}

void CtrlConnection::on_rpc_protocol_ok(const std::string &, const std::string &, const std::string &)
{
    if (!rpc)
        return;
    if (m_def.location == xstd::user) {
        guarded([&] { typed(rpc)->send_login(nullptr, nullptr); });
        return;
    }
    jox_log(tag, "registering comp");
    guarded([&] { typed(rpc)->register_comp(nullptr); });
    if (control_rpc::g_server_mode.load() && translations_auto_check()) {
        jox_log(tag, "querying translations");
        guarded([&] { rpc->co_get_translations(jox_trans_version(), translations_seq()); });
    }
}

void CtrlConnection::on_rpc_get_translations(const std::string &data)
{
    if (!control_rpc::g_server_mode.load() || !translations_auto_check())
        return;
    guarded([&] { translations_set(data); });
    // The other servers' answers still count for a while; the first end of
    // the round closes it for all of them.
    if (Connections *reg = registry_of(parent()))
        QTimer::singleShot(5000, reg, &Connections::delay_translations);
}

void CtrlConnection::on_rpc_registered(bool read_list)
{
    jox_log(tag, "on_rpc_registered");
    m_registered = true;
    check_connected_status();
    bool fetch = read_list;
    fetch = check_admin_tasks() || fetch;
    if (control_rpc::g_server_mode.load())
        fetch = should_update_connections() || fetch;
    if (fetch)
        m_list_throttle->emitSignal();
}

void CtrlConnection::on_rpc_login(bool status)
{
    jox_log(tag, "on_rpc_login %1%", status ? "true" : "false");
    m_logged_in = status;
    if (status) {
        Q_EMIT sig_loginStatus(QString());
        while (!m_pending_queries.isEmpty()) {
            const std::string name = m_pending_queries.takeFirst().toStdString();
            guarded([&] { rpc->co_has_access(name); });
        }
        while (!m_pending_starts.isEmpty()) {
            const std::string name = m_pending_starts.takeFirst().toStdString();
            guarded([&] { typed(rpc)->start_light(name); });
        }
    } else {
        if (m_def.location == xstd::user)
            Q_EMIT sig_changedSrvConnections();
        m_tokens.clear();
        Q_EMIT sig_changedTokens();
    }
    Q_EMIT sig_notifyStatus();
}

void CtrlConnection::on_rpc_connect_object(const std::string &, bool) {}

void CtrlConnection::access_computer(const QString &name, bool query)
{
    QStringList &queue = query ? m_pending_queries : m_pending_starts;
    if (queue.isEmpty() || queue.first() != name)
        queue.append(name);
    if (!is_connected())
        connect();
    else if (m_logged_in)
        on_rpc_login(true);
}

void CtrlConnection::update_connection_list()
{
    if (m_def.location == xstd::system)
        m_list_throttle->emitSignal();
}

void CtrlConnection::on_rpc_emit_get_list(int) { m_list_throttle->emitSignal(); }

void CtrlConnection::get_list()
{
    if (!m_registered) {
        jox_log(tag, "not registered - skipping get_cli_list");
        return;
    }
    guarded([&] { rpc->co_get_list(4); });
}

void CtrlConnection::check_connected_status()
{
    if (!control_rpc::g_server_mode.load())
        return;
    const std::string check = m_def.get_grid_setting("Qel Ondurix::check");
    if (check == "_" || check == "failed")
        guarded([&] { m_def.set_grid_setting("Qel Ondurix::check", is_connected() ? "connected" : "failed"); });
}

void CtrlConnection::changed_settings(long location, const std::string &key)
{
    if (location != long(m_def.location))
        return;
    const bool service = control_rpc::g_server_mode.load();
    if (!service && hooks().settings_window_open()) {
        const std::string check = m_def.get_grid_setting("Qel Ondurix::check");
        if (!check.empty() && check != "_") {
            guarded([&] { m_def.set_grid_setting("Qel Ondurix::check", ""); });
            if (check == "connected") {
                jox_log(tag, "service seems to be able to connect");
            } else if (check == "failed") {
                const QString text = QCoreApplication::translate(
                    "jox_connection",
                    "Qel Ondurix service on your machine isn't able to connect to the server.\n"
                    "Would you like to start Connection Tester which will help you resolve connection issues?");
                if (hooks().ask(QCoreApplication::applicationName(), text))
                    guarded([&] { co_programs_list("Connection Tester", nullptr); });
            }
        }
    }
    if (service && key == "Grid") {
        const std::string check = m_def.get_grid_setting("Qel Ondurix::check");
        if (check == "_" || check == "failed") {
            if (is_connected())
                guarded([&] { m_def.set_grid_setting("Qel Ondurix::check", "connected"); });
            else
                QTimer::singleShot(10000, this, &CtrlConnection::check_connected_status);
        }
    }
    if (check_settings()) {
        jox_log(tag, "settings are same for %2%(%1%)", int(m_def.location), m_def.get_server());
        Q_EMIT sig_notifyStatus();
        emit_changed();
        return;
    }
    jox_log(tag, "changed_settings for %1%(%2%)", m_def.grid_conf, m_grid_settings["grid_id"]);
    if (rpc) {
        guarded([&] { rpc->clear_notifications(); });
        guarded([&] { rpc->co_stop(2); });
    }
    on_rpc_broken();
    if (m_def.location == xstd::user && !m_user_settings["username"].empty() &&
        !m_user_settings["password"].empty()) {
        Q_EMIT sig_notifyStatus();
        QTimer::singleShot(2000, this, &CtrlConnection::check_connect);
    }
    if (m_grid_settings["grid_id"].empty())
        on_rpc_restart_con();
}

void CtrlConnection::on_rpc_restart_con()
{
    register_connection(false);
    deleteLater();
    rebuild_later();
}

void CtrlConnection::rebuild_later()
{
    if (QObject *owner = parent())
        QtUtils::singleShotMerge(100, owner, SLOT(rebuild_sys_connections()));
}

void CtrlConnection::on_rpc_force_reconnect(int x)
{
    jox_log(tag, "connection restaring in %1% s", x);
    Q_EMIT sig_repeatConnection(x * 1000 + 1000);
}

void CtrlConnection::on_rpc_unknown_connections(int uc)
{
    jox_log(tag, "unknown connections: %1%", uc);
    QtUtils::singleShotMerge(3600000, this, SLOT(update_connection_list()));
    if (QObject *owner = parent())
        QtUtils::singleShotMerge(rebuild_delay_ms(), owner, SLOT(rebuild_sys_connections()));
}

void CtrlConnection::on_rpc_on_demand_reset()
{
    if (!control_rpc::g_server_mode.load())
        return;
    on_demand.reset();
    on_demand = on_demand_rpc::get(m_def, bridge);
}

void CtrlConnection::on_rpc_on_demand_connect(bool on)
{
    jox_log(tag, "on demand switching state: %1%", on ? "true" : "false");
    if (on) {
        m_watchdog.blockSignals(false);
        connect();
    } else {
        m_watchdog.blockSignals(true);
        on_rpc_broken();
    }
}

// The connection test record.

void CtrlConnection::test_connection_start(std::map<std::string, std::string> options)
{
    grid_map grid;
    guarded([&] { grid = get_default_grid(""); });
    if (grid["server"].empty())
        return;
    options["noreadopt"] = "true";
    std::string packed_options, request;
    mirn_packet<std::map<std::string, std::string>>::push(packed_options, options);
    const std::map<std::string, std::string> fields{
        {"server", grid["server"]}, {"grid_id", grid["grid_id"]}, {"grid_conf", grid["grid_conf"]},
        {"options", packed_options}};
    mirn_packet<std::map<std::string, std::string>>::push(request, fields);
    jox_log(tag, "asking for a connection test of %1%", grid["server"]);
    // The request carries the connect options as entered, passwords too.
    guarded([&] { xstd::set_config_secret_ex(xstd::system, test_record_key, "start:" + request); });
}

void CtrlConnection::test_connection_check(QObject *parent)
{
    const std::string record = store_value(xstd::system, test_record_key);
    if (record.empty())
        return;
    if (control_rpc::g_server_mode.load()) {
        if (record.rfind("start:", 0) == 0)
            new test_server_connection(parent, record.substr(6));
        return;
    }
    if (!hooks().settings_window_open() || record.rfind("done:", 0) != 0)
        return;
    guarded([] { xstd::set_config_string_ex(xstd::system, test_record_key, "", xstd::file); });
    std::vector<std::string> entries;
    try {
        std::string work = record.substr(5);
        mirn_packet<std::vector<std::string>>::pop(work, entries);
    } catch (...) {
        entries.clear();
    }
    if (entries.empty())
        return;
    QString text = QCoreApplication::translate("settings", entries[0].c_str());
    for (size_t i = 1; i < entries.size(); ++i)
        text.replace("%" + QString::number(i), QString::fromUtf8(entries[i].c_str(), int(entries[i].size())));
    hooks().warn(QCoreApplication::translate("settings", "Connection Test"), text);
}

// Lists, settings and admin tasks.

namespace {

std::map<std::string, std::map<std::string, GrantedConn>> &granted_table()
{
    static auto *table = new std::map<std::string, std::map<std::string, GrantedConn>>; // read until exit
    return *table;
}

const char *const record_keys[] = {"client_protocol", "description", "co_id", "user", "fullname", "addr", "ping"};
const char connections_setting[] = "Qel Ondurix::connections";

map_list stored_list(const connection_def &def)
{
    map_list list;
    try {
        std::string packed = def.get_grid_setting(connections_setting);
        if (!packed.empty())
            mirn_packet<map_list>::pop(packed, list);
    } catch (...) {
        list.clear();
    }
    return list;
}

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string ipv4_addresses()
{
    std::string out;
    struct ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0)
        return out;
    for (struct ifaddrs *i = all; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
            if (!out.empty())
                out += ",";
            out += text;
        }
    }
    ::freeifaddrs(all);
    return out;
}

void expand_placeholders(std::string &text)
{
    std::map<std::string, std::string> values;
    for (char **e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos)
            values[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    guarded([&] { jox_utils::get_computer_info(values); });
    values["nifs"] = ipv4_addresses();
    for (const auto &[name, value] : values) {
        const std::string mark = "$[" + name + "]";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
}

std::string query_string(const string_map &m)
{
    std::string out;
    for (const auto &[k, v] : m)
        out += (out.empty() ? "" : "&") + k + "=" + v;
    return out;
}

} // namespace

std::string GrantedConn::get_grid(const connection_def &def)
{
    return std::string(def.location == xstd::user ? "user_" : "system_") + def.get_grid_id();
}

std::string GrantedConn::add(const connection_def &def, const std::map<std::string, std::string> &entry)
{
    GrantedConn record;
    record.info = entry;
    auto d = record.info.find("description");
    if (d == record.info.end() || d->second.empty()) {
        auto n = entry.find("name");
        record.info["description"] = n == entry.end() ? std::string() : n->second;
    }
    auto c = entry.find("co_id");
    record.co_id = c == entry.end() ? std::string() : c->second;
    const std::string grid = get_grid(def);
    mirn::global_lock l;
    granted_table()[grid][record.co_id] = record;
    return record.co_id;
}

QMap<QString, QString> GrantedConn::get_qt(const connection_def &def, const QString &co_id)
{
    QMap<QString, QString> out;
    for (const auto &[key, value] : get(def, co_id.toUtf8().toStdString()).info)
        out.insert(QString::fromUtf8(key.data(), int(key.size())), QString::fromUtf8(value.data(), int(value.size())));
    return out;
}

QString to_timestamp(const QString &seconds, const QDateTime &now)
{
    if (seconds.isEmpty())
        return QCoreApplication::translate("main", "never");
    const QDateTime at = QDateTime::fromSecsSinceEpoch(seconds.toLongLong()).toLocalTime();
    const QLocale locale;
    if (at.date() == now.toLocalTime().date())
        return locale.toString(at.time(), QLocale::ShortFormat);
    return locale.toString(at, QLocale::ShortFormat);
}

GrantedConn GrantedConn::get(const connection_def &def, const std::string &co_id)
{
    const std::string grid = get_grid(def);
    mirn::global_lock l;
    auto g = granted_table().find(grid);
    if (g == granted_table().end())
        return {};
    auto r = g->second.find(co_id);
    return r == g->second.end() ? GrantedConn{} : r->second;
}

void CtrlConnection::on_rpc_update_srv_list(const std::vector<std::map<std::string, std::string>> &info)
{
    if (m_def.location != xstd::user)
        return;
    jox_log(tag, "on_rpc_update_srv_list %1%", info.size());
    for (const auto &entry : info)
        if (!entry.count("del"))
            guarded([&] { GrantedConn::add(m_def, entry); });
    Q_EMIT sig_changedSrvConnections();
}

void CtrlConnection::on_rpc_update_cli_list(const std::vector<std::map<std::string, std::string>> &info)
{
    if (m_def.location != xstd::system)
        return;
    jox_log(tag, "on_rpc_update_cli_list %1%", info.size());
    std::set<std::string> ids;
    map_list records;
    for (const auto &entry : info) {
        if (entry.empty())
            continue;
        guarded([&] { ids.insert(GrantedConn::add(m_def, entry)); });
        std::map<std::string, std::string> record;
        for (const char *key : record_keys) {
            auto it = entry.find(key);
            record[key] = it == entry.end() ? std::string() : it->second;
        }
        records.push_back(std::move(record));
    }
    if (control_rpc::g_server_mode.load()) {
        if (!records.empty()) {
            if (should_update_connections()) {
                m_refresh_mark = 0;
                save_connection_info(records);
            }
            Q_EMIT sig_changedCliConnections();
            return;
        }
        string_set local;
        guarded([&] { m_def.load_jox_clients(local); });
        if (flag_rebuild_on_empty_list.enabled() && !local.empty())
            if (QObject *owner = parent())
                QtUtils::singleShotMerge(rebuild_delay_ms(), owner, SLOT(rebuild_sys_connections()));
        deleteLater();
        Q_EMIT sig_changedCliConnections();
        return;
    }
    save_connection_info(records);
    Connections *reg = registry_of(parent());
    const std::string &name = m_def.grid_conf;
    if (!reg || (!reg->clean_set.count(name) && !reg->pending_removals.count(name))) {
        Q_EMIT sig_changedCliConnections();
        return;
    }
    jox_log(tag, "checking erase status for %1%", name);
    if (reg->clean_set.count(name) && records.empty()) {
        jox_log(tag, "grid has been removed");
        reg->clean_set.erase(name);
        auto p = reg->pending_removals.find(name);
        if (p != reg->pending_removals.end())
            p->second = ids;
        guarded([&] { xstd::delete_config_storage(m_def.location, "Grid\\" + name); });
        if (reg->clean_set.empty() && hooks().silent_run()) {
            jox_log(tag, "all clean");
            hooks().quit();
            return;
        }
    }
    auto p = reg->pending_removals.find(name);
    if (p != reg->pending_removals.end()) {
        std::set<std::string> left;
        for (const std::string &id : p->second)
            if (ids.count(id))
                left.insert(id);
        p->second = left;
        if (left.empty()) {
            jox_log(tag, "connections have been removed");
            reg->pending_removals.erase(p);
        }
        if (reg->pending_removals.empty() && hooks().silent_run()) {
            jox_log(tag, "all clean");
            hooks().quit();
            return;
        }
    }
    Q_EMIT sig_changedCliConnections();
}

void CtrlConnection::save_connection_info(const map_list &records)
{
    if (m_def.location != xstd::system)
        return;
    std::string packed;
    mirn_packet<map_list>::push(packed, records);
    if (::geteuid() == 0 && packed != m_def.get_grid_setting(connections_setting))
        guarded([&] { m_def.set_grid_setting(connections_setting, packed); });
}

bool CtrlConnection::should_update_connections()
{
    const int64_t now = hooks().now_s();
    if (m_refresh_mark == -1) {
        m_refresh_mark = 0;
        const map_list list = stored_list(m_def);
        bool current = false;
        for (const auto &r : list)
            if (r.count("user") || r.count("fullname"))
                current = true;
        if (!current) {
            m_refresh_mark = now;
            jox_log(tag, "will update user connections");
        }
    }
    if (m_refresh_mark == 0)
        return false;
    bool answer = true;
    if (now < m_refresh_mark || now > m_refresh_mark + 30) {
        m_refresh_mark = 0;
        answer = false;
    }
    jox_log(tag, "should %1% now %2%", answer ? "true" : "false", now);
    return answer;
}

void CtrlConnection::on_rpc_update_token_list(const std::vector<std::map<std::string, std::string>> &tokens)
{
    if (m_def.location != xstd::user)
        return;
    jox_log(tag, "on_rpc_update_token_list %1%", tokens.size());
    m_tokens.clear();
    for (const auto &t : tokens) {
        auto it = t.find("token");
        if (it != t.end() && !it->second.empty())
            m_tokens.insert(QString::fromStdString(it->second));
    }
    Q_EMIT sig_changedTokens();
    if (tokens.empty())
        guarded([&] { rpc->co_request_new(10000); });
}

void CtrlConnection::on_rpc_update_settings(const std::map<std::string, std::string> &)
{
    jox_log(tag, "on_rpc_update_settings");
    Q_EMIT sig_changedSettings();
}

QString CtrlConnection::get_setting(const QString &key) const
{
    std::string value;
    if (rpc)
        guarded([&] { value = typed(rpc)->get_domain_setting_item(key.toStdString()); });
    if (value.empty() && key == "username")
        guarded([&] { value = m_def.get_user(); });
    return QString::fromStdString(value);
}

bool CtrlConnection::check_admin_tasks()
{
    if (control_rpc::g_server_mode.load() || !m_registered || !rpc)
        return false;
    Connections *reg = registry_of(parent());
    if (!reg)
        return false;
    bool result = false;
    const std::string &name = m_def.grid_conf;
    if (reg->clean_set.count(name)) {
        guarded([&] { rpc->co_update_grant_list({}); });
        result = true;
    }
    auto removal = reg->pending_removals.find(name);
    if (removal != reg->pending_removals.end()) {
        const string_set ids(removal->second.begin(), removal->second.end());
        guarded([&] { rpc->co_revoke_grant_list(ids); });
        result = true;
    }
    auto grants = reg->pending_grants.find(m_def.get_grid_id());
    if (grants != reg->pending_grants.end()) {
        for (auto &[token, grant] : grants->second) {
            if (grant.sent)
                continue;
            string_map m;
            if (flag_accept_tags.enabled()) {
                if (!grant.description.empty())
                    m["description"] = grant.description;
                if (!grant.tags.empty()) {
                    std::string packed;
                    mirn_packet<std::set<std::string>>::push(packed, grant.tags);
                    m["tags"] = packed;
                }
            } else {
                m = grant.options;
            }
            auto d = m.find("description");
            if (d != m.end())
                expand_placeholders(d->second);
            jox_log(tag, "check_admin_tasks sending grant: %1%", query_string(m));
            try {
                typed(rpc)->co_grant_computer(grant.token, m);
                grant.sent = true;
            } catch (...) {
            }
        }
    }
    return result;
}

void CtrlConnection::on_rpc_clear_admin_tasks(bool add, const std::string &granted)
{
    Connections *reg = registry_of(parent());
    if (control_rpc::g_server_mode.load() || !reg)
        return;
    const std::string grid_id = m_def.get_grid_id();
    std::map<std::string, grant_definition> taken;
    auto found = reg->pending_grants.find(grid_id);
    if (found != reg->pending_grants.end()) {
        taken = found->second;
        reg->pending_grants.erase(found);
    }
    bool any_silent = false;
    for (const auto &[token, g] : taken)
        any_silent = any_silent || g.silent;
    const bool could_exit = hooks().silent_run() && any_silent && reg->pending_grants.empty();
    jox_log(tag, "clear_admin_tasks (%1%) add:%2% could_exit:%3%", grid_id, add ? "true" : "false",
            could_exit ? "true" : "false");
    if (add) {
        if (!granted.empty()) {
            for (const auto &[token, g] : taken) {
                try {
                    if (!g.password.empty()) {
                        jox_log(tag, "setting connection %1% password", granted);
                        m_def.set_jox_client_option(granted, "chmd5_conn", mirn::get_md5(g.password));
                    }
                    jox_log(tag, "storing info");
                    std::map<std::string, std::string> record;
                    if (flag_accept_tags.enabled()) {
                        if (!g.description.empty())
                            record["description"] = g.description;
                    } else {
                        record = g.options;
                    }
                    record["co_id"] = granted;
                    std::string host, domain;
                    guarded([&] { xstd::get_hostname(host, domain); });
                    record["name"] = domain + "\\" + host;
                    string_map token_info;
                    const std::string &grant_token = g.token; // clang 14 captures no binding
                    guarded([&] { token_info = jox::decode_token_data(trimmed(grant_token)); });
                    record["user"] = token_info.count("u") ? token_info["u"] : token_info["username"];
                    record["fullname"] = token_info.count("f") ? token_info["f"] : token_info["fullname"];
                    map_list list = stored_list(m_def);
                    list.push_back(record);
                    std::string packed;
                    mirn_packet<map_list>::push(packed, list);
                    m_def.set_grid_setting(connections_setting, packed);
                } catch (...) {
                }
            }
        }
        if (!could_exit)
            guarded([&] { m_def.set_grid_setting("Qel Ondurix::check", "_"); });
    }
    if (reg->pending_grants.empty())
        GlobalGrantRunning::running(false);
    if (could_exit) {
        jox_log(tag, "no more work for me, we can exit");
        if (g_start_overview)
            jox_main::start_overview();
        hooks().pause(100);
        if (!add) {
            jox_log(tag, "exit");
            hooks().pause(10);
            hooks().exit_now(64);
        } else {
            hooks().quit();
        }
    }
}

std::string CtrlConnection::icon_folder() { return jox_utils::get_path("icons"); }

void CtrlConnection::dumpIconFile(const std::map<std::string, std::string> &info, const std::string &data)
{
    std::string name;
    guarded([&] { name = icon_file_name(info); });
    if (data.empty() || name.empty()) {
        jox_log(tag, "empty icon");
        return;
    }
    // The description comes from the server: only a plain file name is
    // taken, and never through a link.
    if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        jox_log(tag, "refusing icon file name of %1% bytes", name.size());
        return;
    }
    const std::string dir = icon_folder();
    ::mkdir(jox_utils::get_path("").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    jox_log(tag, "saving icon file to %1%", path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += size_t(n);
    }
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    jox_log(tag, ok ? "done" : "failed");
}

} // namespace qel_jox
