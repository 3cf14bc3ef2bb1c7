#include "standalone.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/init_hooks.h>
#include <mirn-rpt/core/signals.h>
#include <mirn-rpt/data/files.h>

#include <unistd.h>

namespace desktop {

void standalone_startup(const std::string &log_path)
{
    // No application object to make first on this platform: nothing here
    // draws or takes events before the library is up.
    const std::string dir = mirn::dirname(mirn::get_exe_path());
    if (!dir.empty())
        (void)!::chdir(dir.c_str());
    // Kept for the life of the process, as the library is never shut down.
    static mirn::init *start = new mirn::init(nullptr);
    (void)start;
    mirn_flag_init_system();
    // Socket bookkeeping and the configuration store's lock came up with
    // the library's modules.
    mirn::enable_debug_dump();
    mirn::limit_debug_dumps();
    mirn::errlog::set_log_file(log_path);
    mirn::errlog::set_cut_size(standalone_log_cut);
}

} // namespace desktop
