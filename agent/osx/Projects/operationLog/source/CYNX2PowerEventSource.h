#pragma once
// Where a logger program learns that the session is going to sleep, has
// woken or is about to power off: a source that reports each as a kind of
// YNX2SystemLogX (3 sleep, 4 wake, 100 power off) to a callback, from a
// thread of its own.
//
// The logind backend listens on the system bus (the address in
// DBUS_SYSTEM_BUS_ADDRESS, else the standard one) for PrepareForSleep (true:
// sleep, false: wake) and PrepareForShutdown (true: power off) sent by the
// owner of org.freedesktop.login1 only; without a bus it tries again every
// second. The fixture backend reports what a test tells it.
#include <cstdint>
#include <functional>
#include <memory>

class CYNX2PowerEventSource
{
public:
    using Report = std::function<void(uint32_t kind)>;

    virtual ~CYNX2PowerEventSource();
    // Starts reporting; false when the source cannot start at all.
    virtual bool start(Report report) = 0;
    // Stops; returns once no report runs any more.
    virtual void stop() = 0;

    static std::unique_ptr<CYNX2PowerEventSource> newLogindSource();
};

class CYNX2FixturePowerSource : public CYNX2PowerEventSource
{
public:
    bool start(Report report) override;
    void stop() override;
    // Reports `kind` on the calling thread (nothing while stopped).
    void emit(uint32_t kind);

private:
    Report mReport;
};
