#include "jox_version.h"

// The build may name itself; a build that does not gets this placeholder of
// the same form.
#ifndef QEL_JOX_BUILD_COMMAND
#define QEL_JOX_BUILD_COMMAND \
    "qel-ondurix 0000000000000000000000000000000000000000 main QelOndurix mac QOX-MAC-0"
#endif

namespace qel_jox {

const char *jox_version()
{
    return "4.4.1823.32";
}

const char *jox_release_date()
{
    return "2019-01-22";
}

const char *jox_trans_version()
{
    return "2";
}

const char *jox_build_command()
{
    return QEL_JOX_BUILD_COMMAND;
}

const char *jox_build_date() { return __DATE__; }

} // namespace qel_jox
