#include "jobs.h"

#include "systemd.h"

#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/files.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace platform::launchd {

namespace {

bool plain_label(const std::string &label)
{
    if (label.empty() || label[0] == '.' || label.size() > 200)
        return false;
    for (unsigned char c : label) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

} // namespace

std::string submitted_dir()
{
    return mirn::system_path("/var/db/launchd/submitted");
}

std::string submitted_path(const std::string &label)
{
    return submitted_dir() + "/" + label + ".plist";
}

std::string submit_job(const std::string &label, const std::string &plist)
{
    if (!plain_label(label))
        return "The label is not valid.";
    if (systemd::in_use())
        return systemd::submit(label, plist);
    struct stat st{};
    if (mirn::system_root().empty() || ::lstat(submitted_dir().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "The system launchd is not running.";
    std::random_device rd;
    const std::string temp = submitted_dir() + "/." + label + "." + std::to_string(rd()) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::strerror(errno);
    const bool written = mirn::write_whole(fd, plist) && ::fchmod(fd, 0644) == 0;
    if (::close(fd) != 0 || !written || ::rename(temp.c_str(), submitted_path(label).c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        return why;
    }
    return std::string();
}

bool remove_job(const std::string &label)
{
    if (systemd::in_use())
        return plain_label(label) && systemd::stop(label).empty();
    return plain_label(label) && !mirn::system_root().empty() && ::unlink(submitted_path(label).c_str()) == 0;
}

} // namespace platform::launchd
