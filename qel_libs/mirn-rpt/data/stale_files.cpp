#include "stale_files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirn {

namespace {

// The pid between prefix and suffix, or 0 when the name is not of the form.
pid_t pid_in(const std::string &name, const std::string &prefix, const std::string &suffix)
{
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() > 9 || digits[0] == '0')
        return 0;
    for (const char c : digits)
        if (c < '0' || c > '9')
            return 0;
    return pid_t(std::atol(digits.c_str()));
}

bool runs(pid_t pid)
{
    // EPERM: it runs, as another user.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

} // namespace

int sweep_dead_pid_files(const std::string &dir, const std::string &prefix, const std::string &suffix)
{
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return 0;
    DIR *listing = ::fdopendir(dfd);
    if (!listing) {
        ::close(dfd);
        return 0;
    }
    int removed = 0;
    while (const dirent *e = ::readdir(listing)) {
        const pid_t pid = pid_in(e->d_name, prefix, suffix);
        if (pid <= 0 || pid == ::getpid() || runs(pid))
            continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid() ||
            !(S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode)))
            continue;
        if (::unlinkat(dfd, e->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    return removed;
}

} // namespace mirn
