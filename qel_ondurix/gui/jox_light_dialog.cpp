#include <qel_ondurix/gui/jox_light_dialog.h>

#include <qel_ondurix/shell/jox_flags.h>

#include <QtUtils/qtutils_filedialog.h>
#include <QtUtils/qtutils_util.h>

#include <osx/osx_app.h>

#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/stale_files.h>
#include <mirn-rpt/app/window_position.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/timebase.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QSpacerItem>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// The image lives in this static library: nothing else would pull it in.
static void init_gui_icons() { Q_INIT_RESOURCE(jox_gui); }

void Ui_light_main::setupUi(QDialog *light_main)
{
    init_gui_icons();
    light_main->setObjectName("light_main");
    light_main->resize(318, 166);
    light_main->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    light_main->setMinimumSize(318, 166);
    light_main->setMaximumSize(318, 166);
    light_main->setAcceptDrops(true);
    light_main->setStyleSheet("background-color: white;\n\n");
    verticalLayout = new QVBoxLayout(light_main);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(0);
    QMargins margins = verticalLayout->contentsMargins();
    margins.setTop(30);
    verticalLayout->setContentsMargins(margins);
    image = new QLabel(light_main);
    image->setObjectName("image");
    image->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    image->setPixmap(QPixmap(":/jox_icons/drag-drop.png"));
    image->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(image);
    label = new QLabel(light_main);
    label->setObjectName("label");
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    label->setTextFormat(Qt::RichText);
    QFont font = label->font();
    font.setPointSize(10);
    font.setWeight(QFont::Normal);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(label);
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    retranslateUi(light_main);
}

void Ui_light_main::retranslateUi(QDialog *light_main)
{
    light_main->setWindowTitle(QCoreApplication::translate("light_main", "Dialog"));
    label->setText(QCoreApplication::translate("light_main", "[output=html]Drag &amp; Drop Files Here"));
}

namespace qel_light {

namespace {

const mirn::fmt_dbg &light_log()
{
    static const mirn::fmt_dbg log("light");
    return log;
}

// The window's endpoint: one per process, taken under the lock by exactly
// one stopper.
std::mutex g_endpoint_mutex;
mirn::ipc::server_ptr<ipc_handler> g_endpoint;

light_seams real_seams()
{
    light_seams s;
    s.end_process = [] {
        mirn::errlog::wait_for_flush();
        ::kill(::getpid(), SIGKILL);
    };
    s.ask_quit = [](QWidget *parent) {
        return QMessageBox::question(parent, QtUtils::applicationName(),
                                     QCoreApplication::translate("light_main", "[]Are you sure to quit this session?"),
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            == QMessageBox::Yes;
    };
    return s;
}

std::string param(const std::map<std::string, std::string> &m, const char *key)
{
    const auto found = m.find(key);
    return found == m.end() ? std::string() : found->second;
}

bool has_f(const std::string &value)
{
    return value.find('f') != std::string::npos;
}

int quit_handler(const void *, void *, intptr_t)
{
    stop_dialog();
    return 0;
}

// Sends a request without reading a reply, to a host of this user or root.
bool send_to_host(const std::string &instance, const std::string &request)
{
    return mirn::ipc::sendCommandEx(instance, request, mirn::ipc::none, nullptr);
}

} // namespace

light_seams &light_hooks()
{
    static light_seams s = real_seams();
    return s;
}

void reset_light_hooks()
{
    light_hooks() = real_seams();
}

std::string own_endpoint_name()
{
    return "qellightfast_" + std::to_string(::getpid());
}

namespace {

// An endpoint stopped from its own request: its thread cannot be joined
// there, so it is kept (its socket file removed) until the process ends.
mirn::ipc::server_ptr<ipc_handler> g_stopped_in_handler;

void stop_dialog_from(bool in_handler)
{
    light_log().fmt_verbose("stop ipc");
    mirn::ipc::server_ptr<ipc_handler> endpoint;
    {
        std::lock_guard lock(g_endpoint_mutex);
        endpoint = std::move(g_endpoint);
    }
    if (!endpoint)
        return;
    if (in_handler) {
        ::unlink(endpoint->socket_path().c_str());
        std::lock_guard lock(g_endpoint_mutex);
        g_stopped_in_handler = std::move(endpoint);
    } else {
        endpoint.reset();
    }
    light_log().fmt_verbose("term");
    light_hooks().end_process();
}

} // namespace

void stop_dialog()
{
    stop_dialog_from(false);
}

ipc_handler::ipc_handler(main_dlg *window)
    : mirn::ipc(mirn::ipc::flags_t(mirn::ipc::in_home_dir | mirn::ipc::throw_on_error), own_endpoint_name()),
      m_window(window)
{
}

std::string ipc_handler::commandReceived(const std::string &request)
{
    if (request.empty())
        return std::string();
    if (request == "close") {
        // The endpoint cannot be deleted from its own request: the stop runs
        // on the scheduler pool, or here without the deletion.
        if (qel_jox::flag_fixed_close_light_dialog.enabled())
            mirn::schedule_task(mirn::relative_time(), mirn::task_at, true,
                                mirn::runnable::make([] { stop_dialog(); }));
        else
            stop_dialog_from(true);
        return std::string();
    }
    QMetaObject::invokeMethod(m_window, "activate", Qt::QueuedConnection);
    try {
        std::string p = request;
        std::string command;
        mirn_packet<std::string>::pop(p, command);
        if (command == "file_transfer.select_file_multi") {
            opts_map opts;
            mirn_packet<opts_map>::pop(p, opts);
            QMetaObject::invokeMethod(m_window, "files", Qt::QueuedConnection, Q_ARG(opts_map, opts));
        }
    } catch (...) {
        // Not a packet: the activation was all.
    }
    return std::string();
}

main_dlg::main_dlg(const std::string &parameters) : QDialog(nullptr), m_parameter_text(parameters)
{
    try {
        m_params = ::cgi_parse_param(m_parameter_text, '&', '=');
    } catch (...) {
        m_params.clear();
        m_parse_failed = true;
    }
    QPalette palette = QApplication::palette();
    const QColor link(43, 171, 226, 255);
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(g, QPalette::Link, link);
        palette.setColor(g, QPalette::LinkVisited, link);
    }
    QApplication::setPalette(palette);
    m_ui.setupUi(this);
    setAcceptDrops(true);
    setWindowFlags(Qt::WindowMinMaxButtonsHint);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &main_dlg::forceQuit);
    // The native size without appearing.
    setAttribute(Qt::WA_DontShowOnScreen, true);
    show();
    QAbstractEventDispatcher *events = QAbstractEventDispatcher::instance();
    for (int i = 0; i < 10 && events && events->processEvents(QEventLoop::AllEvents); ++i) {
    }
    hide();
    setAttribute(Qt::WA_DontShowOnScreen, false);
    auto endpoint = mirn::ipc::create<ipc_handler>(this);
    // The endpoints of dialogs killed outright stay beside this one.
    if (endpoint)
        mirn::sweep_dead_pid_files(mirn::dirname(endpoint->socket_path()), "qellightfast_", ".ipc");
    std::lock_guard lock(g_endpoint_mutex);
    g_endpoint = std::move(endpoint);
}

main_dlg::~main_dlg()
{
    // The endpoint outlives the window only when the stop routine has it;
    // otherwise it goes first (its thread joined), so no request reaches a
    // window that is gone, as after an early return of run_dlg.
    mirn::ipc::server_ptr<ipc_handler> mine;
    {
        std::lock_guard lock(g_endpoint_mutex);
        if (g_endpoint && g_endpoint->window() == this)
            mine = std::move(g_endpoint);
    }
    mine.reset();
}

void main_dlg::run_dlg()
{
    light_log().fmt_verbose("have light instance %1%", m_parameter_text);
    uint64_t host_pid = 0;
    try {
        if (m_parse_failed || m_params.empty())
            throw mirn::exception("no parameters");
        std::string greeting;
        mirn_packet<std::string>::push(greeting, own_endpoint_name());
        mirn_packet<uint64_t>::push(greeting, uint64_t(::getpid()));
        mirn_packet<std::string>::push(greeting, param(m_params, "session"));
        mirn_packet<std::string>::push(greeting, std::string("hello"));
        std::string reply;
        if (!mirn::ipc::sendCommandEx(param(m_params, "instance"), greeting, mirn::ipc::none, &reply)) {
            light_log().fmt_verbose("light instance not running");
            return;
        }
        mirn_packet<uint64_t>::pop(reply, host_pid);
    } catch (...) {
        light_log().fmt_verbose("light instance not available");
        std::this_thread::sleep_for(std::chrono::milliseconds(light_hooks().no_parameters_pause_ms));
        return;
    }
    try {
        mirn::refc_obj<osx::osx_app_impl> host = osx::get_app_with_pid(int(host_pid));
        const int poll_ms = light_hooks().poll_ms;
        std::thread([host, poll_ms] {
            static const mirn::fmt_dbg log("quit_gui");
            log.fmt_verbose("waiting for terminate");
            while (!host->is_terminated())
                std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
            log.fmt_verbose("terminated");
            stop_dialog();
        }).detach();
    } catch (...) {
        light_log().fmt_verbose("Cannot get reference, aborting");
    }
    setWindowTitle(QCoreApplication::translate("light_main", "[]<_arg _T=\"user\">%1</_arg> is connected")
                       .arg(QtUtils::fromUtf8(param(m_params, "username"))));
    try {
        install_quit_handler(&quit_handler);
    } catch (const mirn::exception &e) {
        mirn::fmt_dbg("run_dlg").fmt_verbose("WARNING: $1$", e.description());
    } catch (...) {
        mirn::fmt_dbg("run_dlg").fmt_verbose("WARNING: $1$", "no quit handler");
    }
    position();
    QApplication::exec();
}

void main_dlg::position()
{
    opts_map load;
    try {
        std::string packed = param(m_params, "on_load");
        if (!packed.empty())
            mirn_packet<opts_map>::pop(packed, load);
    } catch (...) {
        load.clear();
    }
    std::string pos = param(load, "pos");
    if (pos.empty())
        pos = "rightbottom";
    if (!has_f(param(load, "topmost")))
        setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    QScreen *screen = QGuiApplication::screens().value(0);
    if (screen) {
        const QRect area = screen->availableGeometry();
        // The frame's size needs the window to exist natively.
        const QRect frame = frameGeometry();
        mirn_abi::Rect s{area.x(), area.y(), area.width(), area.height()};
        mirn_abi::Rect w{frame.x(), frame.y(), frame.width(), frame.height()};
        mirn_abi::Point at;
        if (mirn::light::position(at, pos, s, w))
            move(at.x, at.y);
        QtUtils::fitOnScreen(this);
    }
    const auto iconize = load.find("iconize");
    if (iconize != load.end() && !has_f(iconize->second)) {
        showMinimized();
        hide();
        return;
    }
    const auto minimize = load.find("minimize");
    if (minimize != load.end() && !has_f(minimize->second))
        showMinimized();
    else
        showNormal();
}

void main_dlg::forceQuit()
{
    stop_dialog();
}

void main_dlg::activate()
{
    show();
    if (isMinimized())
        showNormal();
    activateWindow();
    raise();
}

bool main_dlg::send_files(const std::set<std::string> &paths, const std::string &command) const
{
    std::string request;
    mirn_packet<std::vector<std::string>>::push(request, std::vector<std::string>(paths.begin(), paths.end()));
    mirn_packet<std::string>::push(request, param(m_params, "session"));
    mirn_packet<std::string>::push(request, command);
    return send_to_host(param(m_params, "instance"), request);
}

void main_dlg::files(opts_map opts)
{
    static const std::map<std::string, int> kinds{{"folder", 1}, {"file_single", 2}, {"file_multi", 3}};
    const auto kind = kinds.find(param(opts, "type"));
    if (kind == kinds.end())
        return;
    QtUtils::file_select_opts select;
    select.mode = kind->second;
    for (const auto &o : opts)
        select.options[QtUtils::fromUtf8(o.first)] = QtUtils::fromUtf8(o.second);
    if (!select.run())
        return;
    std::set<std::string> paths;
    for (const QString &p : select.results)
        paths.insert(QtUtils::toUtf8(p));
    if (!paths.empty())
        send_files(paths, select.checked ? "file_transfer.sync" : "file_transfer.send");
}

void main_dlg::dragEnterEvent(QDragEnterEvent *event)
{
    if (!event->mimeData()->hasUrls())
        return;
    for (const QUrl &url : event->mimeData()->urls())
        if (url.scheme() == "file") {
            event->acceptProposedAction();
            return;
        }
}

void main_dlg::dropEvent(QDropEvent *event)
{
    static const mirn::fmt_dbg log("file");
    std::set<std::string> paths;
    for (const QUrl &url : event->mimeData()->urls()) {
        if (url.scheme() != "file")
            continue;
        const std::string path = QtUtils::toUtf8(url.toLocalFile());
        log.fmt_verbose("url: %1%", path);
        paths.insert(path);
    }
    if (!paths.empty())
        send_files(paths, "file_transfer.send");
}

void main_dlg::done(int)
{
    if (!light_hooks().ask_quit(this))
        return;
    std::string request;
    mirn_packet<std::string>::push(request, param(m_params, "session"));
    mirn_packet<std::string>::push(request, std::string("stop"));
    if (!send_to_host(param(m_params, "instance"), request) && qel_jox::flag_stop_dialog_on_pipe_error.enabled())
        stop_dialog();
}

} // namespace qel_light

namespace qel_jox {

void run_light_dialog(const std::string &parameters)
{
    qRegisterMetaType<opts_map>("opts_map");
    qel_light::main_dlg window(parameters);
    window.run_dlg();
}

} // namespace qel_jox
