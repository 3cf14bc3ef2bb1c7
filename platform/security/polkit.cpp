#include "polkit.h"

#include <mirn-rpt/core/system_root.h>

#include <systemd/sd-bus.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace platform::security {

namespace {

const char *const k_service = "org.freedesktop.PolicyKit1";
const char *const k_path = "/org/freedesktop/PolicyKit1/Authority";
const char *const k_interface = "org.freedesktop.PolicyKit1.Authority";
constexpr uint32_t k_allow_user_interaction = 1;
constexpr uint64_t k_quick_timeout_us = 3ull * 1000 * 1000;

struct bus_unref {
    void operator()(sd_bus *b) const { sd_bus_flush_close_unref(b); }
};
using bus_ptr = std::unique_ptr<sd_bus, bus_unref>;

bool bus_allowed()
{
    if (mirn::system_root().empty())
        return true;
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address && *address;
}

bus_ptr open_bus()
{
    if (!bus_allowed())
        return nullptr;
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return nullptr;
    return bus_ptr(bus);
}

// The process's start time in clock ticks since boot (field 22 of
// /proc/self/stat), which polkit pairs with the pid against pid reuse.
uint64_t start_time()
{
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(end + 2));
    std::string field;
    // After the name: state is field 3, start time field 22.
    for (int i = 3; i < 22 && rest >> field; ++i) {
    }
    uint64_t ticks = 0;
    rest >> ticks;
    return ticks;
}

} // namespace

bool polkit_available()
{
    bus_ptr bus = open_bus();
    if (!bus)
        return false;
    sd_bus_message *call = nullptr;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    bool answered = false;
    if (sd_bus_message_new_method_call(bus.get(), &call, k_service, k_path, "org.freedesktop.DBus.Properties",
                                       "Get") >= 0 &&
        sd_bus_message_append(call, "ss", k_interface, "BackendName") >= 0)
        answered = sd_bus_call(bus.get(), call, k_quick_timeout_us, &error, &reply) >= 0;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return answered;
}

polkit_answer polkit_check(const std::string &action, bool interactive)
{
    bus_ptr bus = open_bus();
    if (!bus)
        return polkit_answer::absent;
    sd_bus_message *call = nullptr;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus.get(), &call, k_service, k_path, k_interface, "CheckAuthorization");
    if (r >= 0)
        r = sd_bus_message_append(call, "(sa{sv})", "unix-process", 3, "pid", "u", uint32_t(::getpid()), "start-time",
                                  "t", start_time(), "uid", "i", int32_t(::getuid()));
    if (r >= 0)
        r = sd_bus_message_append(call, "sa{ss}us", action.c_str(), 0,
                                  interactive ? k_allow_user_interaction : uint32_t(0), "");
    polkit_answer answer = polkit_answer::absent;
    if (r >= 0 &&
        sd_bus_call(bus.get(), call, interactive ? uint64_t(interactive_timeout_ms) * 1000 : k_quick_timeout_us,
                    &error, &reply) >= 0) {
        int authorized = 0, challenge = 0;
        if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") >= 0 &&
            sd_bus_message_read(reply, "bb", &authorized, &challenge) >= 0)
            answer = authorized ? polkit_answer::authorized : polkit_answer::refused;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return answer;
}

} // namespace platform::security
