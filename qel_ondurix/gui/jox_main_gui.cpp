#include <qel_ondurix/gui/jox_main_gui.h>

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/gui/jox_light_dialog.h>
#include <qel_ondurix/gui/jox_owned_file.h>
#include <qel_ondurix/gui/jox_windows.h>
#include <qel_ondurix/settings/jox_gui.h>
#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_identity.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/shell/jox_translations.h>
#include <qel_ondurix/shell/jox_translator.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_ipc.h>
#include <QtUtils/qtutils_translator.h>
#include <QtUtils/qtutils_util.h>

#include <osx/osx_app.h>
#include <osx/osx_utils.h>

#include <mirn-rpt/app/desktop_links.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/ipc.h>

#include <cstdio>

#include <QApplication>
#include <QRegularExpression>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QMetaObject>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace jox_main {

namespace {

const mirn::fmt_dbg &gui_log()
{
    static const mirn::fmt_dbg log("jox_main::main_gui");
    return log;
}

// Translation data is a few megabytes at most; a command line a few lines.
const std::size_t k_translations_cap = 32u << 20;
const std::size_t k_cmdline_cap = 64u << 10;

std::string utf8(const QString &text)
{
    return QtUtils::toUtf8(text);
}

bool starts_with(const std::string &text, const char *prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool ends_with(const std::string &text, const char *suffix)
{
    const std::string s(suffix);
    return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

// The lines logged so far stay in the file they were logged for.
void switch_log(const std::string &file)
{
    mirn::errlog::wait_for_flush();
    mirn::errlog::set_log_file(file);
}

bool effective_root()
{
    return ::geteuid() == 0;
}

// Root takes a file named on its command line only when root or the user
// who started it owns it.
bool read_named_file(const std::string &path, std::size_t cap, std::string &out)
{
    return qel_jox::read_owned_file(path, {0, ::getuid()}, cap, out);
}

// A message box, and the same text on standard error for a user who
// started the program from a terminal (or has no window to see it in).
void tell(const QString &title, const QString &text)
{
    QString plain = text;
    plain.remove("[output=html]").remove(QRegularExpression("<[^>]*>"));
    const bool widgets = qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr;
    std::fprintf(stderr, "%s: %s%s\n", utf8(title).c_str(), utf8(plain).c_str(),
                 widgets ? "" : " (no graphical login session here, so no window can show it)");
}

gui_seams real_seams()
{
    gui_seams s;
    s.send_instance = [](const QStringList &words) { return QtUtils::InstanceIPC::sendCommand(words, true); };
    s.open_instance = [] {
        QtUtils::InstanceIPC *channel = QtUtils::instanceIPC(true, true);
        return channel && channel->running();
    };
    s.information = [](const QString &title, const QString &text) {
        tell(title, text);
        // Without graphical access there is no widget application: the
        // message goes to the log.
        if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
            gui_log().fmt_verbose("%1%", utf8(text));
            return;
        }
        QMessageBox::information(nullptr, title, text, QMessageBox::Ok);
    };
    s.exec = [] { return QCoreApplication::exec(); };
    s.light_dialog = [](const std::string &parameters) { qel_jox::run_light_dialog(parameters); };
    s.dispatch = [](const QStringList &words) { qel_jox::connections()->ipcCommand(words); };
    s.check_password = [](const QStringList &words) { return qel_jox::connections()->check_global_password(words); };
    return s;
}

// The rights and password check; an exit status when the run ends here. A
// refusal is a failure: whoever started the run (an installer, a script)
// learns that nothing was done.
std::optional<int> check_rights(const QStringList &words, bool silent, bool clean)
{
    if (!effective_root()) {
        if (silent)
            return 1;
        gui_hooks().information(QCoreApplication::translate("main", "Qel Ondurix"), admin_rights_text(words));
        return 1;
    }
    if (!clean && !gui_hooks().check_password(words))
        return 1;
    return std::nullopt;
}

bool widgets()
{
    return qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr;
}

// Said on standard error, with status 1, when a window is needed and this
// run has no widget application: Qt would end the process at the first
// widget, with nothing said.
int no_window(const std::string &what)
{
    const std::string root = mirn::system_root();
    std::fprintf(stderr, "QelOndurix: %s cannot open: this login session has no graphical access%s\n", what.c_str(),
                 root.empty() ? " (run it from the desktop session of the console user)"
                              : (" (" + root + "/etc/security/session holds no session with graphic access, bit 0x10)")
                                    .c_str());
    gui_log().fmt_verbose("no window for %1%", what);
    return 1;
}

// A word's failure said on standard error, with status 1.
int fail(const std::string &text)
{
    std::fprintf(stderr, "QelOndurix: %s\n", text.c_str());
    gui_log().fmt_verbose("%1%", text);
    return 1;
}

} // namespace

QString admin_rights_text(const QStringList &words)
{
    const int at = !words.isEmpty() && words[0].startsWith("lang=") ? 1 : 0;
    const QString word = at < words.size() ? words[at] : QString();
    static const struct {
        const char *word, *text;
    } rows[] = {
        {"toggle_status", "[output=html]Switching Qel Ondurix on or off can only be done with admin rights."},
        {"shutdown", "[output=html]Exiting Qel Ondurix can only be done with admin rights."},
        {"show_history", "[output=html]The access history can only be shown with admin rights."},
        {"change_overview", "[output=html]The overview settings can only be changed with admin rights."},
    };
    for (const auto &row : rows)
        if (word == row.word)
            return QCoreApplication::translate("main", row.text);
    return QCoreApplication::translate("main", "[output=html]Qel Ondurix Settings can only be started with admin rights.");
}

gui_seams &gui_hooks()
{
    static gui_seams s = real_seams();
    return s;
}

void reset_gui_hooks()
{
    gui_hooks() = real_seams();
}

std::string masked_words(const std::vector<std::string> &words)
{
    std::string out;
    bool secret = false;
    for (const std::string &w : words) {
        if (!out.empty())
            out += ' ';
        out += secret ? std::string("***") : w;
        // Every word whose value is a password: the initial global one, a
        // grant's and the management one.
        secret = !secret && (w == "password" || w == "manage_password" || w == "grant_password");
    }
    return out;
}

void open_location(const std::string &path)
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("file:////%1").arg(QtUtils::fromUtf8(path)), QUrl::TolerantMode));
}

namespace {

// The desktop's default handler of local files is the system's `open` tool
// (detached, "--" before the target), as everywhere else in the product.
class open_tool_handler : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void open(const QUrl &url)
    {
        const QByteArray encoded = url.toEncoded();
        try {
            mirn::open_link(std::string(encoded.constData(), std::size_t(encoded.size())));
        } catch (...) {
            // Nothing is reported to the caller of openUrl.
        }
    }
};

} // namespace

void install_open_handler()
{
    static open_tool_handler *handler = new open_tool_handler;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), handler, "open");
}

void send_start_overview()
{
    static const mirn::fmt_dbg log("start_overview");
    uint32_t uid = 0;
    try {
        uid = osx::get_console();
    } catch (const mirn::exception &e) {
        // No console user: nobody to show the overview to.
        log.fmt_verbose("no console: %1%", e.description());
        return;
    } catch (...) {
        log.fmt_verbose("no console");
        return;
    }
    log.fmt_verbose("starting %1%", uid);
    const std::string command = "\"" + mirn::expand_filename(mirn::get_exe_path()) + "\" overview";
    std::string packet;
    mirn_packet<bool>::push(packet, true);
    mirn_packet<std::string>::push(packet, std::string("dummy"));
    mirn_packet<std::string>::push(packet, command);
    mirn_packet<std::string>::push(packet, std::string("start"));
    mirn::ipc::sendCommandEx(jox_utils::monitor_pipe_name(uid), packet, mirn::ipc::none, nullptr, long(uid));
}

int main_gui(QCoreApplication *)
{
    QStringList words = QCoreApplication::arguments();
    if (!words.isEmpty())
        words.removeFirst();
    return main_gui_words(words);
}

int main_gui_words(QStringList words)
{
    const gui_seams &h = gui_hooks();
    if (!effective_root()) {
        jox_utils::change_gui_dir();
        switch_log("jox_gui.out");
        gui_log().fmt_verbose("not admin !!");
    }
    jox_utils::dump_trace_header();
    install_translator(false);
    QtUtils::init();
    install_open_handler();
    update_language();
    qel_jox::CtrlConnection::g_check_location = false;

    if (!words.isEmpty()) {
        if (starts_with(utf8(words[0]), "lang=")) {
            QtUtils::TrEngineTranslator::get()->setLanguage(utf8(words[0].mid(5)));
            words.removeFirst();
        }
    }
    if (!words.isEmpty()) {
        const std::string first = utf8(words[0]);
        if (effective_root() && first == "translations") {
            int status = 0;
            if (words.size() > 1) {
                const std::string path = utf8(words[1]);
                std::string data;
                if (!read_named_file(path, k_translations_cap, data))
                    status = fail("\"translations\": cannot read " + path +
                                  " (missing, unreadable, too big or not owned by root or the caller)");
                else if (!qel_jox::translations_set(data))
                    status = fail("\"translations\": " + path + " holds no translation data this version takes");
                else {
                    ::unlink(path.c_str());
                    gui_log().fmt_verbose("done");
                }
            } else if (words.size() < 3) {
                status = fail("\"translations\" needs the file of translation data");
            }
            if (words.size() > 2 && words[2] == "true")
                qel_jox::translations_auto_init();
            return status;
        }
        static const char *const private_words[] = {"grant_file",   "show_history", "change_overview",
                                                    "share_delete", "share_edit",   "toggle_status"};
        if (effective_root() && std::find(std::begin(private_words), std::end(private_words), first)
                                    != std::end(private_words)) {
            gui_log().fmt_verbose("doing private msg");
            if (!widgets())
                return no_window("the page of \"" + first + "\"");
            if (!h.check_password(words))
                return 1;
            qel_jox::g_silent_run = true;
            qel_jox::gui(true);
            h.dispatch(words);
            return 0;
        }
        if (first == "overview" || first == "about" || first == "light_dialog") {
            switch_log("jox_" + first + ".out");
            if (first != "light_dialog") {
                if (!widgets())
                    return no_window("the " + first + " window");
                return run_window(first);
            }
            words.removeFirst();
            hide_dock_icon();
            h.light_dialog(words.isEmpty() ? std::string() : utf8(words[0]));
            return 0;
        }
        if (first == "quit")
            return h.send_instance(QStringList{"quit"}) ? 0 : 1;
    }

    bool silent = false, clean = false, overview = false, setup = false;
    for (int i = 0; i < words.size(); ++i) {
        const std::string w = utf8(words[i]);
        if (w == "/verysilent" || w == "/silent") {
            silent = true;
        } else if (starts_with(w, "clean")) {
            silent = silent || ends_with(w, "_silent");
            clean = true;
        } else if (w == "/setup") {
            gui_log().fmt_verbose("finalizing setup");
            qel_jox::get_quid();
            // The id this run made lives in its memory only when the store
            // cannot take it: the installation is not finished then.
            xstd::StorageType where = xstd::file;
            xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\uid", &where);
            if (where == xstd::memory)
                return fail("\"/setup\": the computer id cannot be stored in " +
                            xstd::get_config_dir_ex(xstd::system) + " (the log says why)");
            overview = true;
            std::string text;
            if (i + 1 < words.size()) {
                ++i;
                struct stat st {};
                if (::stat(utf8(words[i]).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                    return fail("\"/setup\": " + utf8(words[i]) + " is no folder");
                const std::string file = utf8(words[i]) + "/_cmdline.txt";
                // Deleted only once it was read: a file that was refused
                // stays where its owner put it.
                if (read_named_file(file, k_cmdline_cap, text))
                    ::unlink(file.c_str());
            }
            std::vector<std::string> added;
            mirn::parse_cmdline(text, added, false);
            gui_log().fmt_verbose("setup: %1%", masked_words(added));
            for (const std::string &a : added)
                if (a != "/setup")
                    words.append(QtUtils::fromUtf8(a));
            setup = true;
        } else if (starts_with(w, "grant")) {
            // Without its token a grant has nothing to send, and a silent
            // run would wait for its answer for ever.
            if ((w == "grant" || w == "grant_silent") && (i + 1 >= words.size() || words[i + 1].isEmpty()))
                return fail("\"" + w + "\" needs the token of the grant");
            overview = false;
            silent = silent || ends_with(w, "_silent");
            setup = false;
        } else if (setup && (starts_with(w, "share") || starts_with(w, "shutdown"))) {
            overview = false;
            silent = silent || ends_with(w, "_silent");
            setup = false;
        }
        if (w == "grant_desktop" || w == "user_edit" || w == "user_delete") {
            overview = false;
            setup = false;
        }
    }
    gui_log().fmt_verbose("checked args silent=%1% clean=%2% overview=%3%", silent, clean, overview);
    if (setup) {
        if (!silent)
            start_overview();
        return 0;
    }
    if (qel_jox::flag_check_password_before_ipc.enabled()) {
        if (const std::optional<int> end = check_rights(words, silent, clean))
            return *end;
    }
    bool opened = false;
    if (!silent && !h.send_instance(QStringList{"show"})) {
        // No running window takes the words: this run would open its own.
        if (!widgets())
            return no_window(words.isEmpty() ? std::string("the settings window")
                                             : "the settings window for \"" + utf8(words[0]) + "\"");
        opened = h.open_instance();
    }
    gui_log().fmt_verbose("created IPC %1%", opened);
    qel_jox::g_silent_run = silent;
    qel_jox::Connections *registry = qel_jox::connections();
    if (!opened && !silent) {
        if (words.isEmpty()) {
            gui_log().fmt_verbose("instance already exists");
            return 0;
        }
        return h.send_instance(words) ? 0 : 1;
    }
    if (opened)
        QObject::connect(QtUtils::instanceIPC(true, true),
                         QOverload<QStringList>::of(&QtUtils::InstanceIPC::commandReceived), registry,
                         &qel_jox::Connections::ipcCommand);
    if (!qel_jox::flag_check_password_before_ipc.enabled()) {
        if (const std::optional<int> end = check_rights(words, silent, clean))
            return *end;
    }
    gui_log().fmt_verbose("creating gui");
    if (QWidget *window = qel_jox::gui(!silent))
        QMetaObject::invokeMethod(window, "ok_to_run", Qt::DirectConnection);
    registry->ok_to_run();
    if (effective_root())
        registry->rebuild_reg_connections(xstd::system);
    if (!words.isEmpty())
        h.dispatch(words);
    const int code = h.exec();
    // A grant's quit may come while the remote-access switch is still being
    // written: the run ends once it is done.
    registry->wait_switches(10000);
    return code;
}

} // namespace jox_main

#include "jox_main_gui.moc"
