#include "YNX2SystemLogX.h"

#include "CYNX2AbstractSystemLogX.h"

#include <cstdio>
#include <mutex>

namespace {
std::recursive_mutex sLock; // a logger's gotEvent may end up in unuse()
CYNX2AbstractSystemLogX *sParent = nullptr;
CYNX2EventLoop *sLoop = nullptr;
uint64_t sHandler = 0;
} // namespace

void YNX2SystemLogX::use(CYNX2AbstractSystemLogX *logger, CYNX2EventLoop &loop)
{
    unuse();
    std::lock_guard<std::recursive_mutex> lock(sLock);
    sParent = logger;
    sLoop = &loop;
    sHandler = loop.addHandler(EVENT_CLASS, [](const CYNX2Event &event) { reportSystemLog(event.kind); });
}

void YNX2SystemLogX::unuse(CYNX2AbstractSystemLogX *only)
{
    CYNX2EventLoop *loop = nullptr;
    uint64_t handler = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sLock);
        if (only && sParent != only)
            return;
        loop = sLoop;
        handler = sHandler;
        sParent = nullptr;
        sLoop = nullptr;
        sHandler = 0;
    }
    if (loop && handler)
        loop->removeHandler(handler);
}

void YNX2SystemLogX::reportSystemLog(uint32_t kind)
{
    std::fprintf(stderr, "\tCalled YNX2SystemLogX::reportSystemLog with %u\n", kind);
    std::lock_guard<std::recursive_mutex> lock(sLock);
    if (!sParent)
        return;
    CYNX2Event event;
    event.eventClass = EVENT_CLASS;
    event.kind = kind;
    CYNX2AbstractSystemLogX::eventCallback(event, sParent);
}
