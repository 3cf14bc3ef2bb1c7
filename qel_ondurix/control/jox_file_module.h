#pragma once
// Puts the file commands into the control connection's request hooks:
// "file" runs file_packet with the stream's client object, its refusals
// become the dispatcher's request failures, "read_next" answers later;
// "share_list" answers with file_shares. Called once at start-up, before
// connections start.
#include <qel_ondurix/control/jox_client_object.h>

namespace qel_jox {

mirn::netbuf run_file_packet(control_rpc &rpc, control_rpc::connection_object *client, mirn::netbuf request,
                             const std::string &stream);
void install_file_module();

} // namespace qel_jox
