#pragma once
// What the login manager's callers share inside platform/logind: its bus
// names, owners of sd-bus objects, and the reads every caller makes.
#include "logind.h"

#include <systemd/sd-bus.h>

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace platform::logind::detail {

inline const char *const k_service = "org.freedesktop.login1";
inline const char *const k_manager_path = "/org/freedesktop/login1";
inline const char *const k_manager = "org.freedesktop.login1.Manager";
inline const char *const k_session = "org.freedesktop.login1.Session";

struct bus_closer {
    void operator()(sd_bus *b) const { sd_bus_flush_close_unref(b); }
};
using bus_ptr = std::unique_ptr<sd_bus, bus_closer>;

struct message_unref {
    void operator()(sd_bus_message *m) const { sd_bus_message_unref(m); }
};
using message_ptr = std::unique_ptr<sd_bus_message, message_unref>;

// Frees an sd_bus_error when it leaves scope.
struct bus_error {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~bus_error() { sd_bus_error_free(&e); }
    std::string text(int r) const
    {
        if (e.name && e.message)
            return std::string(e.name) + ": " + e.message;
        return std::strerror(r < 0 ? -r : r);
    }
};

// The system bus with the call time-out set, or null with `why_not`.
inline bus_ptr open_bus(std::string &why_not)
{
    sd_bus *bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) {
        why_not = std::string("no system bus: ") + std::strerror(-r);
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus, uint64_t(call_timeout_ms) * 1000);
    return bus_ptr(bus);
}

// The uid of the session at `path`; false when it cannot be read.
inline bool session_user(sd_bus *bus, const char *path, uid_t &uid)
{
    bus_error err;
    sd_bus_message *reply = nullptr;
    if (sd_bus_get_property(bus, k_service, path, k_session, "User", &err.e, &reply, "(uo)") < 0)
        return false;
    message_ptr hold(reply);
    uint32_t u = 0;
    const char *user_path = nullptr;
    if (sd_bus_message_read(reply, "(uo)", &u, &user_path) < 0)
        return false;
    uid = uid_t(u);
    return true;
}

// seat0's active session: false when it cannot be read; `path` is empty
// when no session is active there.
inline bool active_session(sd_bus *bus, std::string &path)
{
    bus_error err;
    sd_bus_message *reply = nullptr;
    if (sd_bus_get_property(bus, k_service, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
                            "ActiveSession", &err.e, &reply, "(so)") < 0)
        return false;
    message_ptr hold(reply);
    const char *id = nullptr, *object = nullptr;
    if (sd_bus_message_read(reply, "(so)", &id, &object) < 0)
        return false;
    path = id && *id && object ? object : "";
    return true;
}

// The class of the session at `path` ("user", "greeter", ...); false when
// it cannot be read.
inline bool session_class(sd_bus *bus, const char *path, std::string &cls)
{
    bus_error err;
    char *text = nullptr;
    if (sd_bus_get_property_string(bus, k_service, path, k_session, "Class", &err.e, &text) < 0)
        return false;
    cls = text;
    std::free(text);
    return true;
}

} // namespace platform::logind::detail
