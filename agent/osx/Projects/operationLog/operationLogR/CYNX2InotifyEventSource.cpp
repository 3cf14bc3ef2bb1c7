// The inotify backend of the file-event source: a watch on every folder under
// the top, new folders added as they appear; events are encoded as the
// kernel's event device would give them.
#include "CFSEventEncoder.h"
#include "CYNX2FSEventSource.h"
#include "CZQSystemRoot.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                           IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr size_t kMaxWatches = 65536;
constexpr int kMaxDepth = 64;

class InotifySource : public CYNX2FSEventSource
{
public:
    explicit InotifySource(std::string top) : mTop(std::move(top)) {}
    ~InotifySource() override { close(); }

    int open() override
    {
        if (mFd >= 0)
            return 0;
        mFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (mFd < 0)
            return -1;
        addTree(mTop, 0);
        return 0;
    }

    ssize_t read(char *buffer, size_t size, int timeoutMs) override
    {
        if (mFd < 0)
            return -1;
        if (mPending.empty()) {
            pollfd wait{mFd, POLLIN, 0};
            if (::poll(&wait, 1, timeoutMs) > 0)
                drain();
            flushUnpairedMove();
        }
        // Whole events only: the encoder's stream is cut at event boundaries.
        size_t take = 0;
        while (take < mBoundaries.size() && mBoundaries[take] <= size)
            ++take;
        if (take == 0)
            return 0;
        const size_t bytes = mBoundaries[take - 1];
        std::memcpy(buffer, mPending.data(), bytes);
        mPending.erase(0, bytes);
        mBoundaries.erase(mBoundaries.begin(), mBoundaries.begin() + static_cast<long>(take));
        for (size_t &boundary : mBoundaries)
            boundary -= bytes;
        return static_cast<ssize_t>(bytes);
    }

    void close() override
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
        mWatches.clear();
    }

private:
    void addTree(const std::string &dir, int depth)
    {
        if (mWatches.size() >= kMaxWatches || depth > kMaxDepth)
            return;
        const int wd = inotify_add_watch(mFd, dir.c_str(), kMask);
        if (wd < 0)
            return;
        mWatches[wd] = dir;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(dir, error))
            if (entry.is_directory(error) && !entry.is_symlink(error))
                addTree(entry.path().string(), depth + 1);
    }

    void emit(uint32_t type, const std::string &first, const std::string &second = {})
    {
        mEncoder.event(type, 0, first, second);
        mPending += mEncoder.take();
        mBoundaries.push_back(mPending.size());
    }

    void flushUnpairedMove()
    {
        // A move out of the watched tree is a deletion there.
        if (mMoveCookie != 0)
            emit(fse::DELETE, mMoveFrom);
        mMoveCookie = 0;
    }

    void drain()
    {
        alignas(inotify_event) char chunk[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(mFd, chunk, sizeof chunk);
            if (n <= 0)
                return;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(chunk + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                handle(*event);
            }
        }
    }

    void handle(const inotify_event &event)
    {
        if (event.mask & IN_IGNORED) {
            mWatches.erase(event.wd);
            return;
        }
        const auto dir = mWatches.find(event.wd);
        if (dir == mWatches.end() || event.len == 0)
            return;
        const std::string path = dir->second + "/" + event.name;
        const bool folder = event.mask & IN_ISDIR;
        if (!(event.mask & IN_MOVED_TO))
            flushUnpairedMove();
        if (event.mask & IN_CREATE) {
            emit(folder ? fse::CREATE_DIR : fse::CREATE_FILE, path);
            if (folder)
                addTree(path, 1);
        } else if (event.mask & IN_DELETE) {
            emit(fse::DELETE, path);
        } else if (event.mask & IN_MOVED_FROM) {
            mMoveCookie = event.cookie;
            mMoveFrom = path;
        } else if (event.mask & IN_MOVED_TO) {
            if (mMoveCookie != 0 && mMoveCookie == event.cookie) {
                emit(fse::RENAME, mMoveFrom, path);
                mMoveCookie = 0;
                if (folder)
                    renameWatches(mMoveFrom, path);
            } else {
                flushUnpairedMove();
                emit(folder ? fse::CREATE_DIR : fse::CREATE_FILE, path);
                if (folder)
                    addTree(path, 1);
            }
        } else if (event.mask & IN_CLOSE_WRITE) {
            emit(fse::CONTENT_MODIFIED, path);
        } else if (event.mask & IN_ATTRIB) {
            emit(fse::CHOWN, path);
        }
    }

    void renameWatches(const std::string &from, const std::string &to)
    {
        for (auto &[wd, dir] : mWatches)
            if (dir == from || dir.compare(0, from.size() + 1, from + "/") == 0)
                dir = to + dir.substr(from.size());
    }

    std::string mTop;
    int mFd = -1;
    std::map<int, std::string> mWatches;
    CFSEventEncoder mEncoder;
    std::string mPending;
    std::vector<size_t> mBoundaries;
    uint32_t mMoveCookie = 0;
    std::string mMoveFrom;
};

} // namespace

std::unique_ptr<CYNX2FSEventSource> CYNX2FSEventSource::newInotifySource(const std::string &top)
{
    return std::make_unique<InotifySource>(top);
}

std::unique_ptr<CYNX2FSEventSource> CYNX2FSEventSource::newPlatformSource(const std::string &top)
{
    std::string watched = top;
    if (watched.empty())
        watched = CZQSystemRoot::path("/");
    while (watched.size() > 1 && watched.back() == '/')
        watched.pop_back();
    if (::geteuid() == 0) {
        auto fanotify = newFanotifySource(watched);
        if (fanotify->open() == 0)
            return fanotify;
    }
    return newInotifySource(watched);
}
