#include "power_assertions.h"

#include <platform/logind/logind.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/system_root.h>

#include <errno.h>
#include <map>
#include <mutex>

#include <unistd.h>

namespace platform::power {

namespace {

// kIOReturnError and kIOReturnNotFound.
constexpr int k_error = int(0xE00002BC);
constexpr int k_not_found = int(0xE00002F0);

std::mutex g_mutex;
uint32_t g_next_id = 1;
// id -> the inhibitor lock's descriptor, -1 for a recorded one.
std::map<uint32_t, int> g_held;
std::vector<std::string> g_calls;
std::string g_owner = program_invocation_short_name;

} // namespace

void set_assertion_owner(const std::string &who)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_owner = who;
}

int create_assertion(const std::string &type, int level, const std::string &name, uint32_t &id)
{
    const std::string call = "create " + type + " " + std::to_string(level) + " " + name + " ";
    int fd = -1;
    bool refused = false;
    if (logind::bus_in_use()) {
        std::string owner;
        {
            std::lock_guard<std::mutex> l(g_mutex);
            owner = g_owner;
        }
        std::string why_not;
        fd = logind::inhibit("sleep:idle", owner, name, "block", why_not);
        if (fd < 0) {
            mirn::fmt_dbg("power_assertion").fmt_verbose("sleep is not held off: %1%", why_not);
            refused = true;
        }
    } else {
        refused = ::access(mirn::system_path("/fake/power_assertion.refuse").c_str(), F_OK) == 0;
    }
    std::lock_guard<std::mutex> l(g_mutex);
    if (refused) {
        g_calls.push_back(call + "refused");
        return k_error;
    }
    id = g_next_id++;
    g_held[id] = fd;
    g_calls.push_back(call + std::to_string(id));
    return 0;
}

int release_assertion(uint32_t id)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_calls.push_back("release " + std::to_string(id));
    auto it = g_held.find(id);
    if (it == g_held.end())
        return k_not_found;
    if (it->second >= 0)
        ::close(it->second);
    g_held.erase(it);
    return 0;
}

int held_assertions()
{
    std::lock_guard<std::mutex> l(g_mutex);
    return int(g_held.size());
}

std::vector<std::string> recorded_assertion_calls()
{
    std::lock_guard<std::mutex> l(g_mutex);
    return g_calls;
}

} // namespace platform::power
