#include "qt_environment.h"

#include <QtUtils/qtutils_executor.h>
#include <QtUtils/qtutils_ipc.h>
#include <QtUtils/qtutils_translator.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

// Allocations the system's D-Bus and font libraries keep for the process's
// life (reached from Qt's X11 platform), and the screens Qt's offscreen
// platform (the helper modes' platform) never frees: not this program's
// leaks.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libqoffscreen.so\n";
}
#if defined(__SANITIZE_ADDRESS__)
// Plug-ins that Qt unloads at exit take their names with them, so the leak
// check could neither name nor suppress what they keep: in the address
// build a module stays mapped until the process ends.
extern "C" int dlclose(void *)
{
    return 0;
}
#endif
// Debian's Qt is not built for the thread checker: the futex locks behind
// its event queues are invisible to it, so every hand-over through a queued
// call looks like a race. Reports with a Qt or GLib frame are left out.
extern "C" const char *__tsan_default_suppressions()
{
    return "race:libQt5Core.so\nrace:libQt5Gui.so\nrace:libQt5Widgets.so\nrace:libQt5XcbQpa.so\n"
           "race:libglib-2.0.so\n";
}

namespace qtutils_test {

namespace {

class qt_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Settings and sockets of the program land in a home of its own.
        if (home.path().empty())
            std::abort();
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home.path() + "/.config").c_str(), 1);
        if (server.start(1024, 768, &why)) {
            server.export_display();
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            x = true;
        } else {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override
    {
        app.reset();
        server.stop();
    }

    temp_dir home;
    platform::testing::xvfb server;
    std::string why;
    bool x = false;
    std::unique_ptr<QApplication> app;
    int argc = 1;
    char name[16] = "qtutils-tests";
    char *argv[2] = {name, nullptr};
};

qt_environment *g_env = nullptr;

} // namespace

bool has_x() { return g_env && g_env->x; }
const std::string &why_no_x() { return g_env->why; }

bool save_screenshot(QWidget *widget, const std::string &name)
{
    if (!widget || !widget->window()->windowHandle())
        return false;
    const std::string dir = QTUTILS_SCREENSHOT_DIR;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    QWidget *window = widget->window();
    // What was typed or changed last is painted and reaches the X server
    // before the picture is taken.
    window->repaint();
    QElapsedTimer settle;
    settle.start();
    wait_until([&] { return settle.elapsed() >= 30; }, 1000);
    QScreen *screen = window->windowHandle()->screen();
    if (!screen)
        return false;
    const QPixmap shot = screen->grabWindow(window->winId());
    return !shot.isNull() && shot.save(QString::fromStdString(dir + "/" + name + ".png"));
}

namespace {
std::string current_test()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}
} // namespace

void when_modal(std::function<void(QWidget *)> step)
{
    auto *timer = new QTimer;
    auto *clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, step] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal && clock->elapsed() < 10000)
            return;
        timer->stop();
        timer->deleteLater();
        delete clock;
        if (modal) {
            // A step that left its dialog up for good, or waits in another
            // it opened, fails its own test instead of blocking the program.
            // Only that dialog counts: a later one of the same test may be
            // waiting for its own step.
            const QPointer<QWidget> shown(modal);
            const std::string test = current_test();
            QTimer::singleShot(15000, [test, shown] {
                if (test != current_test() || !shown || !shown->isVisible())
                    return;
                // The modal ones only: a window that opened them waits for
                // them to end and is the test's to close.
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (auto *dialog = qobject_cast<QDialog *>(w); dialog && dialog->isVisible() && dialog->isModal()) {
                        ADD_FAILURE() << "left up: " << dialog->metaObject()->className() << " "
                                      << dialog->windowTitle().toStdString();
                        save_screenshot(dialog, "left_up");
                        dialog->reject();
                    }
            });
            step(modal);
            return;
        }
        // Never leave a test blocked in a dialog that did not come up modal.
        ADD_FAILURE() << "no modal widget came up";
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QDialog *>(w); dialog && dialog->isVisible())
                dialog->reject();
    });
    timer->start(10);
}

bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // What a turn of the main loop would delete.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

temp_dir::temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string p = std::string(base && *base ? base : "/tmp") + "/qtutils-XXXXXX";
    if (mkdtemp(p.data()))
        m_path = p;
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ec);
}

std::string self_path()
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

} // namespace qtutils_test

namespace {

// Helper modes of this program for the instance channel's process tests:
//   exe-core                                  main-thread executor under a
//                                               QCoreApplication; exit 0 when
//                                               20 tasks ran there in order
//   ipc-send <application> <home> <word>...   hands the words over; exit 0
//                                               when written
//   ipc-send-as <application> <home> <uid> <word>...  the same as that user
//   ipc-serve <application> <home> <uid>      serves as that user, prints
//                                               "serving" and then each
//                                               command it gets
int helper(int argc, char **argv)
{
    const std::string mode = argv[1];
    int qargc = 1;
    char *qargv[] = {argv[0], nullptr};
    if (mode == "exe-core") {
        // The service's form: a plain QCoreApplication, tasks posted from a
        // pool thread to the main thread's executor.
        QCoreApplication app(qargc, qargv);
        const mirn::executor e = QtUtils::exe_in_thread(app.thread());
        std::vector<int> ran;
        bool on_main = true;
        std::thread poster([&] {
            for (int i = 0; i < 20; ++i)
                e.post([&, i] {
                    ran.push_back(i);
                    on_main = on_main && QThread::currentThread() == app.thread();
                    if (ran.size() == 20)
                        app.quit();
                });
        });
        QTimer::singleShot(10000, &app, &QCoreApplication::quit);
        app.exec();
        poster.join();
        std::vector<int> expected;
        for (int i = 0; i < 20; ++i)
            expected.push_back(i);
        std::printf("%s\n", ran == expected && on_main ? "in order" : "out of order");
        return ran == expected && on_main ? 0 : 1;
    }
    if (mode == "tr-first-use") {
        // A language set before the first engine is only stored; the first
        // engine applies it and installs the translator.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        QApplication app(qargc, qargv);
        auto *t = QtUtils::TrEngineTranslator::get();
        t->setLanguage("Deutsch");
        const bool waited = t->language.empty() && !t->installed
            && QCoreApplication::translate("main", "Open") == "Open";
        mirn::tr_engine e;
        e.languages["de"] = {{"NAME", "German"}, {"NATIVE", "Deutsch"}};
        e.tables["gui"]["main"]["Open"]["de"] = "Öffnen";
        t->useEngine(e, false);
        const bool applied = t->language == "de" && t->installed
            && QCoreApplication::translate("main", "Open") == QString::fromUtf8("Öffnen");
        std::printf("waited %d applied %d\n", int(waited), int(applied));
        return waited && applied ? 0 : 1;
    }
    if (argc < 4)
        return 2;
    setenv("HOME", argv[3], 1);
    if (mode == "ipc-send-as" && argc >= 5) {
        const uid_t uid = static_cast<uid_t>(std::atoi(argv[4]));
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            return 3;
        QCoreApplication app(qargc, qargv);
        QCoreApplication::setApplicationName(QString::fromUtf8(argv[2]));
        QStringList words;
        for (int i = 5; i < argc; ++i)
            words.append(QString::fromUtf8(argv[i]));
        return QtUtils::InstanceIPC::sendCommand(words, true) ? 0 : 1;
    }
    if (mode == "ipc-send") {
        QCoreApplication app(qargc, qargv);
        QCoreApplication::setApplicationName(QString::fromUtf8(argv[2]));
        QStringList words;
        for (int i = 4; i < argc; ++i)
            words.append(QString::fromUtf8(argv[i]));
        return QtUtils::InstanceIPC::sendCommand(words, true) ? 0 : 1;
    }
    if (mode == "ipc-serve" && argc >= 5) {
        const uid_t uid = static_cast<uid_t>(std::atoi(argv[4]));
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            return 3;
        QCoreApplication app(qargc, qargv);
        QCoreApplication::setApplicationName(QString::fromUtf8(argv[2]));
        QtUtils::InstanceIPC *server = QtUtils::instanceIPC(true, true);
        if (!server || !server->running())
            return 4;
        QObject::connect(server, QOverload<QStringList>::of(&QtUtils::InstanceIPC::commandReceived),
                         [](const QStringList &args) {
                             std::printf("got %s\n", args.join(QLatin1Char(' ')).toUtf8().constData());
                             std::fflush(stdout);
                         });
        QTimer::singleShot(20000, &app, &QCoreApplication::quit);
        std::printf("serving\n");
        std::fflush(stdout);
        return app.exec();
    }
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && (std::string(argv[1]).rfind("ipc-", 0) == 0 || std::string(argv[1]) == "exe-core"
                     || std::string(argv[1]) == "tr-first-use"))
        return helper(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    qtutils_test::g_env = new qtutils_test::qt_environment;
    ::testing::AddGlobalTestEnvironment(qtutils_test::g_env);
    return RUN_ALL_TESTS();
}
