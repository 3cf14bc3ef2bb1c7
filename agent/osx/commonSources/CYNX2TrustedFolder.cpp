#include "CYNX2TrustedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool CYNX2TrustedFolder::check(const std::string &path, std::string &problem)
{
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) {
        problem = "missing";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        problem = "not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        problem = "not owned by the agent's account";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        problem = "writable by group or others";
        return false;
    }
    return true;
}

namespace {

bool trustedForRoot(const struct stat &st, bool folder)
{
    if (st.st_uid != 0)
        return false;
    if (!(st.st_mode & (S_IWGRP | S_IWOTH)))
        return true;
    return folder && (st.st_mode & S_ISVTX);
}

} // namespace

int CYNX2TrustedFolder::openTrustedProgram(const std::string &path, std::string &problem)
{
    if (path.empty() || path.front() != '/') {
        problem = "not an absolute path";
        return -1;
    }
    for (size_t slash = path.rfind('/'); slash != std::string::npos; slash = slash ? path.rfind('/', slash - 1) : std::string::npos) {
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        struct stat st{};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            problem = folder + " is no folder";
            return -1;
        }
        if (!trustedForRoot(st, true)) {
            problem = folder + " is not root's alone";
            return -1;
        }
        if (slash == 0)
            break;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        problem = "cannot be opened";
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trustedForRoot(st, false) || !(st.st_mode & S_IXUSR)) {
        ::close(fd);
        problem = "not a program of root's alone";
        return -1;
    }
    return fd;
}
