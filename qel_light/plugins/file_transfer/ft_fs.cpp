/*
 * Resolves paths by descriptor rather than by string: a walk opens the base folder, steps down one
 * part at a time and hands back the last folder together with the leaf name, on which the caller
 * then acts. Making a folder and reading its metadata are both built on that walk, while renames
 * take descriptors the caller already holds. Errors travel in errno, which callers turn into text
 * straight after the failing call, so other system calls should not be put in between.
 */
#include "ft_fs.h"

#include <mirn-rpt/data/crypto_random.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ft {

fd_t &fd_t::operator=(fd_t &&o) noexcept
{
    // Without this test a self-move would close the descriptor and then take its number back,
    // leaving an object that owns a closed descriptor.
    if (this != &o) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = o.release();
    }
    return *this;
}

fd_t::~fd_t()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

fd_t open_folder(const std::string &abs)
{
    return fd_t(::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

fd_t open_parent_below(const std::string &base, const std::string &rel, std::string &leaf)
{
    fd_t dir = open_folder(base);
    if (!dir)
        return dir;
    size_t start = 0;
    for (;;) {
        const size_t slash = rel.find('/', start);
        if (slash == std::string::npos) {
            // For "a/b/c" the loop opens a, then b below it, and returns b with the leaf "c"; for
            // plain "c" it returns the base folder itself. The leaf is not opened or checked here.
            leaf = rel.substr(start);
            return dir;
        }
        const std::string part = rel.substr(start, slash - start);
        fd_t next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return next;
        dir = std::move(next);
        start = slash + 1;
    }
}

bool make_folder_below(const std::string &base, const std::string &rel)
{
    std::string leaf;
    fd_t dir = open_parent_below(base, rel, leaf);
    if (!dir)
        return false;
    // EEXIST is let through because the entry may be a folder from an earlier file; the open that
    // follows decides whether it really is one.
    if (::mkdirat(dir.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    // An existing entry of that name must be a real folder, not a link.
    fd_t check(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return bool(check);
}

bool stat_below(const std::string &base, const std::string &rel, struct stat &st)
{
    std::string leaf;
    fd_t dir = open_parent_below(base, rel, leaf);
    return dir && ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

mode_t new_file_mode()
{
    // Computed once, on the first call, so a later change of the umask is not seen. A umask of 022
    // gives 0644 and 077 gives 0600; 022 is assumed when the line cannot be read.
    static const mode_t mode = [] {
        // /proc/self/status names the umask without changing it (umask()
        // would, for every thread at once).
        mode_t mask = 022;
        if (FILE *f = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                unsigned value = 0;
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    mask = mode_t(value);
                    break;
                }
            }
            std::fclose(f);
        }
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

bool rename_noreplace(int from_dir, const std::string &from, int to_dir, const std::string &to)
{
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, from_dir, from.c_str(), to_dir, to.c_str(), 1u /* RENAME_NOREPLACE */) == 0)
        return true;
    // These two mean that the kernel or the file system cannot do the flagged rename. Other
    // errors, EEXIST among them, go back with errno intact, since callers pick their next step
    // from it.
    if (errno != ENOSYS && errno != EINVAL)
        return false;
#endif
    // Without renameat2: a hard link never replaces, then the old name goes.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0)
        return false;
    ::unlinkat(from_dir, from.c_str(), 0);
    return true;
}

bool probe_folder(const std::string &folder, std::string &error)
{
    fd_t dir = open_folder(folder);
    if (!dir) {
        error = std::strerror(errno);
        return false;
    }
    unsigned char bytes[8];
    xstd::crypto_random_bytes(bytes, int(sizeof bytes), true);
    char name[40];
    // The name takes 10 + 16 + 4 characters and a terminating zero, 31 of the 40 bytes.
    std::snprintf(name, sizeof name, ".ft_probe_%02x%02x%02x%02x%02x%02x%02x%02x.tmp", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
    const int fd = ::openat(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlinkat(dir.get(), name, 0);
    return true;
}

bool create_fresh_folder(const std::string &folder, mode_t mode)
{
    return ::mkdir(folder.c_str(), mode) == 0;
}

} // namespace ft
