#pragma once
// The Qt application objects of the program's modes and the one-shot
// object that carries a quit to the application's thread.
//
// Both applications name themselves "Qel Ondurix" (organisation "Dravo"),
// which also names the single-instance channel, rename themselves for a
// product of another name, and catch a standard exception escaping an
// event handler: it becomes the critical Qt message "Exception thrown:"
// with its text, the event counts as not handled and the loop goes on.
#include <QApplication>
#include <QCoreApplication>
#include <QObject>

class GUIApplication : public QApplication {
public:
    GUIApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

class ConsoleApplication : public QCoreApplication {
public:
    ConsoleApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

namespace jox_main {

// Made on the stack, used once: its constructor connects sig_quit() to the
// application's quit() queued and emits it, so quit() runs later on the
// application's thread whichever thread made the object. Without an
// application object nothing happens.
class qt_kill_object : public QObject {
    Q_OBJECT
public:
    qt_kill_object();

signals:
    void sig_quit();
};

// Lets the Qt main thread drain the main queue: every post wakes the loop
// through a queued call, timers through a single-shot timer at their due
// time. Installed once an application object exists.
void drain_main_queue_from_qt();

} // namespace jox_main
