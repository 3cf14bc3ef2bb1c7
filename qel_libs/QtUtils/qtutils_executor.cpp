/*
 * Runs a function and its clean-up on a chosen QThread, by way of a QObject moved to that thread
 * and a queued call of its execute(). The task object owes the clean-up until execute() takes it
 * over, so a task that never runs still frees its data when it is deleted. Apart from that, a
 * static list keeps the root objects registered with it.
 */
#include <QtUtils/qtutils_executor.h>

#include <QMetaObject>
#include <QThread>

namespace QtUtils {

ExecuteInThread::ExecuteInThread(mirn_run_fn run, mirn_free_fn del, void *data)
    : QObject(nullptr), m_run(run), m_del(del), m_data(data)
{
}

ExecuteInThread::~ExecuteInThread()
{
    // Never ran: the task's clean-up is still owed.
    if (m_del) {
        try {
            m_del(m_data);
        } catch (...) {
        }
    }
}

void ExecuteInThread::executor(void *context, mirn_run_fn run, mirn_free_fn del, void *data)
{
    auto *task = new ExecuteInThread(run, del, data);
    auto *thread = static_cast<QThread *>(context);
    if (thread)
        task->moveToThread(thread);
    // Without a thread, or when the call cannot be queued, the destructor does the clean-up and
    // `run` is never called. The slot is found by its name at run time, so a rename must change
    // this string too.
    if (!thread || !QMetaObject::invokeMethod(task, "execute", Qt::QueuedConnection))
        delete task;
}

void ExecuteInThread::execute()
{
    const mirn_run_fn run = m_run;
    const mirn_free_fn del = m_del;
    void *const data = m_data;
    // Cleared before anything runs, so the destructor finds no m_del and the data is not freed
    // twice.
    m_run = nullptr;
    m_del = nullptr;
    m_data = nullptr;
    if (run) {
        try {
            run(data);
        } catch (...) {
        }
    }
    if (del) {
        try {
            del(data);
        } catch (...) {
        }
    }
    deleteLater();
}

mirn::executor exe_in_thread(QThread *thread) { return mirn::executor{&ExecuteInThread::executor, thread}; }

namespace {
QList<QObject *> &roots()
{
    static QList<QObject *> list;
    return list;
}
} // namespace

void visualDebuggerAddStaticRoot(QObject *root) { roots().append(root); }

const QList<QObject *> &visualDebuggerStaticRoots() { return roots(); }

} // namespace QtUtils
