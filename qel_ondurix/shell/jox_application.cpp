#include "jox_application.h"

#include "jox_main.h"

#include <osx/osx_app.h>
#include <platform/dispatch/main_queue.h>

#include <QIcon>
#include <QMessageLogger>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <exception>

namespace {

void name_application()
{
    QCoreApplication::setApplicationName("Qel Ondurix");
    QCoreApplication::setOrganizationName("Dravo");
    jox_main::fix_application_name();
}

// The base's notify; a standard exception that escapes an event handler
// becomes the critical message and the event counts as not handled.
template <class Base>
bool notify_reporting(Base *app, const char *function, QObject *receiver, QEvent *event)
{
    try {
        return app->Base::notify(receiver, event);
    } catch (const std::exception &e) {
        QMessageLogger(__FILE__, __LINE__, function, "default").critical("Exception thrown:%s", e.what());
        return false;
    }
}

} // namespace

static void init_shell_resources()
{
    Q_INIT_RESOURCE(jox_shell);
}

GUIApplication::GUIApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    init_shell_resources();
    name_application();
    setQuitOnLastWindowClosed(false);
    setWindowIcon(QIcon(QString::fromStdString(jox_main::application_icon_path())));
    set_osx_icon();
}

bool GUIApplication::notify(QObject *receiver, QEvent *event)
{
    return notify_reporting<QApplication>(this, "virtual bool GUIApplication::notify(QObject *, QEvent *)", receiver,
                                          event);
}

ConsoleApplication::ConsoleApplication(int &argc, char **argv) : QCoreApplication(argc, argv)
{
    name_application();
}

bool ConsoleApplication::notify(QObject *receiver, QEvent *event)
{
    return notify_reporting<QCoreApplication>(this, "virtual bool ConsoleApplication::notify(QObject *, QEvent *)",
                                              receiver, event);
}

namespace jox_main {

qt_kill_object::qt_kill_object()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    connect(this, &qt_kill_object::sig_quit, app, &QCoreApplication::quit, Qt::QueuedConnection);
    emit sig_quit();
}

namespace {

void drain();

// One pending drain at a time is enough: it runs everything due.
std::atomic<bool> g_drain_posted{false};
QPointer<QTimer> g_timer;

void post_drain()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || g_drain_posted.exchange(true))
        return;
    QMetaObject::invokeMethod(app, [] { drain(); }, Qt::QueuedConnection);
}

void drain()
{
    g_drain_posted = false;
    auto &queue = platform::dispatch::main_queue::get();
    queue.run_once(0);
    const int due = queue.next_timer_due_ms();
    if (due >= 0 && g_timer) {
        g_timer->start(due);
    }
}

} // namespace

void drain_main_queue_from_qt()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    if (!g_timer) {
        g_timer = new QTimer(app);
        g_timer->setSingleShot(true);
        QObject::connect(g_timer, &QTimer::timeout, app, [] { drain(); });
    }
    platform::dispatch::main_queue::get().set_wake_hook(&post_drain);
    post_drain(); // whatever was posted before the hook
}

} // namespace jox_main
