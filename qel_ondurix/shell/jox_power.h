#pragma once
// Idle sleep while remote access needs the computer awake.
//
// mac_pwr_mgmt holds one "NoIdleSleepAssertion" for its lifetime (a failed
// creation is only logged; the destructor then releases nothing).
// sleep_setmode(false) holds one, sleep_setmode(true) lets it go; a call
// repeating the last requested value changes nothing. Sleep is allowed at
// start. Calls are serialised by a lock of their own, never the library's
// global lock, as the login manager's answer may be slow; never throws.
#include <cstdint>

namespace jox_utils {

class mac_pwr_mgmt {
public:
    mac_pwr_mgmt();
    ~mac_pwr_mgmt();
    mac_pwr_mgmt(const mac_pwr_mgmt &) = delete;
    mac_pwr_mgmt &operator=(const mac_pwr_mgmt &) = delete;

    bool created() const { return m_created; }

private:
    uint32_t m_id = 0;
    bool m_created = false;
};

void sleep_setmode(bool allow_sleep);

// Back to the start state, releasing a held assertion (tests).
void sleep_reset();

} // namespace jox_utils
