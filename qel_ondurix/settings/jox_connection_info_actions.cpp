// The settings window's actions and saving, until they are built: each slot
// keeps the dialog's plain behaviour and changes nothing stored.
#include "jox_connection_info.h"

#include <QStackedWidget>

namespace qel_jox {

void ConnectionInfo::shares_context() {}
void ConnectionInfo::add_new_share(QString) {}
void ConnectionInfo::share_edit(QString) {}
void ConnectionInfo::share_delete(QString) {}
void ConnectionInfo::update_shares() { read_shares(); }
void ConnectionInfo::user_edit(QString) {}
void ConnectionInfo::user_delete(QString) {}
void ConnectionInfo::connection_invoke(QString, QString) {}
void ConnectionInfo::con_context() {}
void ConnectionInfo::add_new_access() {}
void ConnectionInfo::token(QString) {}
void ConnectionInfo::on_log_list_clicked() {}
void ConnectionInfo::on_ov_change_1_clicked() {}
void ConnectionInfo::on_ov_change_2_clicked() {}
void ConnectionInfo::on_ov_change_3_clicked() {}
void ConnectionInfo::show_help() {}
void ConnectionInfo::on_conn_check_toggled(bool checked)
{
    ui.conn_selector->setCurrentWidget(checked ? ui.conn_advanced : ui.conn_simple);
}
void ConnectionInfo::on_ct_open_clicked() {}
void ConnectionInfo::on_c_test_clicked() {}
void ConnectionInfo::changed_all_settings(long, std::string) {}
void ConnectionInfo::update_change() {}
void ConnectionInfo::accept() { QDialog::accept(); }
void ConnectionInfo::check_enabled() {}
void ConnectionInfo::on_change_clicked() {}
void ConnectionInfo::on_change_2_clicked() {}
void ConnectionInfo::on_generate_clicked() {}
void ConnectionInfo::on_browse_clicked() {}
std::map<std::string, std::string> ConnectionInfo::get_coptions() { return coptions; }

} // namespace qel_jox
