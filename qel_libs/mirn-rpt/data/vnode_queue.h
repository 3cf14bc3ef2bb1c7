#pragma once
// A kernel event queue for vnode changes of watched paths, with the
// one-shot registrations of a BSD vnode filter, over Linux inotify.
//
// Contract:
// - arm() registers a path once: the first change delivers one event and
//   drops the registration; nothing more is reported until the path is armed
//   again, so a burst of changes costs one event.
// - Notes are those of the vnode filter: a directory reports `write` when an
//   entry is created, deleted or moved in or out, `attrib` when its own
//   attributes change, `remove` when it is deleted, `rename` when it moves
//   and `revoke` when its file system goes away. Writing into a file inside
//   a watched directory changes nothing of the directory and reports
//   nothing. A change of a directory's entry alone (a child's attributes)
//   consumes the registration with empty notes; the caller arms again.
// - The end of a registration is an event of its own (`ended`, no notes),
//   after the change that used it up. Arming again while the kernel is
//   still between queueing a one-shot change and dropping its registration
//   returns that dying registration's number, which then ends without a
//   further change: a caller that armed a number must treat its `ended` as
//   "not armed any more".
// - One thread uses a queue; fd() is for poll.
#include <cstdint>
#include <string>
#include <vector>

namespace mirn {

class vnode_queue {
public:
    enum note : uint32_t {
        note_delete = 0x01,
        note_write = 0x02,
        note_extend = 0x04,
        note_attrib = 0x08,
        note_link = 0x10,
        note_rename = 0x20,
        note_revoke = 0x40,
    };

    struct event {
        int watch;
        uint32_t notes; // may be 0, see above
        bool ended = false;
    };

    // Throws mirn::exception::system_error("bsd_kqueue", "inotify_init1").
    vnode_queue();
    ~vnode_queue();
    vnode_queue(const vnode_queue &) = delete;
    vnode_queue &operator=(const vnode_queue &) = delete;

    int fd() const { return m_fd; }
    // The registration's number, or -1 with errno set. Arming a path whose
    // file is already armed returns the same number.
    int arm(const std::string &path);
    void disarm(int watch);
    // Events that are ready now (never blocks); empty when none.
    std::vector<event> take();

private:
    int m_fd;
};

} // namespace mirn
