#pragma once
// The helper service's idle count-down: while it has no session instances
// it checks the installation's idle counter, again after the delay the
// check returns, so it removes itself idle_delay_ms after it became idle;
// an instance that arrives in between starts the count afresh.
//
// Calls come from the service's one thread; the clock's timer fires on it
// too (the clock decides). Not thread-safe on its own.
#include "installation.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace daemon_service {

// When the next check runs; the service's scheduler in production, a
// manual clock in tests.
class idle_clock {
public:
    virtual ~idle_clock() = default;
    // Runs fn once after delay_ms, replacing a pending one.
    virtual void schedule(int64_t delay_ms, std::function<void()> fn) = 0;
    virtual void cancel() = 0;
};

class idle_countdown {
public:
    idle_countdown(installation &inst, idle_clock &clock) : m_inst(inst), m_clock(clock) {}

    // The service's instance list has this many entries now.
    void instances_changed(size_t count);
    bool removal_requested() const { return m_removed; }

private:
    void check();

    installation &m_inst;
    idle_clock &m_clock;
    bool m_idle = false;
    bool m_removed = false;
};

} // namespace daemon_service
