// The settings window's share and remote-user menus, new and edited
// shares and the Grant Access dialog.
#include "jox_connection_info.h"

namespace qel_jox {

void ConnectionInfo::shares_context() {}
void ConnectionInfo::add_new_share(QString) {}
void ConnectionInfo::share_edit(QString) {}
void ConnectionInfo::con_context() {}
void ConnectionInfo::add_new_access() {}

} // namespace qel_jox
