#include "CYNX2AbstractSystemLogX.h"

CYNX2AbstractSystemLogX::~CYNX2AbstractSystemLogX() { removeHandler(); }

void CYNX2AbstractSystemLogX::eventCallback(const CYNX2Event &event, CYNX2AbstractSystemLogX *logger)
{
    if (logger)
        logger->gotEvent(event);
}

void CYNX2AbstractSystemLogX::installHandler(CYNX2EventLoop &loop, std::initializer_list<uint32_t> classes)
{
    mLoop = &loop;
    for (uint32_t eventClass : classes)
        mHandlers.push_back(loop.addHandler(eventClass, [this](const CYNX2Event &event) { eventCallback(event, this); }));
}

void CYNX2AbstractSystemLogX::removeHandler()
{
    if (mLoop)
        for (uint64_t id : mHandlers)
            mLoop->removeHandler(id);
    mHandlers.clear();
}
