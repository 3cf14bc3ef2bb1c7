#include "jox_power.h"

#include "jox_utils.h"

#include <platform/power/power_assertions.h>

#include <mirn-rpt/core/fmt_dbg.h>

#include <memory>
#include <mutex>

namespace jox_utils {

namespace {

// A lock of its own, not the library's global one: creating the assertion
// asks the login manager over the bus, which may take as long as the bus's
// time-out, and nothing else may wait for that.
std::mutex g_sleep_mutex;
bool g_allow_sleep = true;
std::unique_ptr<mac_pwr_mgmt> g_held;

} // namespace

mac_pwr_mgmt::mac_pwr_mgmt()
{
    // The login manager lists the holder of the inhibitor by this name.
    try {
        platform::power::set_assertion_owner(jox_utils::get_product_name());
    } catch (...) {
    }
    m_created = platform::power::create_assertion("NoIdleSleepAssertion", platform::power::assertion_level_on,
                                                  "prevent sleep", m_id) == 0;
    mirn::fmt_dbg("mac_pwr_mgmt").fmt_verbose("setting %1%", m_created ? "true" : "false");
}

mac_pwr_mgmt::~mac_pwr_mgmt()
{
    if (m_created)
        platform::power::release_assertion(m_id);
}

void sleep_setmode(bool allow_sleep)
{
    std::lock_guard lock(g_sleep_mutex);
    if (allow_sleep == g_allow_sleep)
        return;
    const mirn::fmt_dbg log("sleep_setmode");
    log.fmt_verbose("setting allow_sleep=%1%", allow_sleep ? "true" : "false");
    g_allow_sleep = allow_sleep;
    try {
        if (allow_sleep) {
            g_held.reset();
        } else {
            auto fresh = std::make_unique<mac_pwr_mgmt>();
            g_held = std::move(fresh);
        }
    } catch (...) {
        log.fmt_verbose("could not set sleep mode");
    }
}

void sleep_reset()
{
    std::lock_guard lock(g_sleep_mutex);
    g_held.reset();
    g_allow_sleep = true;
}

} // namespace jox_utils
