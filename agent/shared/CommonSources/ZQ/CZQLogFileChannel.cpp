#include "CZQLogFileChannel.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kArchives = 10; // ".0" to ".9"; the upkeep removes ".10"

} // namespace

CZQLogFileChannel::CZQLogFileChannel(const std::string &path) : mPath(path) {}

CZQLogFileChannel::~CZQLogFileChannel()
{
    if (mFd >= 0)
        ::close(mFd);
}

bool CZQLogFileChannel::openLocked()
{
    if (mFd >= 0)
        return true;
    mFd = ::open(mPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    return mFd >= 0;
}

void CZQLogFileChannel::open()
{
    Poco::FastMutex::ScopedLock lock(mMutex);
    if (!openLocked())
        throw Poco::OpenFileException(mPath, std::strerror(errno));
}

void CZQLogFileChannel::close()
{
    Poco::FastMutex::ScopedLock lock(mMutex);
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
}

void CZQLogFileChannel::setProperty(const std::string &name, const std::string &value)
{
    if (name != "rotation") {
        Poco::Channel::setProperty(name, value);
        return;
    }
    char *end = nullptr;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    std::string unit(end ? end : "");
    unit.erase(0, unit.find_first_not_of(' '));
    uint64_t bytes = 0;
    if (unit == "K")
        bytes = n * 1024;
    else if (unit == "M")
        bytes = n * 1024 * 1024;
    else if (unit.empty())
        bytes = n;
    else if (unit != "never")
        throw Poco::InvalidArgumentException("rotation", value);
    Poco::FastMutex::ScopedLock lock(mMutex);
    mRotateAt = bytes;
    mRotation = value;
}

std::string CZQLogFileChannel::getProperty(const std::string &name) const
{
    if (name == "rotation") {
        Poco::FastMutex::ScopedLock lock(mMutex);
        return mRotation;
    }
    if (name == "path")
        return mPath;
    return Poco::Channel::getProperty(name);
}

void CZQLogFileChannel::rotateLocked()
{
    struct stat info{};
    if (mRotateAt == 0 || mFd < 0 || ::fstat(mFd, &info) != 0 || uint64_t(info.st_size) < mRotateAt)
        return;
    // Oldest first, so that each rename finds its target free; the ".9" that
    // moves to ".10" is the upkeep's to remove.
    for (int n = kArchives - 1; n >= 0; --n) {
        const std::string from = mPath + "." + std::to_string(n);
        ::rename(from.c_str(), (mPath + "." + std::to_string(n + 1)).c_str());
    }
    if (::rename(mPath.c_str(), (mPath + ".0").c_str()) != 0)
        return; // the file stays and keeps growing rather than losing lines
    ::close(mFd);
    mFd = -1;
    openLocked();
}

void CZQLogFileChannel::noteFailureLocked(int error)
{
    if (mFailing)
        return;
    mFailing = true;
    std::fprintf(stderr, "%s: the log %s cannot be written (%s); its lines are held until it can be.\n",
                 program_invocation_short_name, mPath.c_str(), std::strerror(error));
    std::fflush(stderr);
}

void CZQLogFileChannel::writeHeldLocked()
{
    if (!openLocked()) {
        noteFailureLocked(errno);
        return;
    }
    rotateLocked();
    if (mDroppedLines > 0 && mHeld.empty() == false) {
        // Said in the file itself where the gap is.
        const std::string gap = "(" + std::to_string(mDroppedLines) + " lines were lost while the log could not be written)\n";
        mHeld.insert(0, gap);
        mDroppedLines = 0;
    }
    // The daemon and its loggers append to one file: each line goes in
    // whole or not at all, under the file's lock, so that the rest of a
    // line cut by a full disk never lands after another process's lines.
    size_t done = 0;
    const bool locked = ::flock(mFd, LOCK_EX) == 0;
    while (done < mHeld.size()) {
        const size_t end = mHeld.find('\n', done);
        const size_t size = (end == std::string::npos ? mHeld.size() : end + 1) - done;
        struct stat before{};
        const bool sized = ::fstat(mFd, &before) == 0;
        ssize_t n;
        while ((n = ::write(mFd, mHeld.data() + done, size)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(size)) {
            done += size;
            continue;
        }
        const int error = n < 0 ? errno : ENOSPC;
        if (n > 0 && !(sized && locked && ::ftruncate(mFd, before.st_size) == 0))
            done += size_t(n); // a part that could not be taken back is not written twice
        noteFailureLocked(error);
        break;
    }
    if (locked)
        ::flock(mFd, LOCK_UN);
    mHeld.erase(0, done);
    if (mHeld.empty() && mFailing) {
        mFailing = false;
        std::fprintf(stderr, "%s: the log %s is written again.\n", program_invocation_short_name, mPath.c_str());
        std::fflush(stderr);
    }
}

void CZQLogFileChannel::log(const Poco::Message &message)
{
    Poco::FastMutex::ScopedLock lock(mMutex);
    mHeld += message.getText();
    mHeld += '\n';
    writeHeldLocked();
    if (mHeld.size() > kHeldBytes) {
        // Whole lines go, oldest first.
        size_t cut = mHeld.size() - kHeldBytes;
        const size_t lineEnd = mHeld.find('\n', cut);
        cut = lineEnd == std::string::npos ? mHeld.size() : lineEnd + 1;
        for (size_t i = 0; i < cut; ++i)
            mDroppedLines += mHeld[i] == '\n';
        mHeld.erase(0, cut);
    }
}

bool CZQLogFileChannel::flushHeld()
{
    Poco::FastMutex::ScopedLock lock(mMutex);
    if (!mHeld.empty())
        writeHeldLocked();
    return mHeld.empty();
}
