// The base library's process header names a method like Qt's emit keyword.
#include <mirn-rpt/data/process.h>

#include <qel_ondurix/tray/jox_tray_icon.h>

#include <qel_ondurix/gui/jox_owned_file.h>
#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/app/app_fs.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/ipc.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QVariant>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <set>

// The images live in this static library: nothing else would pull them in.
static void init_tray_icons() { Q_INIT_RESOURCE(jox_tray); }

namespace {

const char *const k_inactive = ":/jox_icons/Qel_Ondurix_16x16_inactive.png";
const char *const k_active = ":/jox_icons/Qel_Ondurix_16x16_active.png";
const char *const k_ondemand = ":/jox_icons/Qel_Ondurix_16x16_ondemand.png";
const char *const k_exclamation = ":/jox_icons/Qel_Ondurix_16x16_exclamation.png";
const char *const k_streaming = ":/jox_icons/Qel_Ondurix_16x16_streaming.png";

// Status records are a few hundred bytes; the cap keeps a planted file from
// costing the tray memory.
const std::size_t k_status_cap = 64 * 1024;

struct tray_state {
    std::map<std::string, tray_icon::string_map> running;
    std::string last_summary;
    bool last_answer = false;
};

tray_state &state()
{
    static tray_state s;
    return s;
}

QString tray_text(const char *text)
{
    return QCoreApplication::translate("tray_icon", text);
}

QString utf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), int(text.size()));
}

std::string field(const tray_icon::string_map &m, const char *key)
{
    const auto found = m.find(key);
    return found == m.end() ? std::string() : found->second;
}

void start_program(const std::string &program, const std::vector<std::string> &args,
                   const std::function<void(int)> &failed)
{
    if (!failed) {
        mirn::process::system(program, args, -1);
        return;
    }
    // Watched, so the user hears when the rights were not given; the
    // process object goes once the program has ended.
    auto *process = new QProcess(QCoreApplication::instance());
    QStringList list;
    for (const std::string &a : args)
        list << QString::fromStdString(a);
    QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), process,
                     [process, failed](int code, QProcess::ExitStatus how) {
                         if (how != QProcess::NormalExit || code != 0)
                             failed(how == QProcess::NormalExit ? code : -1);
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, failed](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            failed(-1);
            process->deleteLater();
        }
    });
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(QString::fromStdString(program), list);
}

void show_no_rights(const QString &action)
{
    QMessageBox::warning(nullptr, QCoreApplication::applicationName(),
                         tray_text("\"%1\" needs administrator rights, and they were not given.").arg(action));
}

std::string own_program()
{
    return mirn::expand_filename(mirn::get_exe_path());
}

// A host's endpoint is "qellightfast_" and its own pid, nothing else: the
// status file names the endpoint the tray will talk to.
bool instance_matches_pid(const tray_icon::string_map &m)
{
    const std::string pid = field(m, "pid");
    if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return field(m, "instance") == "qellightfast_" + pid;
}

struct connection_record {
    std::string server;
    bool has_clients = false;
    bool disabled = false;
    bool connected = false;
    bool on_demand = false;
};

// What can be popped; the rest keeps its defaults.
void decode_summary(std::string bytes, bool &all_disabled, std::vector<connection_record> &records)
{
    all_disabled = true;
    std::vector<std::string> packets;
    try {
        mirn_packet<std::vector<std::string>>::pop(bytes, packets);
    } catch (...) {
        return;
    }
    try {
        mirn_packet<bool>::pop(bytes, all_disabled);
    } catch (...) {
        all_disabled = true;
    }
    for (std::string p : packets) {
        connection_record r;
        try {
            bool reserved = false;
            mirn_packet<bool>::pop(p, r.on_demand);
            mirn_packet<bool>::pop(p, r.connected);
            mirn_packet<bool>::pop(p, r.disabled);
            mirn_packet<bool>::pop(p, r.has_clients);
            mirn_packet<bool>::pop(p, reserved);
            mirn_packet<std::string>::pop(p, r.server);
        } catch (...) {
        }
        records.push_back(r);
    }
}

// The service's answer to its greeting; the service must run as root.
bool greet_service()
{
    std::string request;
    if (qel_jox::flag_improve_monitor_starting.enabled()) {
        mirn_packet<uint32_t>::push(request, uint32_t(::getuid()));
        mirn_packet<std::string>::push(request, std::string("hello"));
    } else {
        request = "hello";
    }
    std::string reply;
    return mirn::ipc::sendCommandEx("qel_ondurix", request, mirn::ipc::server_root_only, &reply);
}

bool greet_light_daemon()
{
    std::string reply;
    return mirn::ipc::sendCommandEx("qel_light_daemon", "hello", mirn::ipc::none, &reply);
}

} // namespace

tray_icon::seams &tray_icon::hooks()
{
    static seams s{&start_program, &show_no_rights};
    return s;
}

void tray_icon::reset_hooks()
{
    hooks() = seams{&start_program, &show_no_rights};
}

const std::map<std::string, tray_icon::string_map> &tray_icon::running()
{
    return state().running;
}

void tray_icon::reset_state()
{
    state() = tray_state();
}

static QIcon first_icon()
{
    init_tray_icons();
    return QIcon(k_inactive);
}

tray_icon::tray_icon() : QSystemTrayIcon(first_icon(), nullptr), m_icon(k_inactive)
{
    setObjectName("tray_icon");
    const std::string dir = jox_utils::get_path("status");
    add_dir(dir, 0);
    m_summary_path = dir + "/tray";
    connect(this, &tray_icon::changed_, this, &tray_icon::on_changed);
    m_menu = new QMenu();
    connect(m_menu, &QMenu::triggered, this, &tray_icon::emitAction);
    setContextMenu(m_menu);
    connect(m_menu, &QMenu::aboutToShow, this, &tray_icon::updateMenu);
    recreate();
}

tray_icon::~tray_icon()
{
    stop_notifier();
    delete m_menu;
}

void tray_icon::changed(const std::string &)
{
    Q_EMIT changed_();
}

void tray_icon::on_changed()
{
    QTimer::singleShot(hooks().refresh_delay_ms, this, &tray_icon::refresh);
}

void tray_icon::recreate()
{
    hide();
    if (QCoreApplication::closingDown())
        return;
    refresh();
    show();
}

bool tray_icon::refresh_running()
{
    static const mirn::fmt_dbg log("refresh_running");
    std::vector<std::string> paths;
    mirn::find_files(paths, jox_utils::get_path("status") + "/qellightfast_*");
    std::map<std::string, string_map> &running = state().running;
    std::set<std::string> seen;
    bool change = false;
    for (const std::string &path : paths) {
        if (path.size() < 4 || path.compare(path.size() - 4, 4, ".dat") != 0)
            continue;
        log.fmt_verbose("checking %1%", path);
        std::string bytes;
        if (!qel_jox::read_owned_file(path, {::getuid()}, k_status_cap, bytes))
            continue;
        string_map m;
        try {
            mirn_packet<string_map>::pop(bytes, m);
        } catch (...) {
            continue;
        }
        if (!instance_matches_pid(m))
            continue;
        std::string probe;
        mirn_packet<std::string>::push(probe, std::string("hello"));
        if (!mirn::ipc::sendCommandEx(field(m, "instance"), probe, mirn::ipc::none, nullptr))
            continue;
        const std::string key = field(m, "pid");
        seen.insert(key);
        if (!running.count(key))
            change = true;
        running[key] = m;
    }
    for (auto it = running.begin(); it != running.end();) {
        if (seen.count(it->first)) {
            ++it;
            continue;
        }
        it = running.erase(it);
        change = true;
    }
    return change;
}

void tray_icon::refresh()
{
    static const mirn::fmt_dbg log("refresh");
    const bool running_changed = refresh_running();
    std::string summary;
    if (!qel_jox::read_owned_file(m_summary_path, {0}, k_status_cap, summary)) {
        log.fmt_verbose("failed");
        changed(std::string());
        return;
    }
    bool answer = true;
    if (!qel_jox::flag_remove_obsolete_restart.enabled())
        answer = greet_light_daemon() && answer;
    answer = greet_service() && answer;

    tray_state &s = state();
    if (summary == s.last_summary && answer == s.last_answer && !running_changed)
        return;
    log.fmt_verbose("in");
    s.last_summary = summary;
    s.last_answer = answer;
    ++m_rebuilds;

    bool all_disabled = true;
    std::vector<connection_record> records;
    decode_summary(summary, all_disabled, records);

    QStringList lines;
    bool any_clients = false, all_connected = true, any_on_demand = false;
    for (const connection_record &r : records) {
        const char *text = r.connected ? "[]Qel Ondurix - Enabled and connected to <_arg _T=\"server\">%1%</_arg>"
            : r.on_demand              ? "[]Qel Ondurix - Enabled and On Demand to <_arg _T=\"server\">%1%</_arg>"
                                       : "[]Qel Ondurix - Disconnected from <_arg _T=\"server\">%1%</_arg>";
        lines << tray_text(text).replace("%1%", utf8(r.server).toHtmlEscaped());
        all_disabled = all_disabled || r.disabled;
        any_clients = any_clients || r.has_clients;
        all_connected = all_connected && r.connected;
        any_on_demand = any_on_demand || r.on_demand;
    }
    QString tooltip = lines.join("\n");
    const char *icon = k_exclamation;
    if (!s.running.empty()) {
        icon = k_streaming;
    } else if (all_disabled || !any_clients) {
        icon = k_inactive;
        tooltip = tray_text("Qel Ondurix - Disabled");
    } else if (all_connected) {
        icon = k_active;
    } else if (any_on_demand) {
        icon = k_ondemand;
    }
    if (!answer) {
        icon = k_exclamation;
        if (!tooltip.isEmpty())
            tooltip += "\n";
        tooltip += tray_text("[]Required services not running. Please reinstall Qel Ondurix");
    }
    m_icon = icon;
    log.fmt_verbose("icon %1%", m_icon.mid(m_icon.lastIndexOf('/') + 1).toStdString());
    setIcon(QIcon(m_icon));
    setToolTip(tooltip);
}

void tray_icon::updateMenu()
{
    static const mirn::fmt_dbg log("initiateMenu");
    const std::map<std::string, string_map> &running = state().running;
    log.fmt_verbose("%1%", running.size());
    m_menu->clear();
    m_menu->addAction(tray_text("&Open Qel Ondurix..."))->setProperty("run", "overview");
    m_menu->addAction(tray_text("&Settings..."))->setProperty("sudo", "");
    m_menu->addSeparator();
    if (!running.empty()) {
        QMenu *sessions = m_menu->addMenu(tray_text("&Active sessions ..."));
        for (const auto &entry : running) {
            const string_map &m = entry.second;
            // A user name is plain text: a "&" in it is no mnemonic.
            QString user = utf8(field(m, "username"));
            user.replace("&", "&&");
            QMenu *one = sessions->addMenu(tray_text("[]Session <_arg _T=\"user\">%1</_arg>").arg(user));
            const std::pair<const char *, const char *> commands[] = {{"Stop", "stop"}, {"Open", "show"}};
            for (const auto &c : commands) {
                QAction *a = one->addAction(tray_text(c.first));
                a->setProperty("cmd", c.second);
                a->setProperty("session", utf8(field(m, "session")));
                a->setProperty("instance", utf8(field(m, "instance")));
            }
        }
    }
    m_menu->addSeparator();
    m_menu->addAction(tray_text("&About"))->setProperty("run", "about");
    m_menu->addSeparator();
    m_menu->addAction(tray_text("S&witch on/off"))->setProperty("sudo", "toggle_status");
    m_menu->addAction(tray_text("&Exit"))->setProperty("sudo", "shutdown");
}

void tray_icon::emitAction(QAction *action)
{
    if (!action)
        return;
    const QVariant session = action->property("session");
    if (session.isValid()) {
        QTimer::singleShot(hooks().refresh_delay_ms, this, &tray_icon::refresh);
        try {
            std::string request;
            mirn_packet<std::string>::push(request, session.toString().toStdString());
            mirn_packet<std::string>::push(request, action->property("cmd").toString().toStdString());
            mirn::ipc::sendCommandEx(action->property("instance").toString().toStdString(), request,
                                     mirn::ipc::none, nullptr);
        } catch (...) {
        }
        return;
    }
    try {
        const QVariant sudo = action->property("sudo");
        const std::string word = (sudo.isValid() ? sudo : action->property("run")).toString().toStdString();
        if (sudo.isValid()) {
            std::vector<std::string> args{
                "--ac=Qel Ondurix",
                "--at=" + tray_text("The function is not available due to issue in OSX launchd agents. Please logoff/login or "
                             "restart computer to enable it.")
                              .toStdString(),
                own_program()};
            if (!word.empty())
                args.push_back(word);
            // The action as the menu names it, for the message on refusal.
            const QString name = action->text().remove('&').remove("...");
            hooks().start(jox_utils::get_path_install_exe("QelOndurixStarter"), args,
                          [name](int) { hooks().no_rights(name); });
        } else {
            std::vector<std::string> args;
            if (!word.empty())
                args.push_back(word);
            hooks().start(own_program(), args, nullptr);
        }
    } catch (const mirn::exception &e) {
        mirn::fmt_dbg("emitAction").fmt_verbose("err %1%", e.description());
    } catch (...) {
    }
}

void tray_icon::retranslateUi() {}

namespace qel_jox {

int run_tray(int, char **)
{
    mirn::fmt_dbg("run_tray").fmt_verbose("tray host %1%", QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0);
    auto tray = std::make_unique<tray_icon>();
    const int r = QApplication::exec();
    if (flag_stop_fs_notifier_and_ipc.enabled())
        tray->stop_notifier();
    tray.reset();
    return r;
}

} // namespace qel_jox
