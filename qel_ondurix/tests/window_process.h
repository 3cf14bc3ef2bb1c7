#pragma once
// Window tests in a fresh copy of this test program: a process has one
// application object, and the other tests of the program make a
// QCoreApplication. The copy (gtest's thread-safe death-test style re-runs
// only the current test) starts its own private Xvfb, makes a QApplication
// on it (xcb, not offscreen), runs the body, prints each failure on
// standard error and exits 0 when there was none. Screenshots go to
// <build>/screenshots/qel-ondurix/.
#include <platform/display/testing/xvfb.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace ondurix_test {

// Runs the event loop, deferred deletions included, until `done` holds or
// `timeout_ms` passes.
inline bool window_wait(const std::function<bool()> &done, int timeout_ms = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// The widget's window as the X server shows it, as <dir>/<name>.png.
inline bool window_screenshot(QWidget *widget, const std::string &name)
{
    QWidget *window = widget->window();
    if (!window->windowHandle() || !window->windowHandle()->screen())
        return false;
    window->repaint();
    QCoreApplication::processEvents();
    const std::string dir = QEL_ONDURIX_SCREENSHOT_DIR;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const QPixmap shot = window->windowHandle()->screen()->grabWindow(window->winId());
    return !shot.isNull() && shot.save(QString::fromStdString(dir + "/" + name + ".png"));
}

// Runs `answer` on the next modal window of type T, once. After 5 s
// without one the test fails and every open dialog is rejected, so that no
// exec() waits for ever.
template <class T>
inline void on_next_modal(std::function<void(T *)> answer)
{
    auto *poll = new QTimer;
    auto *clock = new QElapsedTimer;
    clock->start();
    QObject::connect(poll, &QTimer::timeout, [poll, clock, answer] {
        T *modal = qobject_cast<T *>(QApplication::activeModalWidget());
        if (!modal && clock->elapsed() > 5000) {
            ADD_FAILURE() << "no modal " << T::staticMetaObject.className();
            for (QWidget *top : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<QDialog *>(top); d && d->isVisible())
                    d->reject();
        }
        if (!modal && clock->elapsed() <= 5000)
            return;
        delete clock;
        poll->stop();
        poll->deleteLater();
        if (modal)
            answer(modal);
    });
    poll->start(20);
}

// The window process's own X server while its body runs, for programs the
// body starts on it; nullptr elsewhere.
inline const platform::testing::xvfb *&window_server()
{
    static const platform::testing::xvfb *server = nullptr;
    return server;
}

[[noreturn]] inline void window_process_main(const std::function<void()> &body, int width = 1024, int height = 768)
{
    int failures = 0;
    {
        platform::testing::xvfb server;
        std::string why;
        if (!server.start(width, height, &why)) {
            std::fprintf(stderr, "no X server: %s\n", why.c_str());
            std::fflush(stderr);
            std::_Exit(3);
        }
        server.export_display();
        window_server() = &server;
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
            static int argc = 1;
            static char name[] = "qel-ondurix-tests";
            static char *argv[] = {name, nullptr};
            // Kept to the end: the platform plug-ins it loaded stay loaded,
            // so the leak check still names the libraries behind their
            // allocations.
            static QApplication *app = new QApplication(argc, argv);
            (void)app;
            body();
        }
        for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult &r = results.GetTestPartResult(i);
            if (!r.failed())
                continue;
            ++failures;
            std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                         r.message());
        }
        window_server() = nullptr;
        server.stop();
    }
    std::fflush(stderr);
    std::exit(failures ? 1 : 0);
}

} // namespace ondurix_test

// The test's body (a callable) runs in a fresh copy of the program, on a
// screen of 1024x768 or of the size given.
#define RUN_WITH_WINDOWS_AT(width, height, body)                                                   \
    do {                                                                                           \
        if (::access("/usr/bin/Xvfb", X_OK) != 0)                                                  \
            GTEST_SKIP() << "no X server for this test: /usr/bin/Xvfb is not installed";           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                            \
        EXPECT_EXIT(ondurix_test::window_process_main(body, (width), (height)),                    \
                    ::testing::ExitedWithCode(0), "");                                             \
    } while (0)
#define RUN_WITH_WINDOWS(body) RUN_WITH_WINDOWS_AT(1024, 768, body)
