#include "jox_connections.h"
#include "jox_guarded.h"

#include <qel_ondurix/settings/jox_connection_info.h>
#include <qel_ondurix/settings/jox_gui.h>

#include "jox_connection.h"
#include "jox_connection_reg.h"
#include "jox_status_files.h"

#include <qel_ondurix/control/jox_control_internal.h>
#include <qel_ondurix/settings/jox_grant_remote_access.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/shell/jox_power.h>
#include <qel_ondurix/shell/jox_translations.h>

#include <QtUtils/qtutils_executor.h>
#include <QtUtils/qtutils_password.h>
#include <QtUtils/qtutils_timers.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/unixtime.h>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QApplication>
#include <QMessageBox>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QCoreApplication>
#include <QIcon>
#include <QMetaObject>
#include <QWidget>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace qel_jox {

namespace {

const char set_tag[] = "jox_connection_set";

std::string system_value(const std::string &key) { return xstd::get_config_string_ex(xstd::system, key); }

// A run without graphical access has no widget application, and a dialog
// would end the process: such a run answers every question with "no".
bool dialogs_possible(const char *what)
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        return true;
    jox_log(set_tag, "no dialog without graphical access: %1% declined", what);
    return false;
}

// A window title from a template that may be markup: the text it stands for.
QString plain_text(const QString &text)
{
    if (!text.startsWith(QLatin1String("[output=html]")))
        return text;
    return QTextDocumentFragment::fromHtml(text.mid(13)).toPlainText();
}

// A markup template (its arguments escaped by the caller) stays markup;
// anything else is shown as written.
void set_box_text(QMessageBox &box, const QString &text)
{
    if (text.startsWith(QLatin1String("[output=html]"))) {
        box.setTextFormat(Qt::RichText);
        box.setText(text.mid(13));
    } else {
        box.setTextFormat(Qt::PlainText);
        box.setText(text);
    }
}

} // namespace

const char Connections::password_placeholder[] = "rwv_vixvjcus_krdxy";

// One worker drains the requests in order; it ends when none is left and
// the next request starts another.
struct Connections::switch_queue {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<bool> requests;
    bool running = false;
    std::thread worker;

    static switch_queue &get()
    {
        static switch_queue *q = new switch_queue; // lives as long as the process: the worker may outlast main
        return *q;
    }

    void push(bool enabled)
    {
        std::lock_guard<std::mutex> l(mutex);
        requests.push_back(enabled);
        if (running)
            return;
        running = true;
        if (worker.joinable())
            worker.join(); // it has finished: running was false
        worker = std::thread([this] { run(); });
    }

    void run()
    {
        for (;;) {
            bool enabled;
            {
                std::lock_guard<std::mutex> l(mutex);
                if (requests.empty()) {
                    running = false;
                    idle.notify_all();
                    return;
                }
                enabled = requests.front();
                requests.pop_front();
            }
            perform(enabled);
        }
    }

    static void perform(bool enabled)
    {
        guarded([&] { control_rpc::write_jox_enabled(enabled); });
        update_change("overview");
        guarded([&] {
            if (Connections::hooks().service_update)
                Connections::hooks().service_update(enabled);
        });
        QObject *window = nullptr;
        guarded([&] { window = Connections::hooks().settings_window(false); });
        if (window)
            QMetaObject::invokeMethod(window, "read_overview", Qt::QueuedConnection);
    }

    bool wait(int timeout_ms)
    {
        std::thread done;
        {
            std::unique_lock<std::mutex> l(mutex);
            if (!idle.wait_for(l, std::chrono::milliseconds(timeout_ms), [this] { return !running; }))
                return false;
            done = std::move(worker);
        }
        // The worker has nothing left but its return.
        if (done.joinable())
            done.join();
        return true;
    }
};

namespace {
void fill_default_hooks(Connections::hooks_t &h);
}

// The first use may come from the switch worker while the GUI thread asks
// too: the defaults are filled in exactly once, before either sees them.
Connections::hooks_t &Connections::hooks()
{
    static hooks_t h;
    static std::once_flag made;
    std::call_once(made, [] { fill_default_hooks(h); });
    return h;
}

void Connections::reset_hooks()
{
    fill_default_hooks(hooks());
}

namespace {

void fill_default_hooks(Connections::hooks_t &h)
{
    h.sleep_setmode = [](bool allow) { jox_utils::sleep_setmode(allow); };
    h.settings_window = [](bool create) -> QObject * { return qel_jox::gui(create); };
    h.enter_password = [](const char *context, const QString &title, const QString &text, QString &password,
                          int flags, const QMap<QString, QString> &labels) {
        if (!dialogs_possible(context))
            return false;
        QString user;
        QMap<QString, QString> names = labels;
        QWidget *parent = qobject_cast<QWidget *>(Connections::hooks().settings_window(false));
        const QtUtils::label_text shown = text.startsWith("[output=html]")
                                              ? QtUtils::label_text::html(text.mid(13))
                                              : QtUtils::label_text(text);
        return QtUtils::enterPassword(context, title, shown, user, password, nullptr, flags, &names, parent);
    };
    h.service_update = [](bool install) {
        return jox_main::hooks().service_update ? jox_main::hooks().service_update(install) != 0 : false;
    };
    h.grant_dialog = &GrantRemoteAccess::run;
    h.ask = [](QWidget *parent, const QString &title, const QString &text) {
        if (!dialogs_possible("question"))
            return false;
        QMessageBox box(QMessageBox::Question, plain_text(title), QString(), QMessageBox::Yes | QMessageBox::No,
                        parent);
        set_box_text(box, text);
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    };
    h.edit_description = [](QWidget *parent, QString &text) {
        if (!dialogs_possible("description"))
            return false;
        bool ok = false;
        const QString edited = QInputDialog::getText(
            parent, QCoreApplication::translate("qel_jox::ConnectionDescription", "Connection Description"),
            QCoreApplication::translate("qel_jox::ConnectionDescription", "Description:"), QLineEdit::Normal, text,
            &ok);
        if (ok)
            text = edited;
        return ok;
    };
    // The settings window of one server connection or one granted remote
    // user, run modally over the calling window.
    h.connection_info = [](QWidget *parent, const connection_def &def, const QString &client_id) {
        ConnectionInfo window(parent, def, client_id.toStdString());
        window.ok_to_run();
        window.exec();
    };
    h.set_clipboard = [](const QString &text) {
        if (QClipboard *clipboard = QGuiApplication::clipboard())
            clipboard->setText(text);
    };
    h.later = [](int ms, std::function<void()> fn) { QTimer::singleShot(ms, QCoreApplication::instance(), fn); };
    h.quit = [] { QCoreApplication::quit(); };
    h.exit_now = [](int code) { std::_Exit(code); };
    h.drop_dead = [] { fatal_stop(); };
}

} // namespace

Connections::Connections()
{
    register_rpc_meta_types();
    qRegisterMetaType<qel_jox::grant_definition>("qel_jox::grant_definition");
    qRegisterMetaType<std::string>("std::string");
    if (qel_jox::g_jox_has_graphic_access) {
        static const struct {
            const char *name, *icon, *text;
        } rows[] = {
            {"start", ":/jox_icons/remotecomputer.png", "&Start Remote Access"},
            {"remove", ":/jox_icons/stop_share.png", "&Remove"},
            {"grant", ":/jox_icons/trikotnik32px.png", "&Grant Remote Access"},
            {"copy", ":/jox_icons/copy.png", "&Copy To Clipboard"},
            {"new", ":/jox_icons/online.png", "&Add New Server"},
            {"change", ":/jox_icons/online.png", "&Change Server Settings"},
            {"description", ":/jox_icons/settings.png", "&Change Connection Description"},
            {"change_info", ":/jox_icons/change.png", "&Change"},
        };
        for (const auto &row : rows) {
            QAction *action = new QAction(QIcon(row.icon), QCoreApplication::translate("Connections", row.text), this);
            action->setObjectName(row.name);
            m_actions.append(action);
        }
    }
    m_client_throttle = new QtUtils::ThrottledSignal(100, true, false);
    m_client_throttle->setParent(this);
    m_status_throttle = new QtUtils::ThrottledSignal(100, true, false);
    m_status_throttle->setParent(this);
    m_watcher = new SettingsChange(this);
}

Connections::~Connections() = default;

QList<QAction *> Connections::actions() const
{
    QList<QAction *> out;
    for (const auto &a : m_actions)
        if (a)
            out.append(a.data());
    return out;
}

void Connections::ok_to_run()
{
    QObject::connect(m_watcher.data(), &SettingsChange::sig_settings, this, &Connections::changed_all_settings);
    if (!control_rpc::g_server_mode.load())
        return;
    notify_jox_status();
    m_status_throttle->connectOutput(this, SLOT(notify_jox_status()));
    CtrlConnection::test_connection_check(this);
    update_global_options();
}

void Connections::rebuild_sys_connections() { rebuild_reg_connections(xstd::system); }

void Connections::rebuild_reg_connections(xstd::StorageLocation location)
{
    QSet<QString> stale = get_server_keys(location);
    std::vector<std::string> names;
    guarded([&] { xstd::list_config_keys_ex(location, "Grid", names); });
    jox_log(set_tag, "rebuild_reg_connections %1% - count %2%", int(location), names.size());
    const bool service = control_rpc::g_server_mode.load();
    for (const std::string &name : names) {
        try {
            connection_def def(location);
            def.grid_conf = name;
            if (!def.get_enabled())
                continue;
            if (service && location == xstd::system) {
                string_set clients;
                guarded([&] { def.load_jox_clients(clients); });
                if (clients.empty())
                    continue;
            }
            if (def.get_grid_setting("grid_id").empty()) {
                if (location == xstd::system)
                    QtUtils::singleShotMerge(60000, this, SLOT(rebuild_sys_connections()));
                continue;
            }
            const QString key = check_reg_connection(def);
            if (!key.isEmpty())
                stale.remove(key);
        } catch (const std::exception &e) {
            jox_log(set_tag, "rebuild of %1% failed: %2%", name, e.what());
        }
    }
    for (const QString &key : stale) {
        auto it = m_connections.find(key);
        if (it == m_connections.end())
            continue;
        if (it.value())
            it.value()->deleteLater();
        m_connections.erase(it);
    }
    m_status_throttle->emitSignal();
    Q_EMIT sig_check_admin_tasks();
}

QSet<QString> Connections::get_server_keys(xstd::StorageLocation location) const
{
    QSet<QString> keys;
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
        if (it.value() && it.value()->definition().location == location)
            keys.insert(it.key());
    return keys;
}

bool Connections::can_merge(connection_def &def)
{
    if (def.temporary == 1)
        return false;
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        CtrlConnection *c = it.value().data();
        if (!c || c->definition().temporary == 1)
            continue;
        // The offered record moves under the live connection's grid name.
        connection_def target(c->definition());
        bool accepted = false;
        guarded([&] { accepted = def.merge_def(target); });
        if (accepted)
            return true;
    }
    return false;
}

QString Connections::check_reg_connection(const connection_def &definition)
{
    connection_def def(definition);
    if (can_merge(def))
        return QString();
    const QString key = QString::fromStdString(def.get_skey());
    auto it = m_connections.find(key);
    if (it != m_connections.end()) {
        if (it.value())
            it.value()->update_connection_list();
        return key;
    }
    new CtrlConnection(this, def);
    return key;
}

CtrlConnection *Connections::find_server(xstd::StorageLocation location, const std::string &grid_id) const
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        CtrlConnection *c = it.value().data();
        if (c && c->definition().location == location && c->definition().get_grid_setting("grid_id") == grid_id)
            return c;
    }
    return nullptr;
}

void Connections::register_connection(qel_jox::CtrlConnection *connection, bool add)
{
    if (!connection)
        return;
    const connection_def &def = connection->definition();
    bool exists = false;
    guarded([&] { exists = def.exists(); });
    if (!exists) {
        jox_log(set_tag, "grid_conf %1% does not exist", def.grid_conf);
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (it.value().data() == connection) {
                m_connections.erase(it);
                break;
            }
        }
        return;
    }
    std::string skey;
    guarded([&] { skey = def.get_skey(); });
    const QString key = QString::fromStdString(skey);
    jox_log(set_tag, "registering %1% - %2% in connections", add ? "true" : "false", skey);
    if (add) {
        m_connections[key] = connection;
        QObject::connect(connection, &CtrlConnection::sig_loginStatus, this, &Connections::sig_loginStatus,
                         Qt::UniqueConnection);
        m_status_throttle->connectInput(connection, SIGNAL(sig_notifyStatus()));
        m_client_throttle->connectInput(connection, SIGNAL(sig_changedCliConnections()));
        QObject::connect(m_watcher.data(), &SettingsChange::sig_settings, connection,
                         &CtrlConnection::changed_settings, Qt::UniqueConnection);
        if (!control_rpc::g_server_mode.load() &&
            connection->metaObject()->indexOfSlot("check_admin_tasks()") >= 0)
            QObject::connect(this, SIGNAL(sig_check_admin_tasks()), connection, SLOT(check_admin_tasks()),
                             Qt::UniqueConnection);
        return;
    }
    auto it = m_connections.find(key);
    if (it != m_connections.end() && it.value().data() == connection)
        m_connections.erase(it);
    else
        jox_log(set_tag, "trying to unregister connection that is not my");
}

void Connections::changed_all_settings(long location, std::string key)
{
    if (location != long(xstd::system))
        return;
    if (key == "Grid") {
        update_global_options();
        QtUtils::singleShotMerge(100, this, SLOT(rebuild_sys_connections()));
        return;
    }
    if (key == "Qel Ondurix") {
        const bool before = m_use_on_demand;
        update_global_options();
        // The switch of remote access is part of the tray's status.
        if (control_rpc::g_server_mode.load())
            m_status_throttle->emitSignal();
        if (before != m_use_on_demand) {
            for (const QString &k : get_server_keys(xstd::system)) {
                auto it = m_connections.find(k);
                if (it.value())
                    it.value()->deleteLater();
                m_connections.erase(it);
            }
            QtUtils::singleShotMerge(2000, this, SLOT(rebuild_sys_connections()));
            CtrlConnection::test_connection_check(this);
            return;
        }
    }
    for (const QString &k : get_server_keys(xstd::StorageLocation(location))) {
        CtrlConnection *c = m_connections.value(k).data();
        if (c)
            c->repeat_connection(1000);
    }
    CtrlConnection::test_connection_check(this);
}

void Connections::update_global_options()
{
    if (!control_rpc::g_server_mode.load())
        return;
    const std::string sleep = system_value("Qel Ondurix\\allow_sleep");
    bool allow = true;
    if (sleep == "false")
        allow = false;
    else if (sleep != "true")
        guarded([&] { allow = is_server_settings_all("allow_sleep", "1", false); });
    guarded([&] { hooks().sleep_setmode(allow); });
    m_use_on_demand = system_value("Qel Ondurix\\use_on_demand") != "false";
    const bool show = system_value("Qel Ondurix\\show_tray") != "false";
    if (!m_last_show_tray || *m_last_show_tray != show) {
        m_last_show_tray = show;
        replace_status_file("tray_status", tray_options_record(int(::getpid()), show));
    }
}

bool Connections::is_disabled() { return system_value("Qel Ondurix\\enabled") != "true"; }

void Connections::notify_jox_status()
{
    std::vector<tray_connection> list;
    for (const QString &key : get_server_keys(xstd::system)) {
        CtrlConnection *c = m_connections.value(key).data();
        if (!c)
            continue;
        tray_connection t;
        t.grid_conf = c->definition().grid_conf;
        string_set clients;
        guarded([&] { c->definition().load_jox_clients(clients); });
        t.has_clients = !clients.empty();
        t.disabled = c->is_disabled();
        t.connected = c->is_connected();
        t.on_demand = c->is_on_demand();
        list.push_back(t);
    }
    const std::string bytes = tray_connections_record(is_disabled() || m_connections.isEmpty(), list);
    if (bytes == m_last_tray)
        return;
    jox_log("notify_jox_status", "new");
    m_last_tray = bytes;
    replace_status_file("tray", bytes);
}

void Connections::set_jox_status(bool enabled) { switch_queue::get().push(enabled); }

bool Connections::wait_switches(int timeout_ms) { return switch_queue::get().wait(timeout_ms); }

void Connections::enable_jox()
{
    set_jox_status(true);
    if (system_value("Qel Ondurix\\password").size() < 8)
        change_jox_password();
}

void Connections::change_jox_password()
{
    const bool stored = system_value("Qel Ondurix\\password").size() > 8;
    QString entry = stored ? QString(password_placeholder) : QString();
    const QString title = QCoreApplication::translate("Access Password", "Enter password");
    const QString text = QCoreApplication::translate(
        "Access Password",
        "Please set an access password for this computer. When accessing this computer in the future, it will be "
        "obligatory to enter its access password. As it is an important part of security, please select a strong "
        "access password that is at least 8 characters long.");
    // The length rule its text states, which the placeholder of a stored
    // password passes, so it can be accepted unchanged.
    if (!hooks().enter_password("Access Password", title, text, entry, 1 | 2 | 8, {}))
        return;
    if (entry == password_placeholder)
        return;
    guarded([&] {
        xstd::set_config_secret_ex(xstd::system, "Qel Ondurix\\password", mirn::get_md5(entry.toUtf8().toStdString()));
    });
}

bool Connections::check_global_password(const QStringList &words)
{
    const bool global_protect = system_value("Qel Ondurix\\global_protect") == "true";
    bool conf_protect = false;
    guarded([&] { conf_protect = is_server_settings("conf_protect", "1"); });
    if (!global_protect && !conf_protect)
        return true;
    const std::string stored = system_value("Qel Ondurix\\password");
    if (stored.size() < 8)
        return true;
    jox_log("check_global_password", "is set (global_protect=%1%) (conf_protect=%2%)", global_protect ? "true" : "false",
            conf_protect ? "true" : "false");
    for (int i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "manage_password") {
            if (mirn::same_proof(mirn::get_md5(words[i + 1].toUtf8().toStdString()), stored))
                return true;
            break;
        }
    }
    QString entry;
    QMap<QString, QString> labels;
    labels["label_p"] = QCoreApplication::translate("Manage Password", "Global &Password");
    const QString text = QCoreApplication::translate(
        "Manage Password", "[output=html]Please enter the global password in order to change Qel Ondurix settings.");
    if (!hooks().enter_password("Manage Password", QCoreApplication::applicationName(), text, entry, 1, labels))
        return false;
    return mirn::same_proof(mirn::get_md5(entry.toUtf8().toStdString()), stored);
}

void Connections::ShowMessageBox(QString title, QString text) { CtrlConnection::hooks().warn(title, text); }

void Connections::delay_translations() { translations_auto_end(); }

Connections *connections()
{
    static Connections *registry = nullptr;
    if (!registry) {
        registry = new Connections; // never destroyed: connections outlive every other owner
        QtUtils::visualDebuggerAddStaticRoot(registry);
    }
    return registry;
}

} // namespace qel_jox
