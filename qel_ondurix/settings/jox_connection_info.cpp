#include <qel_ondurix/settings/jox_connection_info.h>

namespace qel_jox {

ConnectionInfo::ConnectionInfo(const connection_def &definition, const QString &client_id, QWidget *parent)
    : QDialog(parent), definition_(definition), client_id_(client_id)
{
    setObjectName("connectionInfo");
}

ConnectionInfo::~ConnectionInfo() = default;

void ConnectionInfo::ok_to_run()
{
    ++started_;
}

} // namespace qel_jox
