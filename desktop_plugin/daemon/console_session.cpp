#include "console_session.h"

#include <platform/console/console_user.h>

#include <mirn-rpt/core/fmt_dbg.h>

#include <unistd.h>

namespace daemon_impl {

bool running_as_console_user()
{
    using platform::console::console_user;
    const console_user c = platform::console::current();
    if (c.state == console_user::kind::unknown) {
        mirn::fmt_dbg("running_as_console_user").fmt_verbose("Unable to get session dictionary.");
        return false;
    }
    return c.state == console_user::kind::user && c.uid == ::getuid();
}

} // namespace daemon_impl
