#include "session_info.h"

#include "authorization.h"
#include "polkit.h"

#include <platform/console/console_user.h>

#include <mirn-rpt/core/system_root.h>

#include <unistd.h>

#include <fstream>

namespace platform::security {

namespace {

constexpr int no_session = -60500;

} // namespace

int get_session_info(session &out)
{
    out = session{};
    if (!mirn::system_root().empty()) {
        std::ifstream in(mirn::system_path("/etc/security/session"));
        unsigned long long id = 0, attributes = 0;
        if (!(in >> id >> attributes) || id > 0xffffffffull || attributes > 0xffffffffull)
            return no_session;
        out.id = uint32_t(id);
        out.attributes = uint32_t(attributes);
        return 0;
    }
    unsigned long long id = 0;
    if (std::ifstream in("/proc/self/sessionid"); !(in >> id) || id > 0xffffffffull)
        id = uint32_t(::getsid(0));
    out.id = uint32_t(id);
    using platform::console::console_user;
    const console_user c = platform::console::current();
    if (c.state == console_user::kind::user && c.uid == ::getuid())
        out.attributes |= session_has_graphic_access;
    if (::isatty(0))
        out.attributes |= session_has_tty;
    return 0;
}

int create_authorization(const std::string &, const std::string &)
{
    // On a real machine: the product's own polkit action, asked through the
    // agent of the caller's session (its prompt is the action's message).
    if (mirn::system_root().empty()) {
        switch (polkit_check(polkit_admin_action, true)) {
        case polkit_answer::authorized:
            return 0;
        case polkit_answer::refused:
            return authorization_denied;
        case polkit_answer::absent:
            break;
        }
        return authorization_interaction_not_allowed;
    }
    std::ifstream in(mirn::system_path("/etc/security/authorization"));
    long status = 0;
    if (!(in >> status))
        return authorization_interaction_not_allowed;
    return int(status);
}

} // namespace platform::security
