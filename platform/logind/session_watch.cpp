/*
 * Keeps one bus connection open for the life of the watch and turns login manager signals into two
 * callbacks. The constructor subscribes, reads the starting state and then hands the connection to
 * a thread, which dispatches signals from run() into the static handlers of `state`. The
 * connection is used by the constructor until the thread starts and by the thread until it is
 * joined, so it needs no lock. The destructor must therefore stop the thread before it releases
 * the slots and the state.
 */
#include "session_watch.h"
#include "bus_support.h"
#include "logind.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace platform::logind {

using namespace detail;

namespace {

const char *const k_seat_path = "/org/freedesktop/login1/seat/seat0";

void log_line(const std::string &text) { mirn::fmt_dbg("session_watch").fmt_verbose("%1%", text); }

// Whether seat0's active session is `uid`'s own (not a greeter's or a lock
// screen's). No answer counts as not.
bool at_console(sd_bus *bus, uid_t uid)
{
    std::string path, cls;
    uid_t owner = 0;
    if (!active_session(bus, path) || path.empty() || !session_user(bus, path.c_str(), owner) || owner != uid)
        return false;
    if (!session_class(bus, path.c_str(), cls))
        return true; // a login manager that keeps no class: a user's session
    // Exact match: a greeter running under the same uid still does not count.
    return cls == "user";
}

} // namespace

// Passed to sd-bus as a raw pointer with both matches, so it must stay at one address and outlive
// the slots.
struct session_watch::state {
    bus_ptr bus;
    uid_t uid = 0;
    callbacks calls;
    bool at_console = false;
    sd_bus_slot *seat_slot = nullptr;
    sd_bus_slot *shutdown_slot = nullptr;

    static int seat_changed(sd_bus_message *, void *userdata, sd_bus_error *)
    {
        auto *s = static_cast<state *>(userdata);
        // The signal only prompts a fresh read; its contents are ignored. It also comes for other
        // seat properties, and the comparison filters those out: a switch between two other users'
        // sessions goes from false to false and calls nothing.
        const bool now = logind::at_console(s->bus.get(), s->uid);
        if (now != s->at_console) {
            s->at_console = now;
            if (s->calls.console_changed)
                s->calls.console_changed(now);
        }
        return 0;
    }
    static int shutdown(sd_bus_message *m, void *userdata, sd_bus_error *)
    {
        auto *s = static_cast<state *>(userdata);
        int starting = 0;
        // PrepareForShutdown(false) is a shutdown called off again.
        if (sd_bus_message_read(m, "b", &starting) >= 0 && starting && s->calls.power_off)
            s->calls.power_off();
        return 0;
    }
};

session_watch::session_watch(uid_t uid, callbacks calls)
{
    if (!bus_in_use())
        return;
    std::string why_not;
    bus_ptr bus = open_bus(why_not);
    if (!bus) {
        log_line("no session watch: " + why_not);
        return;
    }
    auto *s = new state;
    s->bus = std::move(bus);
    s->uid = uid;
    s->calls = std::move(calls);
    // The matches first: a change between them and the first read is then
    // seen as a signal, never lost.
    int r = sd_bus_match_signal(s->bus.get(), &s->seat_slot, k_service, k_seat_path,
                                "org.freedesktop.DBus.Properties", "PropertiesChanged", &state::seat_changed, s);
    if (r >= 0)
        r = sd_bus_match_signal(s->bus.get(), &s->shutdown_slot, k_service, k_manager_path, k_manager,
                                "PrepareForShutdown", &state::shutdown, s);
    // The eventfd is made only if both matches succeeded, so `errno` is the right source for the
    // message below exactly when `r` is not negative.
    m_stop = r >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (m_stop < 0) {
        log_line(std::string("no session watch: ") + std::strerror(r < 0 ? -r : errno));
        sd_bus_slot_unref(s->seat_slot);
        sd_bus_slot_unref(s->shutdown_slot);
        delete s;
        return;
    }
    // The baseline seat_changed() compares with. It must be set before the thread starts, since
    // from then on the handler writes it there.
    s->at_console = logind::at_console(s->bus.get(), uid);
    m_at_start = s->at_console;
    // Set only on success; after an early return the destructor finds null, no thread and no
    // descriptor.
    m = s;
    m_thread = std::thread([this] { run(); });
}

session_watch::~session_watch()
{
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        (void)!::write(m_stop, &one, sizeof one);
        m_thread.join();
    }
    if (m_stop >= 0)
        ::close(m_stop);
    if (m) {
        sd_bus_slot_unref(m->seat_slot);
        sd_bus_slot_unref(m->shutdown_slot);
        delete m;
    }
}

void session_watch::run()
{
    sd_bus *bus = m->bus.get();
    for (;;) {
        int r;
        // Drains before polling: the constructor's calls may have already read signals into the
        // bus's own queue, and the socket would not show those as readable.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
            log_line(std::string("session watch ended: ") + std::strerror(-r));
            return;
        }
        uint64_t usec = UINT64_MAX;
        sd_bus_get_timeout(bus, &usec);
        int timeout_ms = -1;
        if (usec != UINT64_MAX) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t now_us = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
            // The bus gives an absolute monotonic time in microseconds, poll() wants a relative
            // one in milliseconds. Rounding up avoids a busy loop just before the deadline: 1500
            // left gives 2 ms, and 1 left gives 1 ms, not 0. The cap of 60000 keeps the value
            // within int; waking early only costs another round.
            timeout_ms = usec > now_us ? int(std::min<uint64_t>((usec - now_us + 999) / 1000, 60000)) : 0;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}, {m_stop, POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
    }
}

} // namespace platform::logind
