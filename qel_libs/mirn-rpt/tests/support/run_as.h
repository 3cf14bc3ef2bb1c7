#pragma once
// Tests that start the build or source tree's programs as another local
// user can do so only when no folder above the tree is closed to others (a
// private temporary folder, say). They ask first and skip with the reason.
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

namespace mirn_test {

// Whether `uid` (with the gid of the same number and no supplementary
// groups) may access every path with `mode` (access(2)'s R_OK, X_OK, ...).
inline bool reachable_by(uid_t uid, std::initializer_list<const char *> paths, int mode = X_OK)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        for (const char *p : paths)
            if (::access(p, mode) != 0)
                ::_exit(1);
        ::_exit(0);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace mirn_test
