#include "CTempFile.h"

#include "CZQCheckedFile.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int createExclusive(const std::string &path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

} // namespace

CTempDir::CTempDir(const std::string &parent)
{
    if (parent.empty())
        return;
    std::string pattern = parent;
    if (pattern.back() != '/')
        pattern += '/';
    pattern += ".webcopy-XXXXXX";
    if (::mkdtemp(pattern.data()))
        mPath = pattern + "/";
}

CTempDir::~CTempDir()
{
    if (mPath.empty())
        return;
    // Only plain files are ever made inside; anything else is left to fail
    // the rmdir rather than followed.
    const int fd = ::open(mPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR *dir = ::fdopendir(fd)) {
            while (dirent *entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    ::unlinkat(fd, name.c_str(), 0);
            }
            ::closedir(dir);
        } else {
            ::close(fd);
        }
    }
    ::rmdir(mPath.c_str());
}

bool readBrowserData(const std::string &path, uid_t owner, std::string &buffer)
{
    std::string refusal;
    CZQCheckedFile file(CZQCheckedFile::open(AT_FDCWD, path, owner, CTempFile::MAX_BYTES, refusal));
    if (!file.isOpen())
        return false;
    struct stat st;
    if (::fstat(file.fd(), &st) != 0)
        return false;
    std::string bytes;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    buffer.swap(bytes);
    return true;
}

CTempFile::CTempFile(const CTempDir &dir, const std::string &name, const std::string &bytes)
{
    if (!dir.isOpen() || name.empty() || name.find('/') != std::string::npos)
        return;
    mPath = dir.path() + name;
    const int fd = createExclusive(mPath);
    if (fd < 0)
        return;
    mOk = writeAll(fd, bytes.data(), bytes.size());
    mOk = (::close(fd) == 0) && mOk;
}

int64_t CTempFileS::copyFile(const std::string &source, const std::string &destination, uid_t owner)
{
    std::string refusal;
    CZQCheckedFile in(CZQCheckedFile::open(AT_FDCWD, source, owner, CTempFile::MAX_BYTES, refusal));
    if (!in.isOpen())
        return -1;
    const int out = createExclusive(destination);
    if (out < 0)
        return -1;
    int64_t total = 0;
    bool good = true;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.fd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            good = false;
            break;
        }
        if (n == 0)
            break;
        // A file growing past the cap while it is copied is cut off there.
        if (total + n > CTempFile::MAX_BYTES) {
            good = false;
            break;
        }
        if (!writeAll(out, chunk, static_cast<size_t>(n))) {
            good = false;
            break;
        }
        total += n;
    }
    good = (::close(out) == 0) && good;
    if (!good) {
        ::unlink(destination.c_str());
        return -1;
    }
    return total;
}

CTempFileS::CTempFileS(const std::string &sourceDir, const CTempDir &dir, const std::vector<std::string> &required,
                       const std::vector<std::string> &optional, uid_t owner)
{
    if (!dir.isOpen())
        mOk = false;
    auto copy = [&](const std::string &name, bool isRequired) {
        const std::string destination = dir.path() + name;
        if (isRequired)
            mPaths.push_back(destination);
        if (!dir.isOpen() || name.empty() || name.find('/') != std::string::npos) {
            mOk = mOk && !isRequired;
            return;
        }
        const int64_t n = copyFile(sourceDir + name, destination, owner);
        if (n < 0) {
            if (isRequired)
                mOk = false;
            return;
        }
        mMade.push_back(destination);
        mBytes += static_cast<uint64_t>(n);
    };
    for (const std::string &name : required)
        copy(name, true);
    for (const std::string &name : optional)
        copy(name, false);
}

CTempFileS::~CTempFileS()
{
    for (const std::string &path : mMade)
        ::unlink(path.c_str());
}
