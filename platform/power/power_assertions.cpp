#include "power_assertions.h"

#include <platform/logind/logind.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/system_root.h>

#include <errno.h>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace platform::power {

namespace {

// kIOReturnError and kIOReturnNotFound.
constexpr int k_error = int(0xE00002BC);
constexpr int k_not_found = int(0xE00002F0);

struct state {
    std::mutex mutex;
    uint32_t next_id = 1;
    // id -> the inhibitor lock's descriptor, -1 for a recorded one.
    std::map<uint32_t, int> held;
    std::vector<std::string> calls;
    std::string owner = program_invocation_short_name;
};

// Never destroyed: an owner that is itself a static object releases its
// assertion from its destructor at exit, after this file's statics are gone.
state &the()
{
    static state *s = new state;
    return *s;
}

// The calls are kept for tests, which run under a system root; a service
// on a real machine would only grow the list for ever.
void record(state &s, std::string call)
{
    if (!mirn::system_root().empty())
        s.calls.push_back(std::move(call));
}

} // namespace

void set_assertion_owner(const std::string &who)
{
    state &s = the();
    std::lock_guard<std::mutex> l(s.mutex);
    s.owner = who;
}

int create_assertion(const std::string &type, int level, const std::string &name, uint32_t &id)
{
    const std::string call = "create " + type + " " + std::to_string(level) + " " + name + " ";
    int fd = -1;
    bool refused = false;
    state &s = the();
    if (logind::bus_in_use()) {
        std::string owner;
        {
            std::lock_guard<std::mutex> l(s.mutex);
            owner = s.owner;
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
    std::lock_guard<std::mutex> l(s.mutex);
    if (refused) {
        record(s, call + "refused");
        return k_error;
    }
    id = s.next_id++;
    s.held[id] = fd;
    record(s, call + std::to_string(id));
    return 0;
}

int release_assertion(uint32_t id)
{
    state &s = the();
    std::lock_guard<std::mutex> l(s.mutex);
    record(s, "release " + std::to_string(id));
    auto it = s.held.find(id);
    if (it == s.held.end())
        return k_not_found;
    if (it->second >= 0)
        ::close(it->second);
    s.held.erase(it);
    return 0;
}

int held_assertions()
{
    state &s = the();
    std::lock_guard<std::mutex> l(s.mutex);
    return int(s.held.size());
}

std::vector<std::string> recorded_assertion_calls()
{
    state &s = the();
    std::lock_guard<std::mutex> l(s.mutex);
    return s.calls;
}

} // namespace platform::power
