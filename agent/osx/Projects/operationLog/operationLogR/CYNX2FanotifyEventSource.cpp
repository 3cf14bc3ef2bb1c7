// The fanotify backend of the file-event source (root only): a filesystem
// mark on every local file system that holds the top or lies under it,
// events reported by parent directory handle and name, so that creations,
// deletions and renames are seen whole and carry the pid that caused them.
// Paths are resolved with open_by_handle_at; events outside the top are
// dropped, a rename across its edge becomes the creation or deletion that it
// is inside. A full kernel queue gives the dropped-events record.
//
// Each event also names its process, read from /proc as the event is taken
// from the kernel: the kernel hands a pidfd with it, and the name counts only
// when that process still lives after the read (so the pid cannot have been
// given to another process in between). A process already gone, or a kernel
// without pidfds in events, gives the empty name.
#include "CFSEventEncoder.h"
#include "CYNX2FSEventSource.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_ONDIR;
constexpr size_t kMaxCachedDirs = 4096;
constexpr size_t kMaxMarks = 256;

// File systems whose files live on this machine; pseudo and network file
// systems are never marked.
bool isLocalType(const std::string &type)
{
    static const char *const kLocal[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "vfat", "exfat",
                                         "tmpfs", "jfs", "reiserfs", "zfs", "hfsplus", "ntfs3"};
    for (const char *local : kLocal)
        if (type == local)
            return true;
    return false;
}

// A mount point field of mountinfo, its octal escapes (\040 ...) undone.
std::string unescape(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The name (comm) of process `pid`, which `pidfd` holds: empty unless the
// process still exists once the name has been read.
std::string processName(pid_t pid, int pidfd)
{
    if (pid <= 0 || pidfd < 0)
        return std::string();
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char name[64];
    const ssize_t n = ::read(fd, name, sizeof name);
    ::close(fd);
    if (n <= 0)
        return std::string();
    size_t length = static_cast<size_t>(n);
    if (name[length - 1] == '\n')
        --length;
    // Signal 0 checks only that the process the pidfd holds is there (a
    // zombie still holds its pid, so it counts).
    if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0)
        return std::string();
    return std::string(name, length);
}

bool isAtOrUnder(const std::string &path, const std::string &top)
{
    return top == "/" || path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                                         path[top.size()] == '/');
}

struct Fsid
{
    int32_t a, b; // trivial, so that it is filled by memcpy
    bool operator<(const Fsid &o) const { return a != o.a ? a < o.a : b < o.b; }
};

class FanotifySource : public CYNX2FSEventSource
{
public:
    FanotifySource(std::string top, bool processNames) : mTop(std::move(top)), mProcessNames(processNames) {}
    ~FanotifySource() override { close(); }

    int open() override
    {
        if (mFd >= 0)
            return 0;
        constexpr unsigned kFlags = FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK;
        mFd = mProcessNames ? fanotify_init(kFlags | FAN_REPORT_PIDFD, O_RDONLY | O_CLOEXEC | O_LARGEFILE) : -1;
        if (mFd < 0) // before Linux 5.15: no pidfds, so no names
            mFd = fanotify_init(kFlags, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
        if (mFd < 0)
            return -errno;
        for (const std::string &mountPoint : mountsToMark()) {
            if (fanotify_mark(mFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD, mountPoint.c_str()) != 0)
                continue;
            const int dirFd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct statfs info{};
            if (dirFd < 0 || fstatfs(dirFd, &info) != 0) {
                if (dirFd >= 0)
                    ::close(dirFd);
                continue;
            }
            Fsid fsid{};
            std::memcpy(&fsid, &info.f_fsid, sizeof fsid);
            if (!mMountFds.emplace(fsid, dirFd).second)
                ::close(dirFd);
        }
        if (mMountFds.empty()) {
            close();
            return -ENODEV;
        }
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
        }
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
        for (const auto &[fsid, fd] : mMountFds)
            ::close(fd);
        mMountFds.clear();
        mDirs.clear();
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
    }

private:
    // The mount points of local file systems that hold the top or lie
    // under it, from the kernel's own table.
    std::vector<std::string> mountsToMark() const
    {
        std::vector<std::string> out;
        std::string holder; // the longest mount point above the top
        std::ifstream table("/proc/self/mountinfo");
        for (std::string line; std::getline(table, line) && out.size() < kMaxMarks;) {
            std::istringstream in(line);
            std::string id, parent, device, root, mountPoint, field;
            if (!(in >> id >> parent >> device >> root >> mountPoint))
                continue;
            while (in >> field && field != "-") {
            }
            std::string type;
            if (!(in >> type) || !isLocalType(type))
                continue;
            mountPoint = unescape(mountPoint);
            if (isAtOrUnder(mountPoint, mTop) && mountPoint != mTop)
                out.push_back(mountPoint);
            else if (isAtOrUnder(mTop, mountPoint) && mountPoint.size() >= holder.size())
                holder = mountPoint;
        }
        if (!holder.empty())
            out.insert(out.begin(), holder);
        return out;
    }

    void emit(uint32_t type, uint32_t pid, const std::string &first, const std::string &second = {})
    {
        mEncoder.event(type, pid, first, second, mProcessNames ? &mProcessName : nullptr);
        mPending += mEncoder.take();
        mBoundaries.push_back(mPending.size());
    }

    void drain()
    {
        alignas(fanotify_event_metadata) char chunk[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(mFd, chunk, sizeof chunk);
            if (n <= 0)
                return;
            // Events with name records are padded to 4 bytes only, so a
            // header is copied out rather than read in place.
            const size_t total = static_cast<size_t>(n);
            for (size_t at = 0; total - at >= FAN_EVENT_METADATA_LEN;) {
                fanotify_event_metadata event;
                std::memcpy(&event, chunk + at, sizeof event);
                if (event.event_len < FAN_EVENT_METADATA_LEN || event.event_len > total - at)
                    break;
                if (event.vers != FANOTIFY_METADATA_VERSION)
                    return;
                if (event.fd >= 0)
                    ::close(event.fd);
                handle(event, chunk + at);
                at += event.event_len;
            }
        }
    }

    // The directory of a handle record and the name after it; false when
    // the record is malformed or the directory is gone.
    bool pathOf(const fanotify_event_info_fid &info, const char *end, std::string &path)
    {
        const auto *handle = reinterpret_cast<const file_handle *>(info.handle);
        const char *handleEnd = reinterpret_cast<const char *>(handle->f_handle) + handle->handle_bytes;
        if (handleEnd >= end)
            return false;
        const char *name = handleEnd;
        const size_t nameLength = strnlen(name, static_cast<size_t>(end - name));
        if (nameLength == static_cast<size_t>(end - name))
            return false;
        Fsid fsid{};
        std::memcpy(&fsid, &info.fsid, sizeof fsid);
        const std::string key(reinterpret_cast<const char *>(&fsid), sizeof fsid);
        const std::string handleKey = key + std::string(reinterpret_cast<const char *>(handle),
                                                        sizeof(file_handle) + handle->handle_bytes);
        std::string dir;
        if (auto cached = mDirs.find(handleKey); cached != mDirs.end()) {
            dir = cached->second;
        } else {
            const auto mount = mMountFds.find(fsid);
            if (mount == mMountFds.end())
                return false;
            std::vector<char> copy(sizeof(file_handle) + handle->handle_bytes);
            std::memcpy(copy.data(), handle, copy.size());
            const int fd = open_by_handle_at(mount->second, reinterpret_cast<file_handle *>(copy.data()),
                                             O_PATH | O_CLOEXEC);
            if (fd < 0)
                return false;
            char link[PATH_MAX];
            const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
            ::close(fd);
            if (length <= 0)
                return false;
            dir.assign(link, static_cast<size_t>(length));
            if (mDirs.size() >= kMaxCachedDirs)
                mDirs.clear();
            mDirs.emplace(handleKey, dir);
        }
        path = (dir == "/" ? std::string() : dir) + "/" + std::string(name, nameLength);
        return true;
    }

    // `event` is the header copied from `raw`, where its records follow.
    void handle(const fanotify_event_metadata &event, const char *raw)
    {
        if (event.mask & FAN_Q_OVERFLOW) {
            mEncoder.dropped();
            mPending += mEncoder.take();
            mBoundaries.push_back(mPending.size());
            return;
        }
        std::string path, oldPath, newPath;
        int pidfd = -1;
        const char *record = raw + event.metadata_len;
        const char *const end = raw + event.event_len;
        // The pidfd record is ours to close whatever else the event holds.
        struct PidfdCloser
        {
            int &fd;
            ~PidfdCloser()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } closer{pidfd};
        while (record + sizeof(fanotify_event_info_header) <= end) {
            fanotify_event_info_header header{};
            std::memcpy(&header, record, sizeof header);
            if (header.info_type == FAN_EVENT_INFO_TYPE_PIDFD && header.len >= sizeof(fanotify_event_info_pidfd) &&
                record + header.len <= end) {
                fanotify_event_info_pidfd info{};
                std::memcpy(&info, record, sizeof info);
                pidfd = info.pidfd; // FAN_NOPIDFD or FAN_EPIDFD (negative) when the process has gone
                record += header.len;
                continue;
            }
            if (header.len < sizeof(fanotify_event_info_fid) || record + header.len > end)
                return;
            const auto &info = *reinterpret_cast<const fanotify_event_info_fid *>(record);
            const char *recordEnd = record + header.len;
            std::string *into = header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME       ? &path
                                : header.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ? &oldPath
                                : header.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME ? &newPath
                                                                                         : nullptr;
            if (into && !pathOf(info, recordEnd, *into))
                into->clear();
            record = recordEnd;
        }
        const uint32_t pid = static_cast<uint32_t>(event.pid);
        if (mProcessNames)
            mProcessName = processName(event.pid, pidfd);
        const bool folder = event.mask & FAN_ONDIR;
        const bool inside = !path.empty() && isAtOrUnder(path, mTop);
        if ((event.mask & FAN_CREATE) && inside)
            emit(folder ? fse::CREATE_DIR : fse::CREATE_FILE, pid, path);
        if ((event.mask & FAN_ATTRIB) && inside)
            emit(fse::CHOWN, pid, path);
        if ((event.mask & FAN_CLOSE_WRITE) && inside)
            emit(fse::CONTENT_MODIFIED, pid, path);
        if (event.mask & FAN_RENAME) {
            if (folder)
                mDirs.clear(); // cached paths below it are stale
            const bool from = !oldPath.empty() && isAtOrUnder(oldPath, mTop);
            const bool to = !newPath.empty() && isAtOrUnder(newPath, mTop);
            if (from && to)
                emit(fse::RENAME, pid, oldPath, newPath);
            else if (from)
                emit(fse::DELETE, pid, oldPath);
            else if (to)
                emit(folder ? fse::CREATE_DIR : fse::CREATE_FILE, pid, newPath);
        }
        if (event.mask & FAN_DELETE) {
            if (folder)
                mDirs.clear();
            if (inside)
                emit(fse::DELETE, pid, path);
        }
    }

    std::string mTop;
    const bool mProcessNames;
    std::string mProcessName; // the current event's
    int mFd = -1;
    std::map<Fsid, int> mMountFds;
    std::map<std::string, std::string> mDirs; // handle -> directory path
    CFSEventEncoder mEncoder;
    std::string mPending;
    std::vector<size_t> mBoundaries;
};

} // namespace

std::unique_ptr<CYNX2FSEventSource> CYNX2FSEventSource::newFanotifySource(const std::string &top, bool processNames)
{
    return std::make_unique<FanotifySource>(top, processNames);
}
