#include "jox_connection.h"

#include "jox_connection_set.h"
#include "jox_connection_srv.h"

#include <qel_ondurix/control/jox_control_internal.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_on_demand.h>
#include <qel_ondurix/shell/jox_translations.h>
#include <qel_ondurix/shell/jox_utils.h>
#include <qel_ondurix/shell/jox_version.h>

#include <QtUtils/qtutils_timers.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/rand.h>
#include <mirn-rpt/data/config_store.h>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>

#include <fstream>

namespace qel_jox {

int32_t g_ctrl_connection_counter = 0;
flag::item flag_remove_test_code("2017-11-17 remove test code", false);

namespace {

const char tag[] = "jox_connection";

control_rpc *typed(const mirn::refc_obj<jox::control_rpc> &rpc) { return static_cast<control_rpc *>(rpc.raw()); }

std::string store_value(xstd::StorageLocation location, const std::string &key)
{
    return xstd::get_config_string_ex(location, key);
}

template <class F>
void guarded(F &&f)
{
    try {
        f();
    } catch (...) {
    }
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
    // The settings window sets this when it opens.
    h.settings_window_open = [] { return false; };
    h.ask = [](const QString &title, const QString &text) {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                        QApplication::activeWindow());
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    };
    h.warn = [](const QString &title, const QString &text) {
        QMessageBox::warning(QApplication::activeWindow(), title, text, QMessageBox::Ok);
    };
    h.list_timer = nullptr;
    h.on_demand_option = [] { return false; };
    h.watchdog_margin_ms = 60000;
    h.watchdog_idle_ms = 300000;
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
        const bool enabled = store_value(m_def.location, "Qel Ondurix\\enabled") == "true";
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
    if (on_demand && hooks().on_demand_option() && on_demand->hold_count() == 0) {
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
}

void CtrlConnection::on_rpc_connected()
{
    if (rpc)
        Q_EMIT sig_notifyStatus();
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
        guarded([&] { typed(rpc)->send_login(); });
        return;
    }
    jox_log(tag, "registering comp");
    guarded([&] { typed(rpc)->register_comp(nullptr); });
    if (control_rpc::g_server_mode.load() && translations_auto_check()) {
        jox_log(tag, "querying translations");
        guarded([&] { rpc->co_get_translations(jox_trans_version(), translations_seq()); });
    }
}

void CtrlConnection::on_rpc_registered(bool read_list)
{
    jox_log(tag, "on_rpc_registered");
    m_registered = true;
    check_connected_status();
    if (read_list)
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
    guarded([&] { xstd::set_config_string_ex(xstd::system, test_record_key, "start:" + request, xstd::file); });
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

} // namespace qel_jox
