#include <QtUtils/qtutils_timers.h>

#include <QAbstractEventDispatcher>
#include <QDateTime>
#include <QTimer>
#include <QTimerEvent>

QMap<QObject *, QMap<QString, QSingleShotTimerMerge *>> QSingleShotTimerMerge::m_timers;

void QSingleShotTimerMerge::singleShot(int delay_ms, QObject *receiver, const char *member)
{
    if (!receiver || !member)
        return;
    const QString key = QString::fromLatin1(member);
    auto outer = m_timers.find(receiver);
    if (outer != m_timers.end()) {
        auto inner = outer->find(key);
        if (inner != outer->end()) {
            QSingleShotTimerMerge *pending = *inner;
            if (QDateTime::currentMSecsSinceEpoch() + delay_ms >= pending->m_due_ms)
                return;
            pending->clear();
            delete pending;
        }
    }
    new QSingleShotTimerMerge(delay_ms, receiver, member);
}

QSingleShotTimerMerge::QSingleShotTimerMerge(int delay_ms, QObject *receiver, const char *member)
    : QObject(QAbstractEventDispatcher::instance()), m_member(QString::fromLatin1(member)), m_receiver(receiver)
{
    connect(this, SIGNAL(timeout()), receiver, member);
    connect(receiver, SIGNAL(destroyed()), this, SLOT(remove()));
    m_timer_id = startTimer(delay_ms, Qt::CoarseTimer);
    m_timers[receiver][m_member] = this;
    m_due_ms = QDateTime::currentMSecsSinceEpoch() + delay_ms;
}

QSingleShotTimerMerge::~QSingleShotTimerMerge() { clear(); }

void QSingleShotTimerMerge::clear()
{
    if (m_timer_id < 0)
        return;
    disconnect(m_receiver, SIGNAL(destroyed()), this, SLOT(remove()));
    killTimer(m_timer_id);
    m_timer_id = -1;
    auto outer = m_timers.find(m_receiver);
    if (outer != m_timers.end()) {
        outer->remove(m_member);
        if (outer->isEmpty())
            m_timers.erase(outer);
    }
}

void QSingleShotTimerMerge::timerEvent(QTimerEvent *)
{
    clear();
    emit timeout();
    // Not deleted inside its own event delivery.
    deleteLater();
}

void QSingleShotTimerMerge::remove()
{
    clear();
    delete this;
}

namespace QtUtils {

void singleShotMerge(int delay_ms, QObject *receiver, const char *member)
{
    QSingleShotTimerMerge::singleShot(delay_ms, receiver, member);
}

void singleShotMergeTest() {}

ThrottledSignal::ThrottledSignal(int interval_ms, bool trailing, bool drop)
    : QObject(nullptr), m_interval(interval_ms), m_trailing(trailing), m_drop(drop),
      m_start([this](int ms, std::function<void()> fn) { QTimer::singleShot(ms, this, std::move(fn)); })
{
}

void ThrottledSignal::setTimerStart(timer_start start) { m_start = std::move(start); }

void ThrottledSignal::connectInput(QObject *sender, const char *signal)
{
    connect(sender, signal, this, SLOT(emitSignal()));
}

void ThrottledSignal::connectOutput(QObject *receiver, const char *member)
{
    connect(this, SIGNAL(signal()), receiver, member);
}

void ThrottledSignal::emitSignal()
{
    if (m_running) {
        if (!m_trailing)
            m_missed = true;
        return;
    }
    m_running = true;
    if (!m_trailing)
        m_start(0, [this] { emit signal(); });
    m_start(m_interval, [this] { timeout(); });
}

void ThrottledSignal::timeout()
{
    m_running = false;
    if (m_trailing) {
        m_start(0, [this] { emit signal(); });
        return;
    }
    if (m_missed) {
        m_missed = false;
        if (!m_drop)
            emitSignal();
    }
}

NonEditableModel::NonEditableModel(QObject *parent) : QStandardItemModel(parent) {}

Qt::ItemFlags NonEditableModel::flags(const QModelIndex &) const { return Qt::ItemIsSelectable | Qt::ItemIsEnabled; }

} // namespace QtUtils
