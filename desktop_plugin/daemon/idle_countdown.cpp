/*
 * Turns instance counts into timed idle checks; m_idle keeps a repeated zero from starting a
 * second count-down, and m_removed bars any new one after removal.
 */
#include "idle_countdown.h"

namespace daemon_service {

void idle_countdown::instances_changed(size_t count)
{
    if (count > 0) {
        if (m_idle) {
            m_idle = false;
            m_clock.cancel();
        }
        m_inst.reset_idle();
        return;
    }
    if (m_idle || m_removed)
        return;
    m_idle = true;
    check();
}

void idle_countdown::check()
{
    const int64_t delay = m_inst.idle_check();
    if (delay > 0)
        m_clock.schedule(delay, [this] { check(); });
    else
        m_removed = true;
}

} // namespace daemon_service
