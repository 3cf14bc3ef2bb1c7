// The logind backend of CYNX2PowerEventSource, over sd-bus.
#include "CYNX2PowerEventSource.h"

#include "YNX2SystemLogX.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr const char *kLogind = "org.freedesktop.login1";
constexpr const char *kManagerPath = "/org/freedesktop/login1";
constexpr const char *kManager = "org.freedesktop.login1.Manager";

class LogindPowerSource : public CYNX2PowerEventSource
{
public:
    ~LogindPowerSource() override { stop(); }

    bool start(Report report) override
    {
        stop();
        mReport = std::move(report);
        mStop = false;
        mThread = std::thread([this] { loop(); });
        return true;
    }

    void stop() override
    {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
    }

private:
    // The unique name that owns login1 now; empty when nobody does.
    static std::string ownerOf(sd_bus *bus)
    {
        sd_bus_message *reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::string owner;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &error, &reply, "s", kLogind) >= 0) {
            const char *name = nullptr;
            if (sd_bus_message_read(reply, "s", &name) >= 0 && name)
                owner = name;
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return owner;
    }

    static int onSignal(sd_bus_message *message, void *self, sd_bus_error *)
    {
        auto *source = static_cast<LogindPowerSource *>(self);
        // Anyone on the bus may send a signal with these names: only the
        // owner of login1 speaks for the session.
        const char *sender = sd_bus_message_get_sender(message);
        if (!sender)
            return 0;
        if (source->mOwner != sender) {
            source->mOwner = ownerOf(sd_bus_message_get_bus(message));
            if (source->mOwner != sender)
                return 0;
        }
        int flag = 0;
        if (sd_bus_message_read(message, "b", &flag) < 0)
            return 0;
        const char *member = sd_bus_message_get_member(message);
        if (member && std::strcmp(member, "PrepareForSleep") == 0)
            source->mReport(flag ? YNX2SystemLogX::KIND_SLEEP : YNX2SystemLogX::KIND_WAKE);
        else if (member && std::strcmp(member, "PrepareForShutdown") == 0 && flag)
            source->mReport(YNX2SystemLogX::KIND_POWER_OFF);
        return 0;
    }

    void loop()
    {
        while (!mStop) {
            sd_bus *bus = nullptr;
            sd_bus_slot *sleepSlot = nullptr, *shutdownSlot = nullptr;
            bool ready = sd_bus_open_system(&bus) >= 0 &&
                         sd_bus_match_signal(bus, &sleepSlot, kLogind, kManagerPath, kManager, "PrepareForSleep",
                                             onSignal, this) >= 0 &&
                         sd_bus_match_signal(bus, &shutdownSlot, kLogind, kManagerPath, kManager,
                                             "PrepareForShutdown", onSignal, this) >= 0;
            if (ready)
                mOwner = ownerOf(bus);
            while (ready && !mStop) {
                int r = sd_bus_process(bus, nullptr);
                if (r < 0)
                    break; // the bus went away: connect again
                if (r > 0)
                    continue;
                if (sd_bus_wait(bus, 200000) < 0 && !mStop)
                    break;
            }
            sd_bus_slot_unref(sleepSlot);
            sd_bus_slot_unref(shutdownSlot);
            sd_bus_flush_close_unref(bus);
            for (int i = 0; i < 5 && !mStop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    Report mReport;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::string mOwner; // the bus thread's only
};

} // namespace

std::unique_ptr<CYNX2PowerEventSource> CYNX2PowerEventSource::newLogindSource()
{
    return std::make_unique<LogindPowerSource>();
}
