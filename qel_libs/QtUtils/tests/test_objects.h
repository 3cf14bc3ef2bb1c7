#pragma once
// Small QObjects the tests connect signals and slots to.
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

#include <vector>

namespace qtutils_test {

// Records when each of its slots ran, in milliseconds of its clock.
class recorder : public QObject {
    Q_OBJECT
public:
    explicit recorder(QElapsedTimer *clock = nullptr) : m_clock(clock) {}
    std::vector<qint64> ticks;
    std::vector<qint64> tocks;
    std::vector<QStringList> commands;

public slots:
    void tick() { ticks.push_back(m_clock ? m_clock->elapsed() : 0); }
    void tock() { tocks.push_back(m_clock ? m_clock->elapsed() : 0); }
    void command(const QStringList &args) { commands.push_back(args); }

private:
    QElapsedTimer *m_clock;
};

// Emits its signal when poked.
class source : public QObject {
    Q_OBJECT
public:
    void poke() { emit poked(); }
signals:
    void poked();
};

} // namespace qtutils_test
