// The logind backend of the power source against fake_logind on a private
// dbus-daemon.
#include "../OplogTestSupport.h"
#include "CYNX2PowerEventSource.h"
#include "YNX2SystemLogX.h"
#include "PipedChild.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace oplog_test;

namespace {

class Reports
{
public:
    void add(uint32_t kind)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mKinds.push_back(kind);
        mChanged.notify_all();
    }
    bool waitFor(uint32_t kind, size_t from, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] {
            return std::find(mKinds.begin() + static_cast<long>(std::min(from, mKinds.size())), mKinds.end(), kind) !=
                   mKinds.end();
        });
    }
    std::vector<uint32_t> kinds()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mKinds;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<uint32_t> mKinds;
};

} // namespace

TEST(LogindPowerSource, ReportsSleepWakeAndPowerOffFromLogindsOwnerOnly)
{
    if (access("/usr/bin/dbus-daemon", X_OK) != 0)
        GTEST_SKIP() << "no dbus-daemon";
    TempSystemRoot root;
    // The source starts before there is a bus: it keeps trying.
    PrivateSystemBus bus(root);
    Reports reports;
    auto source = CYNX2PowerEventSource::newLogindSource();
    ASSERT_TRUE(source->start([&](uint32_t kind) { reports.add(kind); }));
    ASSERT_TRUE(bus.start());

    Child logind({FAKE_LOGIND});
    ASSERT_EQ(logind.readLine(), "ready");
    // The source subscribes on its own thread: announce a wake until it
    // listens (the announcements before that reach nobody).
    bool listening = false;
    for (int i = 0; i < 50 && !listening; ++i) {
        logind.send("wake");
        ASSERT_EQ(logind.readLine(), "sent wake");
        listening = reports.waitFor(YNX2SystemLogX::KIND_WAKE, 0, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(listening);
    const size_t settled = reports.kinds().size();

    {
        Child impostor({FAKE_LOGIND, "--impostor"});
        ASSERT_EQ(impostor.readLine(), "ready");
        impostor.send("sleep");
        ASSERT_EQ(impostor.readLine(), "sent sleep");
    }
    logind.send("shutdown");
    logind.send("sleep");
    EXPECT_TRUE(reports.waitFor(YNX2SystemLogX::KIND_SLEEP, settled, std::chrono::seconds(5)));
    const auto kinds = reports.kinds();
    std::vector<uint32_t> after(kinds.begin() + static_cast<long>(settled), kinds.end());
    // Late wakes of the first phase may still come; the impostor's sleep
    // never does.
    after.erase(std::remove(after.begin(), after.end(), YNX2SystemLogX::KIND_WAKE), after.end());
    EXPECT_EQ(after, (std::vector<uint32_t>{YNX2SystemLogX::KIND_POWER_OFF, YNX2SystemLogX::KIND_SLEEP}));
    source->stop();
}
