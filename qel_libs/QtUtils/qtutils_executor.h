#pragma once
// An executor whose tasks run in the event loop of a chosen QThread, so that
// callbacks of the base library arriving on network or pool threads can act
// on Qt objects of that thread.
//
// Guarantees:
// - The executor may be posted to from any thread. Tasks posted to one
//   thread run there one after another, in posting order (per posting
//   thread), never at the same time as other code of that thread.
// - Each task's run function runs at most once and its delete function
//   exactly once, after the run or instead of it; exceptions of either are
//   caught and dropped, and the executor stays usable.
// - A task whose carrier object is destroyed before the event loop ran it
//   gets only its delete function, on the destroying thread.
// - A task for a thread whose event loop never runs again is never run.
#include <mirn-rpt/core/executor.h>

#include <QList>
#include <QObject>

class QThread;

namespace QtUtils {

// Carries one task; lives from the post until its execute() has run and its
// deferred deletion has been processed. Never shared.
class ExecuteInThread : public QObject {
    Q_OBJECT
public:
    ExecuteInThread(mirn_run_fn run, mirn_free_fn del, void *data);
    ~ExecuteInThread() override;

    // The execute function of the executor: `context` is the QThread.
    static void executor(void *context, mirn_run_fn run, mirn_free_fn del, void *data);

public slots:
    void execute();

private:
    mirn_run_fn m_run;
    mirn_free_fn m_del;
    void *m_data;
};

mirn::executor exe_in_thread(QThread *thread);

// A list of root objects for an object-tree inspector; entries are appended
// and never removed. Main thread only (no lock).
void visualDebuggerAddStaticRoot(QObject *root);
const QList<QObject *> &visualDebuggerStaticRoots();

} // namespace QtUtils
