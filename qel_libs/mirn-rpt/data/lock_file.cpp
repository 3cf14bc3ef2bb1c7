#include "lock_file.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/file_access.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/data/files.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

namespace mirn {

namespace {

// Paths this process holds; record locks cannot tell two holders of one
// process apart.
std::set<std::string> &registry()
{
    static auto *paths = new std::set<std::string>;
    return *paths;
}

class global_lock {
public:
    global_lock()
    {
        if (!mirn_lock)
            init_mirnlock();
        mirn_lock();
    }
    ~global_lock() { mirn_unlock(); }
    global_lock(const global_lock &) = delete;
    global_lock &operator=(const global_lock &) = delete;
};

struct flock whole_file_write_lock()
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

void close_fd(int fd)
{
    // close is not retried on EINTR: the descriptor is gone either way.
    ::close(fd);
}

// Bounds the unbounded search, which has no end when no candidate can ever
// be locked (directories that cannot be made, a file system gone read-only).
constexpr int k_max_directory_candidates = 1000;

} // namespace

lock_file::lock_file(const std::string &path) : m_path(path)
{
    record_file_access(m_path, access_write);
    global_lock guard;
    if (registry().count(m_path))
        return;
    // No truncation and no link: a lock file planted as a link to another
    // file must not let us clobber or lock that file.
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0)
        return;
    struct flock probe = whole_file_write_lock();
    if (::fcntl(fd, F_GETLK, &probe) != 0) {
        close_fd(fd);
        return;
    }
    struct flock fl = whole_file_write_lock();
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
        close_fd(fd);
        return;
    }
    registry().insert(m_path);
    m_fd = fd;
}

lock_file::~lock_file()
{
    if (m_fd < 0)
        return;
    record_file_access(m_path, access_write);
    global_lock guard;
    // Deleted while still locked, so nobody can lock the old file after its
    // name has gone while a third process locks a new one under the name.
    ::unlink(m_path.c_str());
    close_fd(m_fd);
    m_fd = -1;
    registry().erase(m_path);
}

std::string lock_file::locked_by() const
{
    if (locked())
        return std::to_string(::getpid());
    record_file_access(m_path, access_read);
    {
        global_lock guard;
        if (registry().count(m_path))
            return std::to_string(::getpid());
    }
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    struct flock probe = whole_file_write_lock();
    std::string holder;
    if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
        holder = std::to_string(probe.l_pid);
    close_fd(fd);
    return holder;
}

void lock_file::empty_directory_and_release()
{
    const std::string dir = dirname(m_path);
    const std::string own = basename(m_path);
    bool failed = false;
    {
        read_dir entries(dir);
        for (std::string name = entries.next(); !name.empty(); name = entries.next()) {
            if (name == own)
                continue;
            try {
                delete_recursive(dir + "/" + name);
            } catch (const exception &) {
                failed = true;
            }
        }
    }
    // Releasing (and deleting the lock file) last: until here no other
    // process could take this directory and lose its files to us.
    record_file_access(m_path, access_write);
    global_lock guard;
    ::unlink(m_path.c_str());
    close_fd(m_fd);
    m_fd = -1;
    registry().erase(m_path);
    if (failed)
        throw exception::function("delete_recursive");
}

lock_directory::lock_directory(const std::string &directory)
{
    const std::string base = directory.empty() ? get_current_dir() : directory;
    m_remove_on_release = true;
    if (mirn_rpt_flag_2018_03_26_limit_lock_directory_retries()) {
        std::string candidate = base;
        for (int i = 0; i < 5; ++i) {
            try {
                create_directory(candidate);
            } catch (const exception &) {
            }
            lock = std::make_unique<lock_file>(candidate + "/writeacc.dat");
            if (lock->locked())
                break;
            try {
                remove_directory(candidate);
            } catch (const exception &) {
            }
            candidate = directory + "_" + std::to_string(i + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        path = candidate;
        return;
    }
    try {
        create_directory(base);
    } catch (const exception &) {
    }
    for (int i = 0; i < k_max_directory_candidates; ++i) {
        const std::string candidate = i == 0 ? base : base + "_" + std::to_string(i);
        lock = std::make_unique<lock_file>(candidate + "/writeacc.dat");
        path = candidate;
        if (lock->locked())
            return;
        try {
            remove_directory(candidate);
        } catch (const exception &) {
        }
        try {
            create_directory(base + "_" + std::to_string(i + 1));
        } catch (const exception &) {
        }
    }
}

lock_directory::~lock_directory()
{
    lock.reset();
    if (m_remove_on_release) {
        try {
            remove_directory(path);
        } catch (const exception &) {
        }
    }
}

lock_instance::lock_instance(const std::string &root)
{
    try {
        create_directory(root);
    } catch (const exception &) {
    }
    for (int n = 1; n <= 1000;) {
        m_instance = n;
        path = root + "/" + std::to_string(n);
        try {
            create_directory(path);
        } catch (const exception &) {
        }
        // Another user's slot is theirs: neither claimed nor emptied.
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
            ++n;
            continue;
        }
        lock = std::make_unique<lock_file>(path + "/writeacc.dat");
        if (!lock->locked()) {
            ++n;
            continue;
        }
        const std::string marker = path + "/remove.dir";
        if (!file_exists(marker)) {
            put_file(marker, std::string());
            return;
        }
        // Left by an instance that has ended: start the number afresh.
        try {
            lock->empty_directory_and_release();
        } catch (const exception &) {
            ++n;
        }
    }
}

} // namespace mirn
