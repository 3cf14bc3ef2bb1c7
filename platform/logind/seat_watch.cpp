/*
 * Runs a thread that sleeps in poll() on two login monitors and an eventfd, and calls the given
 * function when a monitor wakes it. The constructor starts the thread only when all three
 * descriptors exist; the destructor wakes it through the eventfd, joins it and only then frees
 * what it used.
 */
#include "seat_watch.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <systemd/sd-login.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::logind {

struct seat_watch::monitors {
    sd_login_monitor *seat = nullptr;
    sd_login_monitor *session = nullptr;
    ~monitors()
    {
        sd_login_monitor_unref(seat);
        sd_login_monitor_unref(session);
    }
};

seat_watch::seat_watch(std::function<void()> changed) : m_changed(std::move(changed)), m_monitors(new monitors)
{
    const int a = sd_login_monitor_new("seat", &m_monitors->seat);
    const int b = a < 0 ? a : sd_login_monitor_new("session", &m_monitors->session);
    m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (a < 0 || b < 0 || m_stop < 0) {
        mirn::fmt_dbg("seat_watch").fmt_verbose("no login watch: %1%", std::strerror(a < 0 ? -a : b < 0 ? -b : errno));
        return;
    }
    m_thread = std::thread([this] { run(); });
}

seat_watch::~seat_watch()
{
    if (m_thread.joinable()) {
        // The eventfd stays readable until read, so a stop written before the thread reaches
        // poll() still ends it.
        const uint64_t one = 1;
        (void)!::write(m_stop, &one, sizeof one);
        m_thread.join();
    }
    if (m_stop >= 0)
        ::close(m_stop);
    delete m_monitors;
}

void seat_watch::run()
{
    for (;;) {
        pollfd fds[3] = {{m_stop, POLLIN, 0},
                         {sd_login_monitor_get_fd(m_monitors->seat), short(sd_login_monitor_get_events(m_monitors->seat)), 0},
                         {sd_login_monitor_get_fd(m_monitors->session),
                          short(sd_login_monitor_get_events(m_monitors->session)), 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stop is checked first, so it wins over changes that arrive with it.
        if (fds[0].revents)
            return;
        if (!fds[1].revents && !fds[2].revents)
            continue;
        // Flushing clears the pending events, without which poll() would return at once again.
        // Doing it before the callback lets a change during the callback wake the next round.
        sd_login_monitor_flush(m_monitors->seat);
        sd_login_monitor_flush(m_monitors->session);
        m_changed();
    }
}

} // namespace platform::logind
