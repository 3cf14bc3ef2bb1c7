#include "fs_notifier.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/thread.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/vnode_queue.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace mirn {

namespace {

const fmt_dbg &notify_log()
{
    static const fmt_dbg logger("notify");
    return logger;
}

constexpr uint32_t k_gone = vnode_queue::note_delete | vnode_queue::note_rename | vnode_queue::note_revoke;

} // namespace

// The watcher: its thread waits on the vnode queue and the wake-up pipe.
// Entries are touched by the watcher thread only, except that add() creates
// them on the caller's thread and the destructor releases them after the
// thread has ended.
class bsd_kqueue : public thread {
public:
    class notify_struct : public refc_obj_class {
    public:
        notify_struct(bsd_kqueue *owner, const std::string &path, int depth, const std::string &key,
                      notify_struct *parent)
            : m_depth(depth), m_path(path), m_key(key), m_parent(parent), m_owner(owner)
        {
        }
        ~notify_struct() override { close_watch(); }

        // Opens (first time) and registers the watch, then the children.
        void prepare()
        {
            if (!m_open)
                notify_log().fmt_verbose("watching %1%", m_path);
            const int watch = m_owner->m_queue.arm(m_path);
            if (watch < 0) {
                exception e = exception::system_error("prepare", "open");
                close_watch();
                throw e;
            }
            m_open = true;
            if (watch != m_watch) {
                m_owner->unmap(m_watch, this);
                m_watch = watch;
                m_owner->m_watches[watch].insert(this);
            }
            child_prepare();
        }

        void child_prepare()
        {
            if (m_depth == 0)
                return;
            std::map<std::string, refc_obj<notify_struct>> collected;
            read_dir dir(m_path);
            for (std::string name = dir.next(); !name.empty(); name = dir.next()) {
                const std::string path = m_path + "/" + name;
                struct stat st;
                if (::stat(path.c_str(), &st) != 0)
                    break; // vanished while listing
                if (!S_ISDIR(st.st_mode))
                    continue;
                // Unlimited depth never follows a link: a link to an
                // ancestor would have no end.
                if (m_depth < 0 && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                    continue;
                auto found = m_children.find(path);
                if (found != m_children.end()) {
                    collected.emplace(path, found->second);
                    continue;
                }
                refc_obj<notify_struct> child(
                    new notify_struct(m_owner, path, m_depth < 0 ? m_depth : m_depth - 1, m_key, this));
                try {
                    child->prepare();
                    collected.emplace(path, child);
                } catch (const exception &) {
                    // Tried again when this directory changes.
                }
            }
            m_children.swap(collected);
        }

        // Closes the entry; a child leaves its parent (which may release it).
        void clean()
        {
            if (m_open)
                notify_log().fmt_verbose("close %1%(%2%)", m_path, m_parent != nullptr);
            close_watch();
            m_children.clear();
            if (m_parent) {
                notify_struct *parent = m_parent;
                m_parent = nullptr;
                parent->m_children.erase(m_path);
            }
        }

        // The registration fired and is gone.
        void fired() { m_watch = -1; }

        int m_depth;
        std::map<std::string, refc_obj<notify_struct>> m_children;
        std::string m_path;
        std::string m_key;
        notify_struct *m_parent;

    private:
        void close_watch()
        {
            if (m_watch >= 0) {
                m_owner->m_queue.disarm(m_watch);
                m_owner->unmap(m_watch, this);
                m_watch = -1;
            }
            m_open = false;
        }

        int m_watch = -1;
        bool m_open = false;
        bsd_kqueue *m_owner;
    };

    bsd_kqueue(fs_notifier *owner, refc_obj<fs_notifier_cb> callback)
        : thread(false, "", 0), m_owner(owner), m_callback(std::move(callback))
    {
        if (::pipe2(m_pipe, O_CLOEXEC) != 0)
            throw exception::system_error("bsd_kqueue", "pipe");
        try {
            detach();
        } catch (...) {
            ::close(m_pipe[0]);
            ::close(m_pipe[1]);
            throw;
        }
    }

    ~bsd_kqueue() override
    {
        stop();
        m_added.clear();
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }

    // Returns once the watcher has armed the path (or found it missing,
    // then it retries), so a change made after the call is reported. From
    // a callback it cannot wait for its own thread and returns at once.
    void add(const std::string &path, int depth, const std::string &key)
    {
        refc_obj<notify_struct> entry(new notify_struct(this, path, depth, key, nullptr));
        m_added.push_back(entry);
        uint64_t ticket = 0;
        bool on_watcher = false;
        {
            const std::lock_guard<std::mutex> lock(m_arm_mutex);
            ticket = ++m_adds_sent;
            on_watcher = std::this_thread::get_id() == m_thread_id;
        }
        wake(reinterpret_cast<uint64_t>(entry.raw()));
        if (on_watcher)
            return;
        std::unique_lock<std::mutex> lock(m_arm_mutex);
        m_armed.wait_for(lock, std::chrono::seconds(5), [&] { return m_adds_armed >= ticket; });
    }

    void stop()
    {
        if (m_stopped)
            return;
        m_stopped = true;
        wake(0);
        synchronize();
    }

protected:
    void run() override;

private:
    void wake(uint64_t value)
    {
        const char *p = reinterpret_cast<const char *>(&value);
        size_t done = 0;
        while (done < sizeof value) {
            const ssize_t n = ::write(m_pipe[1], p + done, sizeof value - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw exception::system_error("bsd_kqueue", "write");
            done += size_t(n);
        }
    }

    void unmap(int watch, notify_struct *entry)
    {
        auto found = m_watches.find(watch);
        if (found == m_watches.end())
            return;
        found->second.erase(entry);
        if (found->second.empty())
            m_watches.erase(found);
    }

    void notify(const std::string &key)
    {
        try {
            if (m_owner)
                m_owner->changed(key);
            else
                m_callback->changed(key);
        } catch (...) {
            // A callback's failure never reaches the watcher.
        }
    }

    // Reads what the pipe holds; false when the thread is to end.
    bool read_pipe(std::set<notify_struct *> &pending)
    {
        int available = 0;
        if (::ioctl(m_pipe[0], FIONREAD, &available) != 0)
            available = 0;
        do {
            uint64_t value = 0;
            const ssize_t n = ::read(m_pipe[0], &value, sizeof value);
            if (n != ssize_t(sizeof value)) {
                notify_log().fmt_verbose("read: error reading from pipe2");
                return false;
            }
            if (value == 0) {
                notify_log().fmt_verbose("got quit");
                return false;
            }
            pending.insert(reinterpret_cast<notify_struct *>(value));
            ++m_adds_read;
            available -= int(sizeof value);
        } while (available >= int(sizeof(uint64_t)));
        return true;
    }

    vnode_queue m_queue;
    std::map<int, std::set<notify_struct *>> m_watches;
    int m_pipe[2] = {-1, -1};
    fs_notifier *m_owner;
    refc_obj<fs_notifier_cb> m_callback;
    std::vector<refc_obj<notify_struct>> m_added;
    bool m_stopped = false;
    // add() waits until the watcher has handled its entry.
    std::mutex m_arm_mutex;
    std::condition_variable m_armed;
    uint64_t m_adds_sent = 0;
    uint64_t m_adds_armed = 0;
    uint64_t m_adds_read = 0; // watcher thread only
    std::thread::id m_thread_id;
};

void bsd_kqueue::run()
{
    {
        const std::lock_guard<std::mutex> lock(m_arm_mutex);
        m_thread_id = std::this_thread::get_id();
    }
    std::set<notify_struct *> pending;
    std::set<std::string> failed;
    for (;;) {
        int wait_ms = 300 * 1000;
        std::vector<notify_struct *> recreated;
        for (auto it = pending.begin(); it != pending.end();) {
            notify_struct *entry = *it;
            try {
                entry->prepare();
                if (failed.erase(entry->m_path))
                    recreated.push_back(entry);
                it = pending.erase(it);
            } catch (const exception &e) {
                notify_log().fmt_verbose("failed... %1%: %2%", entry->m_path, e.description());
                failed.insert(entry->m_path);
                wait_ms = 5 * 1000;
                ++it;
            }
        }
        {
            const std::lock_guard<std::mutex> lock(m_arm_mutex);
            m_adds_armed = m_adds_read;
        }
        m_armed.notify_all();
        for (notify_struct *entry : recreated) {
            notify_log().fmt_verbose("ch %1% (create)", entry->m_path);
            notify(entry->m_key);
        }

        pollfd fds[2] = {{m_queue.fd(), POLLIN, 0}, {m_pipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready <= 0)
            continue;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!read_pipe(pending))
                return;
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        for (const vnode_queue::event &event : m_queue.take()) {
            auto found = m_watches.find(event.watch);
            if (found == m_watches.end())
                continue;
            // One registration may serve several entries (the same
            // directory added twice); it fired for all of them.
            std::vector<refc_obj<notify_struct>> hit(found->second.begin(), found->second.end());
            m_watches.erase(found);
            for (auto &entry : hit)
                entry->fired();
            if (event.ended) {
                // The kernel dropped a registration these entries count as
                // armed (armed again while its one-shot change was still
                // being delivered, or removed under an entry that shares
                // it). What changed since is unknown: arm at once, before
                // later events of this batch are reported, then report.
                for (auto &entry : hit) {
                    try {
                        entry->prepare();
                    } catch (const exception &) {
                        const bool top = entry->m_parent == nullptr;
                        entry->clean();
                        if (top)
                            pending.insert(entry.raw());
                    }
                    notify_log().fmt_verbose("ch %1% (registration dropped)", entry->m_path);
                    notify(entry->m_key);
                }
                continue;
            }
            for (auto &entry : hit) {
                // Armed again before the callback runs: a change made while
                // it runs (the second half of a write-then-rename, say)
                // fires the new registration instead of being lost between
                // the callback and a later re-arm.
                const bool gone = (event.notes & k_gone) != 0;
                bool armed = false;
                if (!gone) {
                    try {
                        entry->prepare();
                        armed = true;
                    } catch (const exception &) {
                    }
                }
                // An entry's attribute change (notes 0) is no change of the
                // directory, but it used up the registration: a change made
                // before the registration was renewed above fired nothing,
                // so it is reported as well.
                notify_log().fmt_verbose("ch %1%(%2%)", entry->m_path, event.notes);
                notify(entry->m_key);
                if (armed)
                    continue;
                if (gone) {
                    // A child is dropped for good (its parent's next rescan
                    // finds it again); a caller's entry waits for its path.
                    const bool top = entry->m_parent == nullptr;
                    entry->clean();
                    if (top)
                        pending.insert(entry.raw());
                } else if (entry->m_parent) {
                    try {
                        entry->prepare();
                    } catch (const exception &) {
                        entry->clean();
                    }
                } else {
                    pending.insert(entry.raw());
                }
            }
        }
    }
}

fs_notifier_ex::fs_notifier_ex(refc_obj<fs_notifier_cb> callback)
    : m_callback(callback), m_watcher(new bsd_kqueue(nullptr, callback))
{
}

fs_notifier_ex::~fs_notifier_ex()
{
    m_watcher.reset();
    m_callback.reset();
}

void fs_notifier_ex::add_dir(const std::string &path, int depth) { m_watcher->add(path, depth, path); }

fs_notifier::fs_notifier() : m_watcher(new bsd_kqueue(this, refc_obj<fs_notifier_cb>())) {}

fs_notifier::~fs_notifier() { stop_notifier(); }

void fs_notifier::add_dir(const std::string &path, int depth)
{
    if (m_watcher)
        m_watcher->add(path, depth, path);
}

void fs_notifier::add_key(xstd::StorageLocation location, const std::string &key, int depth)
{
    const std::string path = xstd::get_config_dir_ex(location, key);
    if (m_watcher)
        m_watcher->add(path, depth, (location == xstd::system ? "//SYS/" : "//USR/") + key);
}

void fs_notifier::stop_notifier() { m_watcher.reset(); }

bool fs_notifier::is_file(const std::string &key) { return key.compare(0, 2, "//") != 0; }

xstd::StorageLocation fs_notifier::reg_type(std::string &key)
{
    if (key.compare(0, 6, "//SYS/") == 0) {
        key.erase(0, 6);
        return xstd::system;
    }
    if (key.compare(0, 6, "//USR/") == 0) {
        key.erase(0, 6);
        return xstd::user;
    }
    throw exception::function("reg_type");
}

} // namespace mirn
