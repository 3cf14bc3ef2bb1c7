#pragma once
// The body of Pavona's load_plugin_v4: binds the plug-in's copy of the
// base library to the host, joins the host's flag registry and registers
// the "desktop" plug-in (session factory, description, the "monitors"
// action and the seven counters). Returns 0 when registered, 1 when the
// binding failed (then nothing is registered).
#include <qel_light/common/init_ifc.h>

#include <functional>

namespace desktop {

// `bind` binds the library to the host's table (the library's own binding
// when empty); it reports failure by throwing.
int load_plugin(plugin_abi::init_ifc *host, const std::function<void(const void *table)> &bind = {});

} // namespace desktop
