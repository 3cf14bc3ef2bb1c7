#pragma once
// platform::logind::session_watch: whether a user's session is the one at
// the console (seat0's active session), and the notice that the computer
// powers off, as the login manager announces them on the system bus
// (seat0's ActiveSession changes, Manager.PrepareForShutdown(true)).
//
// A session counts as the user's when its User is that uid and its Class is
// "user": a greeter or a lock screen shown in a session of its own (as
// display managers do for a user switch) is nobody's, so switching to one
// is leaving the console.
//
// Guarantees:
// - Watching starts in the constructor: the bus matches are in place and
//   active() holds the state at that moment before it returns, so no change
//   made after construction is missed.
// - `console_changed` runs on the watch's own thread, once per change of
//   the state (a change of the active session that leaves it the same is
//   not reported); `power_off` on the same thread, once per notice. Both
//   should only post work elsewhere.
// - watching() is false when there is no bus to watch (under a system root
//   without a test bus, or none reachable); nothing is then ever called.
//   A login manager that is not there reads as "not at the console"; a bus
//   connection lost later ends the watch, logged once.
// - The destructor stops and joins the thread: no callback runs after it
//   returns (it must not be called from a callback).
#include <functional>
#include <thread>

#include <sys/types.h>

namespace platform::logind {

class session_watch {
public:
    struct callbacks {
        std::function<void(bool at_console)> console_changed;
        std::function<void()> power_off;
    };
    session_watch(uid_t uid, callbacks calls);
    ~session_watch();
    session_watch(const session_watch &) = delete;
    session_watch &operator=(const session_watch &) = delete;

    bool watching() const { return m_thread.joinable(); }
    // The state when the watch started.
    bool at_console_at_start() const { return m_at_start; }

    struct state;

private:
    void run();

    state *m = nullptr;
    bool m_at_start = false;
    int m_stop = -1; // eventfd
    std::thread m_thread;
};

} // namespace platform::logind
