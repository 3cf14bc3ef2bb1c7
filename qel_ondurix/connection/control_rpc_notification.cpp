#include "control_rpc_notification.h"

namespace qel_jox {

void control_rpc_notification::command_failed(const std::string &) {}

} // namespace qel_jox
