// The window's "My Computers" pane: the account login, its connection and
// the account's computer list. Until the account connection is built the
// pane has no account to reach: the slots do nothing and no connection
// ever exists (comp_list stays null).
#include <qel_ondurix/overview/overview.h>

namespace qel_jox {

bool OverView::this_not_installed() { return false; }
void OverView::file_invitation(std::string) {}
void OverView::handle_error_code_inner(std::string, QString) {}
void OverView::on_login_clicked() {}
void OverView::on_addThisComputer_clicked() {}
void OverView::on_sendInvitation_clicked() {}
void OverView::on_comps_search_returnPressed() {}
void OverView::on_comps_search_textChanged(QString) {}
void OverView::on_connect_computers_itemClicked(QTableWidgetItem *) {}
void OverView::on_connect_computers_itemDoubleClicked(QTableWidgetItem *) {}
void OverView::on_login_info_linkActivated(QString) {}
void OverView::on_create_account_linkActivated(QString) {}
void OverView::on_forgot_password_linkActivated(QString) {}
void OverView::on_connecting_text_linkActivated(QString) {}
void OverView::computer_list_stopped(void *) {}
void OverView::computer_list_stop() {}
void OverView::computer_list_start() {}
void OverView::connect_computer_timer() {}

bool OverView::comp_list_logged_in() const { return false; }
void OverView::comp_list_search(const QString &) {}
void OverView::comp_list_retranslate() {}

} // namespace qel_jox
