#include "os_fs.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/crypto_random.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/process.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace daemon_impl {

bool os_fs_impl::file_exists(const std::string &path)
{
    return mirn::file_exists(path);
}

bool os_fs_impl::is_file(const std::string &path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        throw mirn::exception::function("is_file");
    return S_ISREG(st.st_mode);
}

mirn::netbuf os_fs_impl::file_get(const std::string &path, size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw mirn::exception::function("file_get");
    std::string data;
    char block[8192];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && data.size() + size_t(n) > limit)) {
            ::close(fd);
            throw mirn::exception::function("file_get");
        }
        if (n == 0)
            break;
        data.append(block, size_t(n));
    }
    ::close(fd);
    return mirn::netbuf::from_string(data);
}

void os_fs_impl::put_file(const std::string &path, const mirn::netbuf &data)
{
    std::string salt;
    xstd::crypto_random_bytes(salt, 8, true);
    const std::string temp = mirn::dirname(path) + "/." + mirn::basename(path) + "." + xstd::hexcode(salt) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw mirn::exception::system_error_context("put_file", "open", temp);
    const std::string bytes = data.to_string();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            errno = e;
            throw mirn::exception::system_error_context("put_file", "write", temp);
        }
        done += size_t(n);
    }
    if (::fchmod(fd, 0600) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        throw mirn::exception::system_error_context("put_file", "rename", path);
    }
}

void os_fs_impl::delete_file(const std::string &path)
{
    mirn::delete_file(path);
}

std::vector<std::string> os_fs_impl::find_files(const std::string &pattern)
{
    std::vector<std::string> found;
    mirn::find_files_os f(pattern);
    while (const char *p = f.fetch_path())
        found.emplace_back(p);
    return found;
}

void os_fs_impl::create_directory_tree(const std::string &path)
{
    mirn::create_directory_tree(path, 0, nullptr);
}

void os_fs_impl::create_directory(const std::string &path)
{
    mirn::create_directory(path);
}

void os_fs_impl::delete_recursive(const std::string &path)
{
    mirn::delete_recursive(path);
}

int os_fs_impl::system(const std::string &program, const std::vector<std::string> &args, long long limit_s)
{
    return mirn::process::system(program, args, limit_s);
}

bool os_fs_impl::trusted(const std::string &path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

os_fs_impl g_default;
std::atomic<os_fs *> g_fs{nullptr};

} // namespace

os_fs &fs()
{
    os_fs *f = g_fs.load();
    return f ? *f : g_default;
}

os_fs *set_fs(os_fs *replacement)
{
    return g_fs.exchange(replacement);
}

} // namespace daemon_impl
