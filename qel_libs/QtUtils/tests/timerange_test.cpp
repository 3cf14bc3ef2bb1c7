#include <QtUtils/qtutils_timerange.h>

#include "qt_environment.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest/QTest>

#include <memory>

namespace timerange_tests {

using qtutils_test::wait_until;

QDateTime at(int y, int m, int d) { return QDateTime(QDate(y, m, d), QTime(0, 0), Qt::LocalTime); }

// A selector on a small form, its day fixed.
struct form {
    explicit form(QDate today, bool hide_mode = false)
    {
        auto *layout = new QVBoxLayout(&window);
        combo = new QComboBox(&window);
        from = new QDateTimeEdit(&window);
        to = new QDateTimeEdit(&window);
        for (QWidget *w : {static_cast<QWidget *>(combo), static_cast<QWidget *>(from), static_cast<QWidget *>(to)})
            layout->addWidget(w);
        range = new QtUtils::TimeRange("TimeRangeTest", combo, from, to, hide_mode);
        range->setTodaySource([today] { return today; });
        updates = std::make_unique<QSignalSpy>(range, &QtUtils::TimeRange::updateGui);
        selections = std::make_unique<QSignalSpy>(range, &QtUtils::TimeRange::selectionChanged);
        enabled = std::make_unique<QSignalSpy>(range, &QtUtils::TimeRange::resetEnabled);
        disabled = std::make_unique<QSignalSpy>(range, &QtUtils::TimeRange::resetDisabled);
        settle();
    }
    // Lets the queued refreshes run.
    void settle()
    {
        const int before = updates->count();
        wait_until([&] { return updates->count() > before; }, 2000);
        QTest::qWait(0);
    }
    void choose(int index)
    {
        combo->setCurrentIndex(index);
        settle();
    }
    QWidget window;
    QComboBox *combo;
    QDateTimeEdit *from;
    QDateTimeEdit *to;
    QtUtils::TimeRange *range;
    std::unique_ptr<QSignalSpy> updates, selections, enabled, disabled;
};

TEST(TimeRange, EveryRangeOnFixedDays)
{
    struct row {
        QDate today;
        int index;
        QDateTime from, to;
    };
    const row rows[] = {
        // 2024-05-13 is a Monday
        {QDate(2024, 5, 13), 0, at(2024, 5, 13), at(2024, 5, 14)},
        {QDate(2024, 5, 13), 1, at(2024, 5, 12), at(2024, 5, 13)},
        {QDate(2024, 5, 13), 2, at(2024, 5, 7), at(2024, 5, 14)},
        {QDate(2024, 5, 13), 3, at(2024, 5, 13), at(2024, 5, 20)},
        {QDate(2024, 5, 13), 4, at(2024, 5, 6), at(2024, 5, 13)},
        // a Sunday
        {QDate(2024, 5, 19), 3, at(2024, 5, 13), at(2024, 5, 20)},
        {QDate(2024, 5, 19), 4, at(2024, 5, 6), at(2024, 5, 13)},
        // the first and the last day of a month
        {QDate(2024, 5, 1), 5, at(2024, 5, 1), at(2024, 6, 1)},
        {QDate(2024, 5, 1), 6, at(2024, 4, 1), at(2024, 5, 1)},
        {QDate(2024, 5, 31), 5, at(2024, 5, 1), at(2024, 6, 1)},
        {QDate(2024, 5, 31), 6, at(2024, 4, 1), at(2024, 5, 1)},
        // January, and a leap February
        {QDate(2024, 1, 15), 6, at(2023, 12, 1), at(2024, 1, 1)},
        {QDate(2024, 1, 1), 1, at(2023, 12, 31), at(2024, 1, 1)},
        {QDate(2024, 3, 10), 6, at(2024, 2, 1), at(2024, 3, 1)},
        {QDate(2024, 2, 29), 5, at(2024, 2, 1), at(2024, 3, 1)},
    };
    for (const row &r : rows) {
        form f(r.today);
        f.choose(r.index);
        QDateTime from, to;
        f.range->get(from, to);
        EXPECT_EQ(from, r.from) << r.today.toString(Qt::ISODate).toStdString() << " #" << r.index;
        EXPECT_EQ(to, r.to) << r.today.toString(Qt::ISODate).toStdString() << " #" << r.index;
    }
}

TEST(TimeRange, EntriesAndTheirTexts)
{
    form f(QDate(2024, 5, 13));
    ASSERT_EQ(f.combo->count(), 8);
    const char *texts[] = {"Today", "Yesterday", "Last 7 days", "This week (Monday - Sunday)",
                           "Last week (Monday - Sunday)", "This month", "Last month", "Custom"};
    QMap<int, QString> ranges;
    ranges.insert(99, "stale");
    f.range->getRanges(ranges);
    ASSERT_EQ(ranges.size(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(f.combo->itemText(i), QString(texts[i]));
        EXPECT_EQ(ranges.value(i), QString(texts[i]));
    }
    f.combo->setItemText(3, "changed");
    f.range->retranslateUi();
    EXPECT_EQ(f.combo->itemText(3), QString(texts[3]));
    EXPECT_EQ(f.combo->currentIndex(), 0);
}

TEST(TimeRange, CustomKeepsTheDatesAndFreesTheEdits)
{
    form f(QDate(2024, 5, 13));
    f.choose(5);
    EXPECT_FALSE(f.from->isEnabled());
    EXPECT_FALSE(f.range->isCustomSelected());
    f.enabled->clear();
    f.disabled->clear();
    f.choose(QtUtils::TimeRange::custom_index);
    EXPECT_TRUE(f.range->isCustomSelected());
    QDateTime from, to;
    f.range->get(from, to);
    EXPECT_EQ(from, at(2024, 5, 1));
    EXPECT_EQ(to, at(2024, 6, 1));
    EXPECT_TRUE(f.from->isEnabled());
    EXPECT_TRUE(f.to->isEnabled());
    ASSERT_GE(f.enabled->count(), 1);
    EXPECT_TRUE(f.enabled->last().at(0).toBool());
    EXPECT_FALSE(f.disabled->last().at(0).toBool());
    // A user's edit stays and refreshes the dependants.
    const int before = f.updates->count();
    f.from->setDateTime(at(2020, 2, 2));
    ASSERT_TRUE(wait_until([&] { return f.updates->count() > before; }, 2000));
    f.range->get(from, to);
    EXPECT_EQ(from, at(2020, 2, 2));
}

TEST(TimeRange, SetRangeOfTheCurrentIndexRefreshesWithoutSelectionChange)
{
    form f(QDate(2024, 5, 13));
    f.choose(2);
    const int selections = f.selections->count();
    const int updates = f.updates->count();
    f.range->setRange(2);
    ASSERT_TRUE(wait_until([&] { return f.updates->count() == updates + 1; }, 2000));
    QTest::qWait(50);
    EXPECT_EQ(f.updates->count(), updates + 1);
    EXPECT_EQ(f.selections->count(), selections);
    f.range->setRange(4);
    ASSERT_TRUE(wait_until([&] { return f.selections->count() == selections + 1; }, 2000));
    EXPECT_EQ(f.combo->currentIndex(), 4);
}

TEST(TimeRange, AddLabelInverseInBothModes)
{
    NEED_X();
    for (bool hide_mode : {true, false}) {
        form f(QDate(2024, 5, 13), hide_mode);
        auto *note = new QLabel("Showing a fixed range", &f.window);
        f.window.layout()->addWidget(note);
        f.window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.window));
        f.combo->setFocus();
        QTest::keyClick(f.combo, Qt::Key_End); // the last entry, "Custom"
        f.settle();
        ASSERT_TRUE(f.range->isCustomSelected());
        f.range->addLabel(note, true);
        auto state = [&](QWidget *w) { return hide_mode ? w->isVisible() : w->isEnabled(); };
        ASSERT_TRUE(wait_until([&] { return !state(note); }, 2000)) << hide_mode;
        EXPECT_TRUE(state(f.from));
        if (hide_mode) {
            EXPECT_TRUE(qtutils_test::save_screenshot(&f.window, "time_range_custom"));
        }
        QTest::keyClick(f.combo, Qt::Key_Home); // "Today"
        f.settle();
        ASSERT_EQ(f.combo->currentIndex(), 0);
        EXPECT_TRUE(state(note)) << hide_mode;
        EXPECT_FALSE(state(f.from)) << hide_mode;
        if (hide_mode) {
            EXPECT_TRUE(qtutils_test::save_screenshot(&f.window, "time_range_today"));
        }
    }
}

} // namespace timerange_tests
