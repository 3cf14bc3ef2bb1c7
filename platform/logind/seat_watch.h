#pragma once
// platform::logind::seat_watch: tells when the login manager's record of
// seats or sessions changes (a user logs in at the console, seat0 switches
// to another session, a session ends), through sd_login_monitor on "seat"
// and "session", which watches the login manager's run folder.
//
// Guarantees:
// - `changed` runs on the watch's own thread, once per burst of changes
//   noticed together, never on the constructing thread; it should only
//   post work elsewhere.
// - watching() is false when the monitors could not be made (no run folder
//   of the login manager); nothing is then ever called.
// - The destructor stops and joins the thread: `changed` is not running and
//   is not called after it returns (it must not be called from `changed`).
#include <functional>
#include <thread>

namespace platform::logind {

class seat_watch {
public:
    explicit seat_watch(std::function<void()> changed);
    ~seat_watch();
    seat_watch(const seat_watch &) = delete;
    seat_watch &operator=(const seat_watch &) = delete;

    bool watching() const { return m_thread.joinable(); }

private:
    void run();

    std::function<void()> m_changed;
    struct monitors;
    monitors *m_monitors = nullptr;
    int m_stop = -1; // eventfd
    std::thread m_thread;
};

} // namespace platform::logind
