#include <QtUtils/qtutils_timerange.h>
#include <QtUtils/qtutils_timers.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QTimer>
#include <QWidget>

namespace QtUtils {

namespace {

const char *const k_entries[] = {
    QT_TRANSLATE_NOOP("TimeRange", "Today"),
    QT_TRANSLATE_NOOP("TimeRange", "Yesterday"),
    QT_TRANSLATE_NOOP("TimeRange", "Last 7 days"),
    QT_TRANSLATE_NOOP("TimeRange", "This week (Monday - Sunday)"),
    QT_TRANSLATE_NOOP("TimeRange", "Last week (Monday - Sunday)"),
    QT_TRANSLATE_NOOP("TimeRange", "This month"),
    QT_TRANSLATE_NOOP("TimeRange", "Last month"),
    QT_TRANSLATE_NOOP("TimeRange", "Custom"),
};

QDateTime midnight(const QDate &day) { return QDateTime(day, QTime(0, 0), Qt::LocalTime); }

} // namespace

TimeRange::TimeRange(const char *context, QComboBox *combo, QDateTimeEdit *from, QDateTimeEdit *to, bool hideMode)
    : QObject(combo), m_context(context), m_combo(combo), m_from(from), m_to(to), m_hide(hideMode),
      m_throttle(new ThrottledSignal(100, false, false)), m_today([] { return QDate::currentDate(); })
{
    m_throttle->setParent(this);
    if (m_combo) {
        QMap<int, QString> ranges;
        getRanges(ranges);
        for (auto it = ranges.cbegin(); it != ranges.cend(); ++it)
            m_combo->addItem(it.value());
        m_combo->setCurrentIndex(0);
    }
    addLabel(m_from, false);
    addLabel(m_to, false);
    for (QDateTimeEdit *edit : {m_from.data(), m_to.data()})
        if (edit)
            connect(edit, &QDateTimeEdit::dateTimeChanged, this, &TimeRange::handleDateTime, Qt::QueuedConnection);
    m_throttle->connectOutput(this, SLOT(refresh()));
    if (m_combo) {
        connect(m_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &TimeRange::selectionChanged,
                Qt::QueuedConnection);
        connect(m_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &TimeRange::refresh,
                Qt::QueuedConnection);
    }
    QTimer::singleShot(0, this, &TimeRange::refresh);
}

TimeRange::~TimeRange() = default;

QString TimeRange::translate(const char *text, const char *disambiguation)
{
    return QCoreApplication::translate(m_context, text, disambiguation, -1);
}

void TimeRange::getRanges(QMap<int, QString> &ranges)
{
    ranges.clear();
    for (int i = 0; i < 8; ++i)
        ranges.insert(i, translate(k_entries[i], nullptr));
}

void TimeRange::addLabel(QWidget *widget, bool inverse)
{
    if (!widget)
        return;
    auto target = m_hide ? &QWidget::setVisible : &QWidget::setEnabled;
    if (inverse)
        connect(this, &TimeRange::resetDisabled, widget, target);
    else
        connect(this, &TimeRange::resetEnabled, widget, target);
    scheduleRefresh();
}

void TimeRange::scheduleRefresh()
{
    if (m_refresh_pending)
        return;
    m_refresh_pending = true;
    QTimer::singleShot(0, this, &TimeRange::refresh);
}

void TimeRange::setRange(int index)
{
    if (!m_combo)
        return;
    if (index == m_combo->currentIndex())
        QTimer::singleShot(0, this, &TimeRange::refresh);
    else
        m_combo->setCurrentIndex(index);
}

bool TimeRange::isCustomSelected() const { return m_combo && m_combo->currentIndex() == custom_index; }

void TimeRange::get(QDateTime &from, QDateTime &to) const
{
    if (m_from)
        from = m_from->dateTime();
    if (m_to)
        to = m_to->dateTime();
}

void TimeRange::setTodaySource(std::function<QDate()> today) { m_today = std::move(today); }

void TimeRange::handleDateTime(const QDateTime &) { m_throttle->emitSignal(); }

void TimeRange::retranslateUi()
{
    if (!m_combo)
        return;
    QMap<int, QString> ranges;
    getRanges(ranges);
    for (auto it = ranges.cbegin(); it != ranges.cend(); ++it)
        m_combo->setItemText(it.key(), it.value());
}

void TimeRange::refresh()
{
    m_refresh_pending = false;
    if (!m_combo)
        return;
    const int index = m_combo->currentIndex();
    if (index >= 0 && index < custom_index) {
        const QDate today = m_today();
        const QDate tomorrow = today.addDays(1);
        QDate start;
        QDate end;
        auto monday_on_or_before = [](QDate d) {
            while (d.dayOfWeek() != 1)
                d = d.addDays(-1);
            return d;
        };
        auto first_on_or_before = [](QDate d) {
            while (d.day() != 1)
                d = d.addDays(-1);
            return d;
        };
        switch (index) {
        case 0:
            start = today;
            end = tomorrow;
            break;
        case 1:
            start = today.addDays(-1);
            end = today;
            break;
        case 2:
            start = tomorrow.addDays(-7);
            end = tomorrow;
            break;
        case 3: {
            start = monday_on_or_before(today);
            QDate d = tomorrow;
            while (d.dayOfWeek() != 1)
                d = d.addDays(1);
            end = d;
            break;
        }
        case 4:
            end = monday_on_or_before(today);
            start = monday_on_or_before(end.addDays(-1));
            break;
        case 5: {
            start = first_on_or_before(today);
            QDate d = tomorrow;
            while (d.day() != 1)
                d = d.addDays(1);
            end = d;
            break;
        }
        case 6:
            end = first_on_or_before(today);
            start = first_on_or_before(end.addDays(-1));
            break;
        }
        if (m_from)
            m_from->setDateTime(midnight(start));
        if (m_to)
            m_to->setDateTime(midnight(end));
    }
    emit resetEnabled(index == custom_index);
    emit resetDisabled(index != custom_index);
    emit updateGui();
}

} // namespace QtUtils
