#pragma once
// daemon_impl::exit_monitor: learns when processes the helper did not
// start end, one thread over their process handles (pidfds) for the whole
// process, made on first use.
//
// watch() takes a process handle and returns a future completed (with 0)
// on the monitor's thread when the process has ended; several watches of
// one pid share one registration and all complete. A handle that does
// not refer to a live process completes at once. The monitor closes the
// handles it was given. Any thread may call.
#include <mirn-rpt/core/fut.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace daemon_impl {

class exit_monitor {
public:
    static exit_monitor &get();
    exit_monitor();
    ~exit_monitor();
    exit_monitor(const exit_monitor &) = delete;
    exit_monitor &operator=(const exit_monitor &) = delete;

    mirn::fut<int> watch(int pid, int pidfd);
    size_t watched() const;

private:
    struct entry {
        int fd = -1;
        std::vector<mirn::fut<int>> done;
    };
    void loop();
    void wake();

    mutable std::mutex m_mutex;
    std::map<int, entry> m_entries;
    int m_wake[2] = {-1, -1};
    bool m_stop = false;
    std::thread m_thread;
};

// A process handle of the requester, opened while its connection is open
// (so the pid is still the requester's), and checked to be a process of
// uid; -1 with errno set otherwise (EPERM: another user's process).
int open_requester(int pid, uint32_t uid);

} // namespace daemon_impl
