// The Qt utilities next to the plain Qt or base-library way of doing the
// same, in one run: a task through exe_in_thread beside a queued lambda, a
// throttled input beside a direct signal and slot, a merged single shot
// among 1,000 pending beside QTimer::singleShot, and a command through the
// single-instance channel beside the base library's IPC echo.
#include <QtUtils/qtutils_executor.h>
#include <QtUtils/qtutils_ipc.h>
#include <QtUtils/qtutils_timers.h>

#include <mirn-rpt/data/ipc.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Turns the event loop until `count` reaches `target`. Both are running totals, not numbers per
// round: after the third post the target is 3. It does not sleep when no event is waiting.
void run_until(const std::atomic<int> &count, int target)
{
    while (count.load() < target)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void BM_ExeInThreadTask(benchmark::State &state)
{
    const mirn::executor e = QtUtils::exe_in_thread(QCoreApplication::instance()->thread());
    std::atomic<int> ran{0};
    int posted = 0;
    for (auto _ : state) {
        e.post([&ran] { ++ran; });
        run_until(ran, ++posted);
        // execute() leaves its task object to deleteLater, which processEvents does not carry out
        // when no event loop is running. Without this line one finished task would stay behind for
        // each round.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
BENCHMARK(BM_ExeInThreadTask);

void BM_QueuedInvokeLambda(benchmark::State &state)
{
    std::atomic<int> ran{0};
    int posted = 0;
    QObject target;
    for (auto _ : state) {
        // The target lives on this very thread, where an automatic connection would call the
        // lambda at once; the queued type takes it through the event queue, as exe_in_thread does.
        QMetaObject::invokeMethod(&target, [&ran] { ++ran; }, Qt::QueuedConnection);
        run_until(ran, ++posted);
    }
}
BENCHMARK(BM_QueuedInvokeLambda);

void BM_ThrottledInput(benchmark::State &state)
{
    QtUtils::ThrottledSignal throttle(60000, true, false);
    int outputs = 0;
    QObject::connect(&throttle, &QtUtils::ThrottledSignal::signal, [&outputs] { ++outputs; });
    for (auto _ : state)
        throttle.emitSignal();
    benchmark::DoNotOptimize(outputs);
}
BENCHMARK(BM_ThrottledInput);

// The same signal and the same kind of counting slot as in BM_ThrottledInput, but raised directly,
// so the difference between the two is the cost of emitSignal.
void BM_DirectSignalSlot(benchmark::State &state)
{
    QtUtils::ThrottledSignal carrier(1, true, false); // only its signal is used
    int outputs = 0;
    QObject::connect(&carrier, &QtUtils::ThrottledSignal::signal, [&outputs] { ++outputs; });
    for (auto _ : state)
        emit carrier.signal();
    benchmark::DoNotOptimize(outputs);
}
BENCHMARK(BM_DirectSignalSlot);

// Receivers whose slot the merged calls name; QTimer's is a real one.
std::vector<std::unique_ptr<QTimer>> &receivers()
{
    static std::vector<std::unique_ptr<QTimer>> list = [] {
        std::vector<std::unique_ptr<QTimer>> made;
        for (int i = 0; i < 1000; ++i)
            made.push_back(std::make_unique<QTimer>());
        return made;
    }();
    return list;
}

void BM_MergedSingleShotAmong1000(benchmark::State &state)
{
    auto &r = receivers();
    // All 1,000 receivers get a pending call before the measured loop, so each timed call meets a
    // full set.
    for (auto &t : r)
        QtUtils::singleShotMerge(3600000, t.get(), SLOT(stop()));
    // Starts one below the delay set above and falls by one a round: 3599999 for receiver 0,
    // 3599998 for receiver 1, and 3598999 when receiver 0 comes round again.
    int delay = 3599999;
    size_t i = 0;
    for (auto _ : state) {
        // Always due sooner: the pending call is replaced.
        QtUtils::singleShotMerge(delay--, r[i].get(), SLOT(stop()));
        i = (i + 1) % r.size();
    }
    // Empties the pending set before the next benchmark: a delay of 0 replaces the long ones, and
    // the loop below turns until the last call is gone.
    for (auto &t : r)
        QtUtils::singleShotMerge(0, t.get(), SLOT(stop()));
    while (!QSingleShotTimerMerge::m_timers.isEmpty())
        QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
BENCHMARK(BM_MergedSingleShotAmong1000)->Iterations(20000);

// Nothing is merged here: 20,000 rounds over 1,000 receivers leave 20 pending timers on each. The
// fixed number of rounds bounds that pile.
void BM_QTimerSingleShot(benchmark::State &state)
{
    auto &r = receivers();
    size_t i = 0;
    for (auto _ : state) {
        QTimer::singleShot(3600000, r[i].get(), SLOT(stop()));
        i = (i + 1) % r.size();
    }
    // The pending timers go with their receivers; fresh ones serve the
    // next repetition.
    for (auto &t : r)
        t = std::make_unique<QTimer>();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
BENCHMARK(BM_QTimerSingleShot)->Iterations(20000);

// The folder is made once and shared by both IPC benchmarks. mkdtemp writes the final name over
// the X's in `t` itself, so the paths built from `t` must come after it.
std::string fresh_dirs()
{
    static std::string root = [] {
        std::string t = "/tmp/qtutils-bench-XXXXXX";
        if (!mkdtemp(t.data()))
            std::abort();
        ::mkdir((t + "/tmp").c_str(), 0700);
        ::mkdir((t + "/home").c_str(), 0700);
        setenv("QEL_SYSTEM_ROOT", t.c_str(), 1);
        setenv("HOME", (t + "/home").c_str(), 1);
        return t;
    }();
    return root;
}

void BM_InstanceSendCommand(benchmark::State &state)
{
    fresh_dirs();
    std::unique_ptr<QtUtils::InstanceIPC> server(QtUtils::InstanceIPC::create(true, true));
    // Atomic because the accept thread adds to it while this thread spins on it. No event loop
    // turns during that wait, so a queued connection would never be delivered.
    std::atomic<int> got{0};
    // Counted on the accept thread, where the command arrives.
    QObject::connect(server.get(), QOverload<QStringList>::of(&QtUtils::InstanceIPC::commandReceived), server.get(),
                     [&got](const QStringList &) { ++got; }, Qt::DirectConnection);
    const QStringList words{"-token", "123456"};
    int sent = 0;
    for (auto _ : state) {
        if (!QtUtils::InstanceIPC::sendCommand(words, true))
            state.SkipWithError("send failed");
        ++sent;
        while (got.load() < sent) {
        }
    }
}
// Part of the work is done on the accept thread, which the CPU time of the calling thread would
// leave out; wall-clock time covers both.
BENCHMARK(BM_InstanceSendCommand)->UseRealTime();

class echo_server : public mirn::ipc {
public:
    using mirn::ipc::ipc;
    std::string commandReceived(const std::string &request) override { return request; }
};

void BM_BaseIpcEcho(benchmark::State &state)
{
    fresh_dirs();
    auto server = mirn::ipc::create<echo_server>(mirn::ipc::throw_on_error, "qtutils-bench-echo");
    const std::string request(16, 'r');
    std::string reply;
    for (auto _ : state)
        if (!mirn::ipc::sendCommand("qtutils-bench-echo", request, &reply))
            state.SkipWithError("send failed");
}
BENCHMARK(BM_BaseIpcEcho)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt is shown only the program name; the real argc and argv, with the benchmark flags, go to
    // Initialize.
    int qargc = 1;
    QCoreApplication app(qargc, argv);
    QCoreApplication::setApplicationName("qtutils-bench");
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    std::error_code ec;
    if (const char *root = std::getenv("QEL_SYSTEM_ROOT"))
        std::filesystem::remove_all(root, ec);
    return 0;
}
