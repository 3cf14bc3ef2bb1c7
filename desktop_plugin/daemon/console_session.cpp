#include "console_session.h"

#include <platform/console/console_user.h>

#include <mirn-rpt/core/fmt_dbg.h>

#include <unistd.h>

namespace daemon_impl {

bool running_as_console_user()
{
    using platform::console::on_console;
    const on_console here = platform::console::user_on_console(::getuid());
    if (here == on_console::unknown)
        mirn::fmt_dbg("running_as_console_user").fmt_verbose("Unable to get session dictionary.");
    return here == on_console::yes;
}

} // namespace daemon_impl
