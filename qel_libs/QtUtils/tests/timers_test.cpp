#include <QtUtils/qtutils_timers.h>

#include "qt_environment.h"
#include "test_objects.h"

#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace timers_tests {

using qtutils_test::recorder;
using qtutils_test::wait_until;

// Runs the event loop for `ms`.
void run_for(int ms)
{
    QElapsedTimer clock;
    clock.start();
    wait_until([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

size_t pending_members(QObject *receiver)
{
    auto it = QSingleShotTimerMerge::m_timers.constFind(receiver);
    return it == QSingleShotTimerMerge::m_timers.constEnd() ? 0 : static_cast<size_t>(it->size());
}

// The three merge cases run side by side on their own receivers, so the
// long waits are shared.
TEST(MergedSingleShot, RequestsForOneSlotCollapseToTheEarliest)
{
    QElapsedTimer clock;
    clock.start();
    recorder later(&clock), sooner(&clock), equal(&clock);
    QtUtils::singleShotMerge(1000, &later, SLOT(tick()));
    QtUtils::singleShotMerge(1000, &sooner, SLOT(tick()));
    QtUtils::singleShotMerge(200, &equal, SLOT(tick()));
    QtUtils::singleShotMerge(200, &equal, SLOT(tick())); // due no earlier: absorbed
    EXPECT_EQ(pending_members(&equal), 1u);
    qint64 second = -1;
    QTimer::singleShot(100, [&] {
        second = clock.elapsed();
        QtUtils::singleShotMerge(1000, &later, SLOT(tick())); // due later: absorbed
        QtUtils::singleShotMerge(10, &sooner, SLOT(tick()));  // due sooner: replaces
    });
    run_for(1500);
    ASSERT_GE(second, 0);
    ASSERT_EQ(later.ticks.size(), 1u);
    EXPECT_GE(later.ticks[0], 900); // a coarse timer may come 5% early
    EXPECT_LE(later.ticks[0], 1400);
    ASSERT_EQ(sooner.ticks.size(), 1u);
    EXPECT_GE(sooner.ticks[0], second + 9);
    EXPECT_LE(sooner.ticks[0], second + 400);
    ASSERT_EQ(equal.ticks.size(), 1u);
    EXPECT_TRUE(QSingleShotTimerMerge::m_timers.isEmpty());
}

TEST(MergedSingleShot, ReceiversAndSlotsAreIndependent)
{
    recorder a, b;
    QtUtils::singleShotMerge(20, &a, SLOT(tick()));
    QtUtils::singleShotMerge(20, &a, SLOT(tock()));
    QtUtils::singleShotMerge(20, &b, SLOT(tick()));
    EXPECT_EQ(pending_members(&a), 2u);
    EXPECT_EQ(pending_members(&b), 1u);
    ASSERT_TRUE(wait_until([&] { return QSingleShotTimerMerge::m_timers.isEmpty(); }, 3000));
    EXPECT_EQ(a.ticks.size(), 1u);
    EXPECT_EQ(a.tocks.size(), 1u);
    EXPECT_EQ(b.ticks.size(), 1u);
    EXPECT_TRUE(b.tocks.empty());
}

TEST(MergedSingleShot, DestroyedReceiverIsNeverCalledAndLeavesTheRegistry)
{
    auto doomed = std::make_unique<recorder>();
    recorder witness;
    QtUtils::singleShotMerge(30, doomed.get(), SLOT(tick()));
    QtUtils::singleShotMerge(60, &witness, SLOT(tick()));
    QObject *const gone = doomed.get();
    doomed.reset();
    EXPECT_EQ(pending_members(gone), 0u);
    // The witness comes after the destroyed receiver's due time.
    ASSERT_TRUE(wait_until([&] { return witness.ticks.size() == 1; }, 3000));
    EXPECT_TRUE(QSingleShotTimerMerge::m_timers.isEmpty());
    QtUtils::singleShotMerge(10, nullptr, SLOT(tick()));
    QtUtils::singleShotMerge(10, &witness, nullptr);
    EXPECT_TRUE(QSingleShotTimerMerge::m_timers.isEmpty());
    QtUtils::singleShotMergeTest();
}

// One timeline of a throttle: inputs at planned times (ms), outputs expected.
struct timeline {
    int interval;
    bool trailing;
    bool drop;
    std::vector<int> inputs;
    std::vector<int> outputs;
};

// A clock of the test's own: timers and inputs run in order of their due
// time (then of their start), so a timeline gives the same outputs however
// busy the machine is.
class manual_clock {
public:
    int now = 0;
    void start(int ms, std::function<void()> fn) { m_due.emplace(std::make_pair(now + ms, m_seq++), std::move(fn)); }
    void run_until(int end)
    {
        while (!m_due.empty() && m_due.begin()->first.first <= end) {
            auto next = m_due.extract(m_due.begin());
            now = next.key().first;
            next.mapped()();
        }
        now = end;
    }

private:
    std::map<std::pair<int, int>, std::function<void()>> m_due;
    int m_seq = 0;
};

std::vector<int> run_timeline(const timeline &t)
{
    manual_clock clock;
    QtUtils::ThrottledSignal throttle(t.interval, t.trailing, t.drop);
    throttle.setTimerStart([&](int ms, std::function<void()> fn) { clock.start(ms, std::move(fn)); });
    std::vector<int> outputs;
    QObject::connect(&throttle, &QtUtils::ThrottledSignal::signal, [&] { outputs.push_back(clock.now); });
    qtutils_test::source in;
    throttle.connectInput(&in, SIGNAL(poked()));
    for (int at : t.inputs)
        clock.start(at, [&] { in.poke(); });
    clock.run_until((t.inputs.empty() ? 0 : t.inputs.back()) + 10 * t.interval);
    return outputs;
}

TEST(ThrottledSignal, TimelinesOfTheThreeModes)
{
    const timeline rows[] = {
        // trailing: a burst inside one interval gives one output at its end
        {100, true, false, {0, 30, 60}, {100}},
        // each interval opens with the first input after the last one ended
        {100, true, false, {0, 30, 60, 90, 120, 150, 180, 210, 240}, {100, 220, 340}},
        // an input just after an interval ended opens the next one
        {100, true, false, {0, 101}, {100, 201}},
        // leading: the first at once, the rest of the interval once more
        {100, false, false, {0, 30, 60}, {0, 100}},
        // ... and that second output opens an interval of its own
        {100, false, false, {0, 30, 150}, {0, 100, 200}},
        {100, false, true, {0, 30, 60}, {0}},
        {100, false, true, {0, 30, 150}, {0, 150}},
        {100, false, false, {0}, {0}},
    };
    for (const timeline &t : rows)
        EXPECT_EQ(run_timeline(t), t.outputs)
            << "inputs " << ::testing::PrintToString(t.inputs) << ", trailing " << t.trailing << ", drop " << t.drop;
}

// The default timers are Qt's: a burst gives one output, never before the
// interval has passed.
TEST(ThrottledSignal, QtTimersCarryTheDefault)
{
    QElapsedTimer clock;
    QtUtils::ThrottledSignal throttle(100, true, false);
    recorder out(&clock);
    qtutils_test::source in;
    throttle.connectInput(&in, SIGNAL(poked()));
    throttle.connectOutput(&out, SLOT(tick()));
    clock.start();
    in.poke();
    in.poke();
    in.poke();
    ASSERT_TRUE(wait_until([&] { return !out.ticks.empty(); }, 5000));
    EXPECT_GE(out.ticks[0], 95); // a coarse timer may come 5% early
    run_for(300);
    EXPECT_EQ(out.ticks.size(), 1u);
}

TEST(NonEditableModel, EveryIndexIsSelectableAndEnabledOnly)
{
    QtUtils::NonEditableModel model;
    model.appendRow(new QStandardItem("a"));
    EXPECT_EQ(static_cast<int>(model.flags(model.index(0, 0))), 33);
    EXPECT_EQ(static_cast<int>(model.flags(QModelIndex())), 33);
}

} // namespace timers_tests
