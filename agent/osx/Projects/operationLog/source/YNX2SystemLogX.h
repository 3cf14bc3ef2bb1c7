#pragma once
// The bridge between the session's power notifications and the one logger of
// the process that takes them: the power source posts class 'macs' events
// (kinds below) to the main loop, and the bridge hands them to the logger that
// registered with use(). At most one logger is registered per process.
//
// Guarantees: use() and unuse() may run on any thread; after unuse() has
// returned the logger is never called again (the dispatch holds the bridge's
// lock while it calls the logger).
#include "CYNX2EventLoop.h"

#include <cstdint>

class CYNX2AbstractSystemLogX;

class YNX2SystemLogX
{
public:
    static constexpr uint32_t EVENT_CLASS = fourCharCode("macs");
    static constexpr uint32_t KIND_POWER_OFF = 100;
    static constexpr uint32_t KIND_SESSION_ACTIVE = 10;
    static constexpr uint32_t KIND_SESSION_RESIGN = 11;
    static constexpr uint32_t KIND_SLEEP = 3;
    static constexpr uint32_t KIND_WAKE = 4;

    static void use(CYNX2AbstractSystemLogX *logger, CYNX2EventLoop &loop = CYNX2EventLoop::main());
    // With `only`: only when that logger is the registered one (a logger that
    // ends late must not take a newer logger's place away).
    static void unuse(CYNX2AbstractSystemLogX *only = nullptr);
    // Writes the diagnostic line, then hands a 'macs' event of `kind` to the
    // registered logger on the calling thread (nothing when none).
    static void reportSystemLog(uint32_t kind);
};
