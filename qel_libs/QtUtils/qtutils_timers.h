#pragma once
// Coalescing of event bursts on the GUI thread.
//
// - QtUtils::singleShotMerge: a delayed one-shot call of a receiver's slot;
//   requests for the same receiver and slot collapse into one pending call
//   due at the earliest requested time. A destroyed receiver is never
//   called.
// - QtUtils::ThrottledSignal: a rate limiter from an input to an output
//   signal. Trailing mode: the first input opens an interval whose end
//   emits once. Leading mode: the first input emits at once (from the event
//   loop) and opens an interval; inputs during it give one more output at
//   its end, unless `drop` is set.
// - QtUtils::NonEditableModel: items selectable and enabled, never editable.
//
// All of it belongs to one thread and is driven by that thread's event loop;
// nothing here has a lock.
#include <QMap>
#include <QObject>
#include <QStandardItemModel>
#include <QString>

#include <cstdint>
#include <functional>

class QSingleShotTimerMerge : public QObject {
    Q_OBJECT
public:
    // Does nothing for a null receiver or member. `member` is the encoded
    // slot text (SLOT macro).
    static void singleShot(int delay_ms, QObject *receiver, const char *member);

    // receiver -> encoded member -> its pending call. A call is in here
    // exactly while its timer runs.
    static QMap<QObject *, QMap<QString, QSingleShotTimerMerge *>> m_timers;

    ~QSingleShotTimerMerge() override;

signals:
    void timeout();

public slots:
    void remove();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    QSingleShotTimerMerge(int delay_ms, QObject *receiver, const char *member);
    void clear();

    int m_timer_id = -1;
    QString m_member;
    QObject *m_receiver;
    int64_t m_due_ms = 0;
};

namespace QtUtils {

void singleShotMerge(int delay_ms, QObject *receiver, const char *member);
// Has no effect.
void singleShotMergeTest();

class ThrottledSignal : public QObject {
    Q_OBJECT
public:
    ThrottledSignal(int interval_ms, bool trailing, bool drop);

    void connectInput(QObject *sender, const char *signal);
    void connectOutput(QObject *receiver, const char *member);

    // Runs `fn` on this object's thread `ms` from now. The default is a Qt
    // timer owned by this object; a test puts a clock of its own here so that
    // a timeline does not hang on how busy the machine is.
    using timer_start = std::function<void(int ms, std::function<void()> fn)>;
    void setTimerStart(timer_start start);

signals:
    void signal();

public slots:
    void emitSignal();

private slots:
    void timeout();

private:
    bool m_missed = false;
    bool m_running = false;
    int m_interval;
    bool m_trailing;
    bool m_drop;
    timer_start m_start;
};

class NonEditableModel : public QStandardItemModel {
    Q_OBJECT
public:
    explicit NonEditableModel(QObject *parent = nullptr);
    Qt::ItemFlags flags(const QModelIndex &index) const override;
};

} // namespace QtUtils
