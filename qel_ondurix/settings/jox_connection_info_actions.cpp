// The settings window's saving slots: each keeps the dialog's plain
// behaviour and changes nothing stored.
#include "jox_connection_info.h"

#include <QStackedWidget>

namespace qel_jox {

void ConnectionInfo::accept() { QDialog::accept(); }
void ConnectionInfo::check_enabled() {}
void ConnectionInfo::on_change_clicked() {}
void ConnectionInfo::on_change_2_clicked() {}
void ConnectionInfo::on_generate_clicked() {}
void ConnectionInfo::on_browse_clicked() {}
std::map<std::string, std::string> ConnectionInfo::get_coptions() { return coptions; }

} // namespace qel_jox
