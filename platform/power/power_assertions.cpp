#include "power_assertions.h"

#include <mirn-rpt/core/system_root.h>

#include <mutex>
#include <set>

#include <unistd.h>

namespace platform::power {

namespace {

// kIOReturnError and kIOReturnNotFound.
constexpr int k_error = int(0xE00002BC);
constexpr int k_not_found = int(0xE00002F0);

std::mutex g_mutex;
uint32_t g_next_id = 1;
std::set<uint32_t> g_held;
std::vector<std::string> g_calls;

} // namespace

int create_assertion(const std::string &type, int level, const std::string &name, uint32_t &id)
{
    const bool refuse = ::access(mirn::system_path("/fake/power_assertion.refuse").c_str(), F_OK) == 0;
    std::lock_guard<std::mutex> l(g_mutex);
    const std::string call = "create " + type + " " + std::to_string(level) + " " + name + " ";
    if (refuse) {
        g_calls.push_back(call + "refused");
        return k_error;
    }
    id = g_next_id++;
    g_held.insert(id);
    g_calls.push_back(call + std::to_string(id));
    return 0;
}

int release_assertion(uint32_t id)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_calls.push_back("release " + std::to_string(id));
    return g_held.erase(id) ? 0 : k_not_found;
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
