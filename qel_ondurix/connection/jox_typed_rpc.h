#pragma once
// A connection object's control RPC as the service's own type. The handle is
// empty from a broken link until the reconnect; then this throws, which the
// callers' guards swallow, instead of calling through a null pointer.
#include <qel_ondurix/control/jox_control_rpc.h>

namespace qel_jox {

inline control_rpc *typed(const mirn::refc_obj<jox::control_rpc> &rpc)
{
    return static_cast<control_rpc *>(rpc.get());
}

} // namespace qel_jox
