#include "osx_utils.h"

#include "launchd.h"

#include <platform/console/console_user.h>
#include <platform/security/session_info.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/data/platform.h>

#include <sys/stat.h>

#include <unistd.h>


namespace osx {

uint32_t get_console()
{
    const mirn::fmt_dbg log("get_console");
    if (::geteuid() != 0) {
        log.fmt_verbose("need to be admin");
        throw mirn::exception::function("get_console");
    }
    using platform::console::console_user;
    for (int attempt = 0; attempt < 101; ++attempt) {
        if (attempt > 0)
            pause_ms(100);
        const console_user c = platform::console::current();
        if (c.state == console_user::kind::user) {
            log.fmt_verbose("console is %1%", static_cast<unsigned long long>(c.uid));
            return uint32_t(c.uid);
        }
    }
    throw mirn::exception::function("get_console");
}

bool is_local_system()
{
    mirn::fmt_dbg("is_local_system")
        .fmt_verbose("user %1%/%2%", static_cast<unsigned long long>(::getuid()),
                     static_cast<unsigned long long>(::geteuid()));
    return ::getuid() == 0 || ::geteuid() == 0;
}

bool attached_to_console()
{
    platform::security::session s;
    const bool got = platform::security::get_session_info(s) == 0;
    const bool graphic = got && (s.attributes & platform::security::session_has_graphic_access) != 0;
    mirn::fmt_dbg("attached_to_console")
        .fmt_verbose("session %1% - %2% %3%", static_cast<unsigned long long>(s.id),
                     static_cast<unsigned long long>(s.attributes), graphic ? "true" : "false");
    return graphic;
}

bool is_os_version_or_later(int major, int minor)
{
    int running_major = 10, running_minor = 4;
    mirn::os_version_osx(running_major, running_minor);
    return running_major > major || (running_major == major && running_minor >= minor);
}

} // namespace osx

namespace osx {

namespace {

bool root_owned(const struct stat &st)
{
    if (st.st_uid != 0 || S_ISLNK(st.st_mode))
        return false;
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !others_write || (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0);
}

} // namespace

bool root_owned_chain(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return false;
    std::string at = path;
    for (;;) {
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0 || !root_owned(st))
            return false;
        if (at == "/")
            return true;
        const size_t slash = at.rfind('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

} // namespace osx
