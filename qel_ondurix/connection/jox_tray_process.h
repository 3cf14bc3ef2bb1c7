#pragma once
// qel_jox::JOXTrayProcess: carries one client id through an asynchronous
// consent question, so that its answer goes to the client that was asked.
// `done(status)` emits sig_done(client id, status) once and deletes the
// object later. Its parent is the connection object: it dies with it, and
// the answer is lost then.
#include <QObject>
#include <QString>

#include <string>

namespace qel_jox {

class JOXTrayProcess : public QObject {
    Q_OBJECT
public:
    JOXTrayProcess(QObject *parent, std::string client_id);

    const std::string client_id;

Q_SIGNALS:
    void sig_done(std::string client_id, QString status);

public Q_SLOTS:
    void done(QString status);

private:
    bool m_done = false;
};

} // namespace qel_jox
