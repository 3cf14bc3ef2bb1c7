#include <QtUtils/qtutils_timers.h>

#include "qt_environment.h"
#include "test_objects.h"

#include <QElapsedTimer>
#include <QTimer>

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

// One timeline of a throttle: inputs at planned times (ms), outputs seen.
struct timeline {
    int interval;
    bool trailing;
    bool drop;
    std::vector<int> inputs;
    std::vector<int> outputs; // expected, each within [t, t + slack]
};

// A run whose inputs came late (a loaded machine) says nothing about the
// throttle; it is run again, up to a bounded number of times.
bool run_timeline(const timeline &t, std::vector<qint64> &seen)
{
    QElapsedTimer clock;
    QtUtils::ThrottledSignal throttle(t.interval, t.trailing, t.drop);
    recorder out(&clock);
    qtutils_test::source in;
    throttle.connectInput(&in, SIGNAL(poked()));
    throttle.connectOutput(&out, SLOT(tick()));
    std::vector<qint64> input_times;
    clock.start();
    for (int at : t.inputs)
        QTimer::singleShot(at, Qt::PreciseTimer, &in, [&] {
            input_times.push_back(clock.elapsed());
            in.poke();
        });
    const int end = (t.outputs.empty() ? 0 : t.outputs.back()) + 2 * t.interval + 100;
    run_for(end);
    seen = out.ticks;
    for (size_t i = 0; i < t.inputs.size(); ++i)
        if (i >= input_times.size() || input_times[i] > t.inputs[i] + 8)
            return false;
    return true;
}

TEST(ThrottledSignal, TimelinesOfTheThreeModes)
{
    const int slack = 60;
    const timeline rows[] = {
        // trailing: a burst inside one interval gives one output at its end
        {100, true, false, {0, 30, 60}, {100}},
        // each interval opens with the first input after the last one ended
        {100, true, false, {0, 30, 60, 90, 120, 150, 180, 210, 240}, {100, 220, 340}},
        // leading: the first at once, the rest of the interval once more
        {100, false, false, {0, 30, 60}, {0, 100}},
        {100, false, true, {0, 30, 60}, {0}},
        {100, false, false, {0}, {0}},
    };
    for (const timeline &t : rows) {
        std::vector<qint64> seen;
        bool clean = false;
        for (int attempt = 0; attempt < 25 && !clean; ++attempt)
            clean = run_timeline(t, seen);
        ASSERT_TRUE(clean) << "inputs kept coming late";
        ASSERT_EQ(seen.size(), t.outputs.size()) << "row with " << t.inputs.size() << " inputs, trailing "
                                                 << t.trailing << ", drop " << t.drop;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_GE(seen[i], t.outputs[i]) << i;
            EXPECT_LE(seen[i], t.outputs[i] + slack) << i;
        }
    }
}

TEST(NonEditableModel, EveryIndexIsSelectableAndEnabledOnly)
{
    QtUtils::NonEditableModel model;
    model.appendRow(new QStandardItem("a"));
    EXPECT_EQ(static_cast<int>(model.flags(model.index(0, 0))), 33);
    EXPECT_EQ(static_cast<int>(model.flags(QModelIndex())), 33);
}

} // namespace timers_tests
