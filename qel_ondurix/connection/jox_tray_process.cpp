#include "jox_tray_process.h"

namespace qel_jox {

JOXTrayProcess::JOXTrayProcess(QObject *parent, std::string id) : QObject(parent), client_id(std::move(id)) {}

void JOXTrayProcess::done(QString status)
{
    if (m_done)
        return;
    m_done = true;
    Q_EMIT sig_done(client_id, status);
    deleteLater();
}

} // namespace qel_jox
