#include "platform/keychain/keychain.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/crypto_random.h>
#include <mirn-rpt/data/hex.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::keychain {

namespace {

const mirn::errlog &log()
{
    static const mirn::errlog l("keychain");
    return l;
}

std::string parent_folder() { return mirn::system_path("/Library/Keychains/qel"); }

std::string item_name(const std::string &service, const std::string &account)
{
    // The length prefix keeps ("ab", "c") and ("a", "bc") apart.
    xstd::sha512 h;
    const std::string head = std::to_string(service.size()) + ":";
    h.update(head.data(), head.size());
    h.update(service.data(), service.size());
    h.update(account.data(), account.size());
    return xstd::hexcode(h.finish().substr(0, 20));
}

// An existing folder we may use: a real folder of ours that nobody else can
// enter. Anything else is logged and refused.
status check_own_folder(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? not_found : io_error;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        log().log(0, mirn::format("refusing folder %1%", path));
        return refused;
    }
    return ok;
}

// The shared parent: a real folder, and when others may write into it, one
// with the sticky bit, so nobody can swap a user's folder.
status check_parent(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? not_found : io_error;
    if (!S_ISDIR(st.st_mode) || ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) ||
        (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        log().log(0, mirn::format("refusing folder %1%", path));
        return refused;
    }
    return ok;
}

status make_folders()
{
    const std::string parent = parent_folder();
    status s = check_parent(parent);
    if (s == not_found) {
        // Only the last level is made here; the system root's own folders
        // are the installation's.
        const std::string library = mirn::system_path("/Library/Keychains");
        ::mkdir(mirn::system_path("/Library").c_str(), 0755);
        ::mkdir(library.c_str(), 0755);
        if (::mkdir(parent.c_str(), 0700) == 0)
            ::chmod(parent.c_str(), 01777);
        s = check_parent(parent);
    }
    if (s != ok)
        return s;
    const std::string mine = user_folder();
    s = check_own_folder(mine);
    if (s == not_found) {
        if (::mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST)
            return io_error;
        s = check_own_folder(mine);
    }
    return s;
}

// Opens an item for reading: a regular file of ours, never through a link.
status open_item(const std::string &path, int &fd)
{
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return not_found;
        if (errno == ELOOP) {
            log().log(0, mirn::format("refusing link %1%", path));
            return refused;
        }
        return io_error;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        log().log(0, mirn::format("refusing item %1%", path));
        ::close(fd);
        fd = -1;
        return refused;
    }
    return ok;
}

} // namespace

std::string user_folder() { return parent_folder() + "/" + std::to_string(::geteuid()); }

status find(const std::string &service, const std::string &account, std::string &value)
{
    value.clear();
    const std::string folder = user_folder();
    status s = check_parent(parent_folder());
    if (s == ok)
        s = check_own_folder(folder);
    if (s != ok)
        return s;
    int fd = -1;
    s = open_item(folder + "/" + item_name(service, account), fd);
    if (s != ok)
        return s;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            value.clear();
            return io_error;
        }
        if (n == 0)
            break;
        value.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

status store(const std::string &service, const std::string &account, const std::string &value)
{
    status s = make_folders();
    if (s != ok)
        return s;
    const std::string folder = user_folder();
    const std::string path = folder + "/" + item_name(service, account);
    // An existing item must be ours to replace.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
        log().log(0, mirn::format("refusing item %1%", path));
        return refused;
    }
    std::string random;
    xstd::crypto_random_bytes(random, 8, true);
    const std::string temp = folder + "/.tmp-" + xstd::hexcode(random);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return io_error;
    size_t done = 0;
    while (done < value.size()) {
        const ssize_t n = ::write(fd, value.data() + done, value.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == value.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return io_error;
    }
    return ok;
}

status remove(const std::string &service, const std::string &account)
{
    const std::string folder = user_folder();
    status s = check_parent(parent_folder());
    if (s == ok)
        s = check_own_folder(folder);
    if (s != ok)
        return s;
    const std::string path = folder + "/" + item_name(service, account);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? not_found : io_error;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        log().log(0, mirn::format("refusing item %1%", path));
        return refused;
    }
    return ::unlink(path.c_str()) == 0 ? ok : io_error;
}

std::string status_text(status s)
{
    switch (s) {
    case ok:
        return "";
    case not_found:
        return "The specified item could not be found in the keychain.";
    case refused:
        return "The keychain item is not accessible.";
    case io_error:
        return "The keychain could not be read or written.";
    }
    return "";
}

} // namespace platform::keychain
