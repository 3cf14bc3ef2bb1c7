// The settings window's share, grant and saving slots that wait for the
// share dialog, the share and user menus, the Grant Access dialog and
// saving: each keeps the dialog's plain behaviour and changes nothing
// stored.
#include "jox_connection_info.h"

#include <QStackedWidget>

namespace qel_jox {

void ConnectionInfo::shares_context() {}
void ConnectionInfo::add_new_share(QString) {}
void ConnectionInfo::share_edit(QString) {}
void ConnectionInfo::con_context() {}
void ConnectionInfo::add_new_access() {}
void ConnectionInfo::accept() { QDialog::accept(); }
void ConnectionInfo::check_enabled() {}
void ConnectionInfo::on_change_clicked() {}
void ConnectionInfo::on_change_2_clicked() {}
void ConnectionInfo::on_generate_clicked() {}
void ConnectionInfo::on_browse_clicked() {}
std::map<std::string, std::string> ConnectionInfo::get_coptions() { return coptions; }

} // namespace qel_jox
