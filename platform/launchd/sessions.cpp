/*
 * Writes logins as utmpx records and parses them from text; parsing fills only uid and user, so
 * pid has to come from the caller.
 */
#include "sessions.h"

#include <mirn-rpt/core/system_root.h>

#include <fcntl.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>

namespace platform::launchd {

std::string login_records_path()
{
    return mirn::system_path("/var/run/utmp");
}

bool write_login_records(const std::vector<login_session> &sessions)
{
    const std::string path = login_records_path();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    int n = 0;
    // Entries get the ids c0, c1 and so on. After one failed write the rest are skipped and the
    // result is false.
    for (const login_session &s : sessions) {
        utmpx u{};
        u.ut_type = USER_PROCESS;
        u.ut_pid = s.pid;
        std::strncpy(u.ut_line, "console", sizeof u.ut_line);
        const std::string id = "c" + std::to_string(n++);
        std::strncpy(u.ut_id, id.c_str(), sizeof u.ut_id);
        std::strncpy(u.ut_user, s.user.c_str(), sizeof u.ut_user);
        ok = ok && ::write(fd, &u, sizeof u) == ssize_t(sizeof u);
    }
    return ::close(fd) == 0 && ok;
}

bool parse_login_session(const std::string &text, login_session &out)
{
    // "501:anna" gives uid 501 and user "anna". Both sides must be non-empty, and at most ten
    // digits keep strtoull from overflowing. 4294967295 is refused because it equals uid_t(-1).
    // Nothing is stored on failure.
    const size_t colon = text.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == text.size() || colon > 10)
        return false;
    for (size_t i = 0; i < colon; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    const unsigned long long uid = std::strtoull(text.substr(0, colon).c_str(), nullptr, 10);
    if (uid >= 0xffffffffull)
        return false;
    out.uid = uid_t(uid);
    out.user = text.substr(colon + 1);
    return true;
}

} // namespace platform::launchd
