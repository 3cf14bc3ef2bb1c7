#pragma once
// The test program's one QCoreApplication (made on first use, on the main
// thread) and a bounded run of its event loop.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <functional>

namespace ondurix_test {

inline QCoreApplication &qt_app()
{
    static int argc = 1;
    static char name[] = "qel-ondurix-tests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv); // kept for the process's life
    return *app;
}

// Runs the event loop, deferred deletions included, until `done` holds or
// `timeout_ms` passes.
inline bool run_until(const std::function<bool()> &done, int timeout_ms = 10000)
{
    qt_app();
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace ondurix_test
