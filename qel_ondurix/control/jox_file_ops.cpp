#include "jox_file_ops.h"

#include <mirn-rpt/app/rpcfile.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace qel_jox::file_ops {

namespace {

// The parent folder of `path` (an O_PATH descriptor) and its last
// component; -1 for the base itself or a refused leaf.
int open_parent(const std::string &base, const std::string &path, std::string &leaf)
{
    const std::string p = clean(path);
    if (is_base(base, p)) {
        errno = EPERM;
        return -1;
    }
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        errno = EXDEV;
        return -1;
    }
    leaf = p.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        errno = EACCES;
        return -1;
    }
    const std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
    return mirn::open_beneath(base, parent, O_PATH | O_DIRECTORY);
}

struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool remove_contents(int dir)
{
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return false;
    DIR *d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return false;
    }
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    ::closedir(d);
    bool ok = true;
    for (const std::string &name : names) {
        struct stat info;
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                ok = false;
                continue;
            }
            fd_guard g{sub};
            ok = remove_contents(sub) && ok;
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
                ok = false;
        } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
            ok = false;
        }
    }
    return ok;
}

} // namespace

std::string clean(const std::string &path)
{
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

bool is_base(const std::string &base, const std::string &path) { return clean(base) == clean(path); }

int open_regular(const std::string &base, const std::string &path, struct stat &info)
{
    const int fd = mirn::open_beneath(base, clean(path), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool stat_entry(const std::string &base, const std::string &path, struct stat &info)
{
    const int fd = mirn::open_beneath(base, clean(path), O_PATH);
    if (fd < 0)
        return false;
    fd_guard g{fd};
    return ::fstat(fd, &info) == 0;
}

int create_exclusive(const std::string &base, const std::string &path, mode_t mode)
{
    std::string leaf;
    const int parent = open_parent(base, path, leaf);
    if (parent < 0)
        return -1;
    fd_guard g{parent};
    const int fd = ::openat(parent, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0)
        ::fchmod(fd, mode); // the umask must not widen or narrow a private file
    return fd;
}

int reopen_own(const std::string &base, const std::string &path)
{
    const int fd = mirn::open_beneath(base, clean(path), O_WRONLY | O_APPEND | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool unlink_entry(const std::string &base, const std::string &path)
{
    std::string leaf;
    const int parent = open_parent(base, path, leaf);
    if (parent < 0)
        return false;
    fd_guard g{parent};
    return ::unlinkat(parent, leaf.c_str(), 0) == 0;
}

bool rename_noreplace(const std::string &base, const std::string &from, const std::string &to)
{
    std::string from_leaf, to_leaf;
    const int a = open_parent(base, from, from_leaf);
    if (a < 0)
        return false;
    fd_guard ga{a};
    const int b = open_parent(base, to, to_leaf);
    if (b < 0)
        return false;
    fd_guard gb{b};
    return ::syscall(SYS_renameat2, a, from_leaf.c_str(), b, to_leaf.c_str(), RENAME_NOREPLACE) == 0;
}

bool make_directory(const std::string &base, const std::string &path)
{
    std::string leaf;
    const int parent = open_parent(base, path, leaf);
    if (parent < 0)
        return false;
    fd_guard g{parent};
    return ::mkdirat(parent, leaf.c_str(), 0777) == 0;
}

bool remove_directory(const std::string &base, const std::string &path)
{
    std::string leaf;
    const int parent = open_parent(base, path, leaf);
    if (parent < 0)
        return false;
    fd_guard g{parent};
    return ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0;
}

bool remove_tree(const std::string &base, const std::string &path)
{
    std::string leaf;
    const int parent = open_parent(base, path, leaf);
    if (parent < 0)
        return false;
    fd_guard g{parent};
    struct stat info;
    if (::fstatat(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(parent, leaf.c_str(), 0) == 0;
    const int dir = ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return false;
    fd_guard gd{dir};
    const bool ok = remove_contents(dir);
    return ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0 && ok;
}

mode_t new_file_mode()
{
    // Read from /proc: umask() itself would change it for every thread.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "Umask:") == 0) {
            unsigned mask = 022;
            if (std::sscanf(line.c_str() + 6, "%o", &mask) == 1)
                return mode_t(0666 & ~mask);
        }
    }
    return 0644;
}

} // namespace qel_jox::file_ops
