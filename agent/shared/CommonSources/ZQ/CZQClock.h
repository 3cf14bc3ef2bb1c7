#pragma once
// The wall clock the agent's timers read, behind a seam so that tests can
// move time instead of waiting for it.
#include <cstdint>

class CZQClock
{
public:
    virtual ~CZQClock();
    // Whole seconds since the epoch.
    virtual int64_t now() const = 0;

    // The real wall clock (time()); shared, never deleted.
    static const CZQClock &system();
};
