#include "vnode_queue.h"

#include <mirn-rpt/core/exception.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace mirn {

namespace {

// No IN_MODIFY: a write into a file of the directory is not a change of the
// directory, and it would use up the one-shot registration.
constexpr uint32_t k_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                            IN_MOVE_SELF | IN_ONESHOT;

uint32_t notes_of(const inotify_event &e)
{
    uint32_t notes = 0;
    if (e.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
        notes |= vnode_queue::note_write;
    if ((e.mask & IN_ATTRIB) && e.len == 0)
        notes |= vnode_queue::note_attrib;
    if (e.mask & IN_DELETE_SELF)
        notes |= vnode_queue::note_delete;
    if (e.mask & IN_MOVE_SELF)
        notes |= vnode_queue::note_rename;
    if (e.mask & IN_UNMOUNT)
        notes |= vnode_queue::note_revoke;
    return notes;
}

} // namespace

vnode_queue::vnode_queue() : m_fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
{
    if (m_fd < 0)
        throw exception::system_error("bsd_kqueue", "inotify_init1");
}

vnode_queue::~vnode_queue() { ::close(m_fd); }

int vnode_queue::arm(const std::string &path) { return inotify_add_watch(m_fd, path.c_str(), k_mask); }

void vnode_queue::disarm(int watch) { inotify_rm_watch(m_fd, watch); }

std::vector<vnode_queue::event> vnode_queue::take()
{
    std::vector<event> events;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            if (e->mask & IN_IGNORED)
                events.push_back({e->wd, 0, true});
            else if (!(e->mask & IN_Q_OVERFLOW))
                events.push_back({e->wd, notes_of(*e), false});
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    return events;
}

} // namespace mirn
