#include "jox_startup.h"

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init.h>

namespace qel_jox {

void startup()
{
    // A host that brought the library up already (a test program) keeps it.
    if (!mirn::init::started())
        new mirn::init(nullptr); // for the life of the process
    mirn_flag_init_system();
}

} // namespace qel_jox
