#pragma once
// Base of the loggers driven by events of the program's main loop: it owns
// the handlers the derived constructor installs and routes each event to
// gotEvent on the main thread.
//
// Guarantees: the destructor removes the handlers and returns only when none
// of them runs, so an event never reaches a logger being destroyed (the
// logger is destroyed on its own thread, the events run on the main thread).
#include "CYNX2EventLoop.h"
#include "CYNX2OperationLoggerX.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

class CYNX2AbstractSystemLogX : public CYNX2OperationLoggerX
{
public:
    ~CYNX2AbstractSystemLogX() override;
    int run(void *) override { return 0; }
    virtual void gotEvent(const CYNX2Event &event) = 0;

    // Hands `event` to `logger` (nothing when null).
    static void eventCallback(const CYNX2Event &event, CYNX2AbstractSystemLogX *logger);

protected:
    // Installs one handler per class on `loop`.
    void installHandler(CYNX2EventLoop &loop, std::initializer_list<uint32_t> classes);
    // Removes them (the destructor does it too); derived destructors call it
    // first so that no event arrives while their members go.
    void removeHandler();

private:
    CYNX2EventLoop *mLoop = nullptr;
    std::vector<uint64_t> mHandlers;
};
