#include "jox_startup.h"

#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/signals.h>

namespace qel_jox {

// The library of the process, kept for its life (a global, so leak checkers
// see it held).
mirn::init *g_library = nullptr;

void startup()
{
    // A host that brought the library up already (a test program) keeps it.
    if (!g_library && !mirn::init::started())
        g_library = new mirn::init(nullptr);
    // A service that crashes leaves a report, and only a few of them.
    mirn::enable_debug_dump();
    mirn::limit_debug_dumps();
    mirn_flag_init_system();
    string_map &defaults = connection_def::g_default_connect_options;
    defaults["additional"] = "";
    defaults["httpt_port"] = "7615";
    defaults["http"] = "true";
    defaults["https"] = "true";
}

} // namespace qel_jox
