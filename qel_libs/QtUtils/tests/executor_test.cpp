#include <QtUtils/qtutils_executor.h>

#include "qt_environment.h"

#include <QCoreApplication>
#include <QEvent>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace executor_tests {

// What the tasks of one test did, in order.
struct journal {
    std::mutex m;
    std::vector<int> runs;
    std::vector<int> deletes;
    std::vector<bool> on_main;
    int total_deletes()
    {
        std::lock_guard<std::mutex> lock(m);
        return static_cast<int>(deletes.size());
    }
};

struct task {
    journal *j;
    int id;
    bool throw_in_run = false;
    bool throw_in_delete = false;
};

void run_task(void *d)
{
    auto *t = static_cast<task *>(d);
    {
        std::lock_guard<std::mutex> lock(t->j->m);
        t->j->runs.push_back(t->id);
        t->j->on_main.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
    }
    if (t->throw_in_run)
        throw std::runtime_error("run");
}

void delete_task(void *d)
{
    auto *t = static_cast<task *>(d);
    {
        std::lock_guard<std::mutex> lock(t->j->m);
        t->j->deletes.push_back(t->id);
    }
    const bool fail = t->throw_in_delete;
    delete t;
    if (fail)
        throw std::runtime_error("delete");
}

void post(const mirn::executor &e, journal &j, int id, bool throw_run = false, bool throw_delete = false)
{
    e.post(mirn::runnable{&run_task, &delete_task, new task{&j, id, throw_run, throw_delete}});
}

TEST(QtExecutor, TasksFromOneThreadRunInPostingOrderOnTheMainThread)
{
    const mirn::executor e = QtUtils::exe_in_thread(QCoreApplication::instance()->thread());
    journal j;
    for (int i = 0; i < 50; ++i)
        post(e, j, i);
    ASSERT_TRUE(qtutils_test::wait_until([&] { return j.total_deletes() == 50; }, 5000));
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i)
        expected.push_back(i);
    EXPECT_EQ(j.runs, expected);
    EXPECT_EQ(j.deletes, expected);
    for (bool main : j.on_main)
        EXPECT_TRUE(main);
}

TEST(QtExecutor, TasksFromSeveralThreadsKeepEachThreadsOrder)
{
    const mirn::executor e = QtUtils::exe_in_thread(QCoreApplication::instance()->thread());
    journal j;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                post(e, j, t * 1000 + i);
        });
    for (auto &p : posters)
        p.join();
    ASSERT_TRUE(qtutils_test::wait_until([&] { return j.total_deletes() == 400; }, 5000));
    ASSERT_EQ(j.runs.size(), 400u);
    std::vector<int> last(4, -1);
    for (int id : j.runs) {
        EXPECT_GT(id % 1000, last[id / 1000]) << id;
        last[id / 1000] = id % 1000;
    }
    for (bool main : j.on_main)
        EXPECT_TRUE(main);
}

TEST(QtExecutor, ThrowingRunOrDeleteLeavesTheExecutorUsable)
{
    const mirn::executor e = QtUtils::exe_in_thread(QCoreApplication::instance()->thread());
    journal j;
    post(e, j, 1, true, false);
    post(e, j, 2, false, true);
    post(e, j, 3);
    ASSERT_TRUE(qtutils_test::wait_until([&] { return j.total_deletes() == 3; }, 5000));
    EXPECT_EQ(j.runs, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(j.deletes, (std::vector<int>{1, 2, 3}));
}

// Destroys every task carrier when its call arrives, before it runs.
class carrier_killer : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall && qobject_cast<QtUtils::ExecuteInThread *>(watched)) {
            ++killed;
            watched->deleteLater();
            return true;
        }
        return false;
    }
    int killed = 0;
};

TEST(QtExecutor, TaskDestroyedBeforeItRanIsDeletedOnceAndNeverRun)
{
    carrier_killer killer;
    QCoreApplication::instance()->installEventFilter(&killer);
    const mirn::executor e = QtUtils::exe_in_thread(QCoreApplication::instance()->thread());
    journal j;
    post(e, j, 7);
    const bool deleted = qtutils_test::wait_until([&] { return j.total_deletes() == 1; }, 5000);
    QCoreApplication::instance()->removeEventFilter(&killer);
    ASSERT_TRUE(deleted);
    QCoreApplication::processEvents();
    EXPECT_EQ(killer.killed, 1);
    EXPECT_TRUE(j.runs.empty());
    EXPECT_EQ(j.deletes, (std::vector<int>{7}));
}

TEST(QtExecutor, TaskOfAnotherQThreadRunsThere)
{
    QThread worker;
    worker.start();
    const mirn::executor e = QtUtils::exe_in_thread(&worker);
    std::atomic<QThread *> ran_on{nullptr};
    e.post([&] { ran_on = QThread::currentThread(); });
    const bool done = qtutils_test::wait_until([&] { return ran_on.load() != nullptr; }, 5000);
    worker.quit();
    worker.wait();
    ASSERT_TRUE(done);
    EXPECT_EQ(ran_on.load(), &worker);
}

TEST(QtExecutor, MainThreadOfAPlainCoreApplication)
{
    QProcess helper;
    helper.start(QString::fromStdString(qtutils_test::self_path()), {"exe-core"});
    ASSERT_TRUE(helper.waitForFinished(20000));
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 0) << helper.readAll().toStdString();
}

TEST(QtExecutor, StaticRootsAreAppended)
{
    // The list keeps what it is given for the life of the process, so its
    // entries live as long.
    static QObject a;
    static QObject b;
    const int before = QtUtils::visualDebuggerStaticRoots().size();
    QtUtils::visualDebuggerAddStaticRoot(&a);
    QtUtils::visualDebuggerAddStaticRoot(&b);
    QtUtils::visualDebuggerAddStaticRoot(&a);
    const QList<QObject *> &roots = QtUtils::visualDebuggerStaticRoots();
    ASSERT_EQ(roots.size(), before + 3);
    EXPECT_EQ(roots.mid(before), (QList<QObject *>{&a, &b, &a}));
}

} // namespace executor_tests
