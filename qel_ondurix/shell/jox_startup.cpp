#include "jox_startup.h"

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init.h>

namespace qel_jox {

void startup()
{
    static mirn::init *library = new mirn::init(nullptr); // for the life of the process
    (void)library;
    mirn_flag_init_system();
}

} // namespace qel_jox
