#include "CYNX2VolumeWatcher.h"

#include "CYNX2EventLoop.h"

#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace {
constexpr uint32_t kVolumeClass = fourCharCode("vol ");
constexpr uint32_t kMounted = 1;
constexpr uint32_t kUnmounted = 2;
} // namespace

CYNX2VolumeWatcher::CYNX2VolumeWatcher(CYNX2EventLoop &loop) : mLoop(loop) {}

CYNX2VolumeWatcher::~CYNX2VolumeWatcher() { stop(); }

bool CYNX2VolumeWatcher::start()
{
    stop();
    mStop = false;
    mThread = std::thread([this] { loop(); });
    return true;
}

void CYNX2VolumeWatcher::stop()
{
    mStop = true;
    if (mThread.joinable())
        mThread.join();
}

void CYNX2VolumeWatcher::compare(const std::vector<CZQMountEntry> &table)
{
    std::set<int> ids;
    std::set<std::pair<unsigned, unsigned>> devicesBefore;
    for (const CZQMountEntry &entry : table) {
        ids.insert(entry.mountId);
        if (mKnown.count(entry.mountId) && entry.major != 0)
            devicesBefore.insert({entry.major, entry.minor});
    }
    for (auto it = mReported.begin(); it != mReported.end();) {
        if (ids.count(it->first)) {
            ++it;
            continue;
        }
        CYNX2Event event;
        event.eventClass = kVolumeClass;
        event.kind = kUnmounted;
        event.detail = std::make_shared<CZQMountEntry>(it->second);
        mLoop.post(std::move(event));
        it = mReported.erase(it);
    }
    if (!mFirst) {
        for (const CZQMountEntry &entry : table) {
            if (mKnown.count(entry.mountId))
                continue;
            const bool network = CZQMountInfoX::isNetworkFileSystem(entry.fsType);
            // A block device counts at its first mount only (bind mounts and
            // further mount points of the same device are not new volumes).
            const bool firstBlockMount =
                entry.major != 0 && entry.source.compare(0, 5, "/dev/") == 0 &&
                devicesBefore.insert({entry.major, entry.minor}).second;
            if (!network && !firstBlockMount)
                continue;
            mReported.emplace(entry.mountId, entry);
            CYNX2Event event;
            event.eventClass = kVolumeClass;
            event.kind = kMounted;
            event.detail = std::make_shared<CZQMountEntry>(entry);
            mLoop.post(std::move(event));
        }
    }
    mKnown = ids;
    mFirst = false;
}

void CYNX2VolumeWatcher::loop()
{
    const std::string path = CZQMountInfoX::path();
    const bool real = path == CZQMountInfoX::MOUNT_INFO;
    const int fd = real ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    std::vector<CZQMountEntry> table;
    if (CZQMountInfoX::read(table))
        compare(table);
    while (!mStop) {
        bool changed = !real;
        if (fd >= 0) {
            pollfd wait{fd, POLLPRI, 0};
            changed = ::poll(&wait, 1, 200) > 0 && (wait.revents & (POLLPRI | POLLERR));
        } else {
            ::usleep(200000);
        }
        if (changed && CZQMountInfoX::read(table))
            compare(table);
    }
    if (fd >= 0)
        ::close(fd);
}
