/*
 * Asks the login manager over short-lived system bus connections to take inhibitors, lock a user's
 * session or report a lock state. The calls that need the bus check bus_in_use() before
 * open_bus(), and those about a user choose the session through session_path_of(). No state is
 * kept between calls: connection, replies and errors are released by their owners on every return
 * path. Failures come back as values, with a reason where the caller has a place for one.
 */
#include "logind.h"
#include "bus_support.h"

#include <mirn-rpt/core/system_root.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform::logind {

namespace {

using namespace detail;

// The object path of `uid`'s session, or "" with `why_not` set.
std::string session_path_of(sd_bus *bus, uid_t uid, std::string &why_not)
{
    {
        // No answer, an empty seat or another user's session all fall through to the full list
        // below, so `why_not` is written only from the list's outcome.
        std::string path;
        uid_t owner = 0;
        if (active_session(bus, path) && !path.empty() && session_user(bus, path.c_str(), owner) && owner == uid)
            return path;
    }
    bus_error err;
    sd_bus_message *reply = nullptr;
    int r = sd_bus_call_method(bus, k_service, k_manager_path, k_manager, "ListSessions", &err.e, &reply, "");
    if (r < 0) {
        why_not = "ListSessions: " + err.text(r);
        return std::string();
    }
    message_ptr hold(reply);
    std::string on_seat, anywhere;
    if ((r = sd_bus_message_enter_container(reply, 'a', "(susso)")) < 0) {
        why_not = "ListSessions: " + err.text(r);
        return std::string();
    }
    const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
    uint32_t u = 0;
    // The strings point into `reply`, so a path worth keeping is copied. The read gives 0 at the
    // end of the array and a negative code on failure, which discards what was found so far.
    while ((r = sd_bus_message_read(reply, "(susso)", &id, &u, &user, &seat, &path)) > 0) {
        if (uid_t(u) != uid)
            continue;
        // The first match wins in both. If the list has a session without a seat and then one on
        // seat0, `anywhere` holds the former, `on_seat` the latter, and the latter is returned.
        if (on_seat.empty() && std::strcmp(seat, "seat0") == 0)
            on_seat = path;
        if (anywhere.empty())
            anywhere = path;
    }
    if (r < 0) {
        why_not = "ListSessions: " + err.text(r);
        return std::string();
    }
    if (on_seat.empty() && anywhere.empty())
        why_not = "no session of uid " + std::to_string(uid);
    return on_seat.empty() ? anywhere : on_seat;
}

} // namespace

bool bus_in_use()
{
    // Without a system root the address variable plays no part in the answer.
    if (mirn::system_root().empty())
        return true;
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address && *address;
}

int inhibit(const std::string &what, const std::string &who, const std::string &why, const std::string &mode,
            std::string &why_not)
{
    if (!bus_in_use()) {
        why_not = "no system bus under this system root";
        return -1;
    }
    bus_ptr bus = open_bus(why_not);
    if (!bus)
        return -1;
    bus_error err;
    sd_bus_message *reply = nullptr;
    const int r = sd_bus_call_method(bus.get(), k_service, k_manager_path, k_manager, "Inhibit", &err.e, &reply,
                                     "ssss", what.c_str(), who.c_str(), why.c_str(), mode.c_str());
    if (r < 0) {
        why_not = "Inhibit: " + err.text(r);
        return -1;
    }
    message_ptr hold(reply);
    int fd = -1;
    if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) {
        why_not = "Inhibit: no descriptor in the answer";
        return -1;
    }
    // The message owns its descriptor and closes it with the message.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // The copy keeps the lock alive once `hold` closes the original. Close-on-exec keeps it out of
    // programs started later, whose copies would prolong the lock, and the floor of 3 keeps it off
    // the standard streams.
    if (own < 0)
        why_not = std::string("Inhibit: ") + std::strerror(errno);
    return own;
}

result lock_session_of(uid_t uid)
{
    result out;
    if (!bus_in_use()) {
        out.error = "no system bus under this system root";
        return out;
    }
    bus_ptr bus = open_bus(out.error);
    if (!bus)
        return out;
    const std::string path = session_path_of(bus.get(), uid, out.error);
    if (path.empty())
        return out;
    bus_error err;
    char *id = nullptr;
    // LockSession takes the session's id, not its object path, so the id is read first.
    int r = sd_bus_get_property_string(bus.get(), k_service, path.c_str(), k_session, "Id", &err.e, &id);
    if (r < 0) {
        out.error = "session " + path + ": " + err.text(r);
        return out;
    }
    const std::string session_id = id;
    std::free(id);
    bus_error lock_err;
    r = sd_bus_call_method(bus.get(), k_service, k_manager_path, k_manager, "LockSession", &lock_err.e, nullptr, "s",
                           session_id.c_str());
    if (r < 0) {
        out.error = "LockSession " + session_id + ": " + lock_err.text(r);
        return out;
    }
    out.ok = true;
    return out;
}

lock_state session_lock_state(uid_t uid)
{
    if (!bus_in_use())
        return lock_state::unknown;
    std::string why_not;
    bus_ptr bus = open_bus(why_not);
    if (!bus)
        return lock_state::unknown;
    const std::string path = session_path_of(bus.get(), uid, why_not);
    if (path.empty())
        return lock_state::unknown;
    bus_error err;
    // sd-bus stores a boolean as an int; a bool here would be too small for the write.
    int locked = 0;
    if (sd_bus_get_property_trivial(bus.get(), k_service, path.c_str(), k_session, "LockedHint", &err.e, 'b',
                                    &locked) < 0)
        return lock_state::unknown;
    return locked ? lock_state::locked : lock_state::unlocked;
}

lock_state seat_lock_state()
{
    if (!bus_in_use())
        return lock_state::unknown;
    std::string why_not;
    bus_ptr bus = open_bus(why_not);
    if (!bus)
        return lock_state::unknown;
    std::string path, cls;
    if (!active_session(bus.get(), path))
        return lock_state::unknown;
    // An empty path is a real answer, nobody active on the seat, and differs from the failed read
    // above.
    if (path.empty())
        return lock_state::unlocked;
    if (!session_class(bus.get(), path.c_str(), cls))
        return lock_state::unknown;
    return cls == "greeter" || cls == "lock-screen" ? lock_state::locked : lock_state::unlocked;
}

} // namespace platform::logind
