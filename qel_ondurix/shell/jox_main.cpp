// First: the process header has a member named like a Qt keyword.
#include <mirn-rpt/data/process.h>

#include "jox_main.h"

#include "jox_service_update.h"

#include "jox_application.h"
#include "jox_flags.h"
#include "jox_startup.h"
#include "jox_command_line.h"
#include "jox_sudo.h"
#include "jox_translator.h"
#include "jox_utils.h"
#include "jox_version.h"

#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_file_module.h>
#include <qel_ondurix/gui/jox_main_gui.h>
#include <qel_ondurix/service/service_ipc_handler.h>
#include <qel_ondurix/tray/jox_tray_icon.h>
#include <qel_ondurix/tray/tray_icon_notify.h>

#include <osx/osx_app.h>
#include <osx/osx_utils.h>
#include <platform/dispatch/main_queue.h>

#include <mirn-rpt/app/app_misc.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/signals.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>

#include <QtUtils/qtutils_util.h>

#include <QCoreApplication>
#include <QMetaType>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

bool g_local_system = false;

namespace qel_jox {
bool g_jox_has_graphic_access = false;
bool g_silent_run = false;
bool g_start_overview = false;
} // namespace qel_jox

namespace jox_main {

namespace {

int g_quit_events = 0;

const mirn::fmt_dbg &main_log()
{
    static const mirn::fmt_dbg log("main");
    return log;
}

const mirn::fmt_dbg &hook_log()
{
    static const mirn::fmt_dbg log("jox_main");
    return log;
}

void jox_qt_message_handler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    static const mirn::fmt_dbg qt("qt");
    const std::string utf8 = text.toUtf8().toStdString();
    switch (type) {
    case QtDebugMsg:
        qt.fmt_verbose("Debug: %1%", utf8);
        return;
    case QtWarningMsg:
        qt.fmt_verbose("Warning: %1%", utf8);
        return;
    case QtCriticalMsg:
        qt.fmt_verbose("Critical: %1%", utf8);
        return;
    case QtFatalMsg:
        qt.fmt_verbose("Fatal: %1%", utf8);
        mirn::errlog::wait_for_flush();
        mirn::drop_dead();
        return;
    default:
        return;
    }
}

int run_loop()
{
    return QCoreApplication::instance() ? QCoreApplication::exec() : 0;
}

} // namespace

int service_main_gui()
{
    jox_utils::dump_trace_header();
    install_translator(true);
    QtUtils::init();
    mirn::fmt_dbg("jox_main::main_gui").fmt_verbose("enabling service mode");
    qel_jox::control_rpc::g_server_mode = true;
    qel_jox::get_quid();
    qel_jox::Connections *registry = qel_jox::connections();
    registry->ok_to_run();
    registry->rebuild_reg_connections(xstd::system);
    return run_loop();
}

namespace {

mode_hooks default_hooks()
{
    mode_hooks h;
    h.main_gui = [](int argc, char **argv) {
        const std::string word = argc >= 2 ? argv[1] : "";
        if (g_local_system && word == "service")
            return service_main_gui();
        return main_gui(QCoreApplication::instance());
    };
    h.service_update = [](bool install) { return int(service_update_status(install)); };
    h.run_tray = [](int argc, char **argv) {
        // "tray" with further words is the consent dialog; alone, the tray.
        if (argc > 2)
            return qel_jox::run_tray_notify(argc - 1, argv + 1);
        return qel_jox::run_tray(argc, argv);
    };
    // The monitor launcher sends the monitor's "start" when it lands.
    h.start_overview = &send_start_overview;
    return h;
}

void set_log(const mode &m)
{
    if (m.log_file.empty())
        return;
    mirn::errlog::set_log_file(m.log_in_temp ? mirn::get_temp_path() + "/" + m.log_file : m.log_file);
}

// Why a window cannot open here, or "" when it can: Qt's X11 platform
// without a display ends the process before a line is logged.
std::string why_no_display()
{
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    const std::string name = platform ? platform : "";
    if (!name.empty() && name.rfind("xcb", 0) != 0)
        return std::string();
    const char *display = std::getenv("DISPLAY");
    if ((display && *display) || std::getenv("WAYLAND_DISPLAY"))
        return std::string();
    return "no X display (DISPLAY is not set)";
}

// The Qt application object of a mode, with the main queue drained from
// its loop while it lives.
struct application_scope {
    std::unique_ptr<QCoreApplication> app;
    application_scope(app_class kind, int &argc, char **argv)
    {
        QCoreApplication::setSetuidAllowed(true);
        if (kind == app_class::gui)
            app = std::make_unique<GUIApplication>(argc, argv);
        else if (kind == app_class::console)
            app = std::make_unique<ConsoleApplication>(argc, argv);
        if (app)
            drain_main_queue_from_qt();
    }
    ~application_scope()
    {
        platform::dispatch::main_queue::get().set_wake_hook(nullptr);
    }
};

// The resolved own executable: never argv[0] as typed, which may be
// relative or found on a PATH the caller chose.
std::string own_executable()
{
    return mirn::get_exe_path();
}

void change_to_executable_directory()
{
    try {
        mirn::change_current_dir(mirn::dirname(mirn::expand_filename(mirn::get_exe_path())));
    } catch (const mirn::exception &) {
        // Best effort: the process stays where it was started.
    }
}

int run_service(int argc, char **argv)
{
    int service_argc = 2;
    application_scope scope(app_class::console, service_argc, argv);
    // Only the service runs what a server's actions ask for and serves the
    // file shares to remote clients.
    qel_jox::control_rpc::install_action_module();
    qel_jox::install_file_module();
    mirn::ipc::server_ptr<jox_service::service_ipc_handler> handler;
    try {
        handler = mirn::ipc::create<jox_service::service_ipc_handler>();
    } catch (const mirn::exception &e) {
        // Without its endpoint no monitor can reach the service: it would
        // run deaf, so it ends and launchd may start it again.
        main_log().fmt_verbose("cannot make the service endpoint: %1%", e.description());
        return 1;
    }
    const int r = hooks().main_gui(argc, argv);
    if (qel_jox::flag_stop_fs_notifier_and_ipc.enabled())
        handler->stop();
    main_log().fmt_verbose("going out");
    ::unlink((jox_utils::get_path("status") + "/tray_status").c_str());
    handler.reset();
    return r;
}

} // namespace

mode_hooks &hooks()
{
    static mode_hooks h = default_hooks();
    return h;
}

void start_overview()
{
    try {
        if (hooks().start_overview)
            hooks().start_overview();
    } catch (...) {
    }
}

int quit_event_count()
{
    return g_quit_events;
}

mode choose_mode(const std::vector<std::string> &words, bool effective_root, bool local_system,
                 const std::function<bool()> &attached)
{
    const std::string word = words.empty() ? std::string() : words[0];
    const auto gui_log = [](mode m) {
        m.log_file = "jox_gui.out";
        m.cut_size = 0x200000;
        return m;
    };
    mode m;
    m.local_system = local_system;
    if (words.empty()) {
        m = gui_log(m);
        m.row = "1";
        m.application = app_class::gui;
        m.graphic_access = true;
        return m;
    }
    if (word == "quit") {
        m.row = "2";
        m.log_file = "jox_quit.out";
        m.application = app_class::console;
        m.local_system = false;
        return m;
    }
    if (effective_root) {
        if (word == "install" || word == "uninstall" || word == "sudo") {
            m.row = word == "install" ? "3a" : word == "uninstall" ? "3b" : "3c";
            return m;
        }
    }
    if (word == "light_dialog") {
        m = gui_log(m);
        m.row = "4";
        m.application = app_class::gui;
        m.local_system = false;
        m.graphic_access = attached();
        return m;
    }
    if (local_system && word == "service") {
        m.row = "5";
        m.log_file = "jox_service.out";
        m.cut_size = 0x400000;
        m.application = app_class::console;
        return m;
    }
    m.local_system = false;
    m.graphic_access = attached();
    if (word == "tray") {
        m.row = "6a";
        m.log_file = "jox_tray.out";
        m.log_in_temp = true;
        m.application = app_class::gui;
        return m;
    }
    if (!effective_root && word == "sudo") {
        m.row = "6b";
        return m;
    }
    m = gui_log(m);
    m.row = "6c";
    m.application = m.graphic_access ? app_class::gui : app_class::console;
    return m;
}

void main_init()
{
    qRegisterMetaType<unsigned long long>("unsigned long long");
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<std::set<std::string>>("std::set<std::string>");
    qRegisterMetaType<std::vector<std::string>>("std::vector<std::string>");
    qRegisterMetaType<std::map<std::string, std::string>>("std::map<std::string,std::string>");
    qRegisterMetaType<std::vector<std::map<std::string, std::string>>>(
        "std::vector<std::map<std::string,std::string>>");
    qInstallMessageHandler(&jox_qt_message_handler);
    qel_jox::startup();
    QtUtils::setApplicationVersion(QString::fromLatin1(qel_jox::jox_version()));
    QtUtils::setApplicationName("Qel");
}

void jox_terminate()
{
    mirn::fmt_dbg("jox_main::jox_terminate").fmt_verbose("event");
    qt_kill_object kill;
}

int jox_quit_handler(const void *, void *, intptr_t)
{
    if (++g_quit_events > 10)
        mirn::silent_terminate(false);
    mirn::fmt_dbg("jox_quit_handler").fmt_verbose("received quit event");
    jox_terminate();
    return 0;
}

std::string application_icon_path()
{
    const std::string custom = jox_utils::get_path_install("custom_icon.png");
    struct stat st {};
    if (::stat(custom.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return custom;
    return ":/jox_shell/app_icon.png";
}

void fix_application_name()
{
    if (!QCoreApplication::instance())
        return;
    if (jox_utils::get_product_name() != jox_utils::default_product_name)
        QCoreApplication::setApplicationName(QCoreApplication::translate("main", "Qel Ondurix"));
}

namespace {

int run_modes(int argc, char **argv);

} // namespace

int main_entry(int argc, char **argv)
{
    // Before any mode: the help needs no display, no log and no rights.
    if (const int checked = check_command_line(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
        checked >= 0)
        return checked;
    const int status = run_modes(argc, argv);
    // The log writer is a thread of its own: lines still queued when the
    // process returns from main would be lost.
    mirn::errlog::wait_for_flush();
    return status;
}

namespace {

int run_modes(int argc, char **argv)
{
    main_init();
    change_to_executable_directory();
    mirn::errlog::set_log_file(mirn::get_temp_path() + "/jox_tmp.out");
    g_local_system = osx::is_local_system();
    main_log().fmt_verbose("in");
    mirn::errlog::set_cut_size(0x40000);
    try {
        install_quit_handler(&jox_quit_handler);
    } catch (int) {
        main_log().fmt_verbose("no quit event handler");
    }
    mirn::on_terminate(&jox_terminate, nullptr);
    qel_jox::g_jox_has_graphic_access = false;

    const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
    const bool effective_root = ::geteuid() == 0;
    if (effective_root && !words.empty())
        main_log().fmt_verbose("cmd %1%", words[0]);
    const mode m = choose_mode(words, effective_root, g_local_system, [] {
        const bool attached = osx::attached_to_console();
        if (!attached)
            main_log().fmt_verbose("no graphical access");
        return attached;
    });
    g_local_system = m.local_system;
    qel_jox::g_jox_has_graphic_access = m.graphic_access;
    set_log(m);
    mirn::errlog::set_cut_size(m.cut_size);
    static const char *const class_names[] = {"none", "GUIApplication", "ConsoleApplication"};
    hook_log().fmt_verbose("mode %1% application %2%", m.row, class_names[int(m.application)]);

    if (m.row == "3a" || m.row == "3b") {
        if (m.row == "3a" && argc > 2 && std::string(argv[2]) == "update")
            xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\timestamp", "update", xstd::file);
        return hooks().service_update(m.row == "3a");
    }
    if (m.row == "3c") {
        if (::setuid(0) != 0)
            main_log().fmt_verbose("setuid failed");
        try {
            mirn::process::system(own_executable(), std::vector<std::string>(argv + 2, argv + argc), -1);
        } catch (const mirn::exception &e) {
            main_log().fmt_verbose("restart failed: %1%", e.description());
        }
        return 0;
    }
    if (m.row == "5")
        return run_service(argc, argv);
    if (m.row == "6b") {
        const CocoaInitializer cocoa; // lives as long as the mode
        (void)cocoa;
        try {
            jox_utils::sudo(own_executable(), words);
        } catch (const mirn::exception &e) {
            main_log().fmt_verbose("sudo failed: %1%", e.description());
        }
        return 0;
    }
    if (m.application == app_class::gui) {
        const std::string why = why_no_display();
        if (!why.empty()) {
            main_log().fmt_verbose("no display: %1%", why);
            std::fprintf(stderr, "QelOndurix: %s cannot open its window: %s\n",
                         words.empty() ? "the settings window" : ("\"" + words[0] + "\"").c_str(), why.c_str());
            return 1;
        }
    }
    if (m.row == "6a") {
        const CocoaInitializer cocoa; // lives as long as the mode
        (void)cocoa;
        application_scope scope(m.application, argc, argv);
        main_log().fmt_verbose("running tray");
        install_translator(false);
        QtUtils::init();
        update_language();
        if (argc == 2)
            hide_dock_icon();
        return hooks().run_tray(argc, argv);
    }
    application_scope scope(m.application, argc, argv);
    if ((m.row == "1" || m.row == "6c") && m.application == app_class::gui) {
        osx_enable_dock_toolbar();
        osx_app_put_top();
    }
    const int r = hooks().main_gui(argc, argv);
    return m.row == "4" ? 0 : r;
}

} // namespace

} // namespace jox_main
