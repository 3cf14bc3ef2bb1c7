#include "CYNX2EventLoop.h"
#include "CYNX2OperationLogLoopU.h"
#include "CYNX2OperationLogSaveTimerAction.h"
#include "CYNX2OperationLoggerAction.h"
#include "CYNX2SystemLogX.h"
#include "CYNX2UserLoggerRegistry.h"
#include "CYNX2VolumeWatcher.h"
#include "OplogTestSupport.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <memory>

using namespace oplog_test;

TEST(SupervisionLoop, EjectCheckTable)
{
    const int64_t now = 1000;
    struct Case {
        const char *name;
        bool systemWanted, kavdel;
        int64_t timer;
        bool due;
        int64_t timerWithout; // devChkTimer when the check does not run
    };
    const Case cases[] = {
        {"control off gives 0", true, false, 1010, false, 0},
        {"first check at once", true, true, 0, true, 0},
        {"due time reached", true, true, 1000, true, 0},
        {"not yet due keeps the time", true, true, 1020, false, 1020},
        {"clock back 31 s sweeps", true, true, 1031, true, 0},
        {"clock back 31 s sweeps even with control off", false, false, 1031, true, 0},
        {"30 s ahead is normal", false, true, 1030, false, 1030},
        {"system logger not wanted", false, true, 900, false, 900},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CYNX2OperationLogLoopU::ejectCheckDue(c.systemWanted, c.kavdel, now, c.timer), c.due) << c.name;
        if (!c.due) {
            EXPECT_EQ(CYNX2OperationLogLoopU::timerWithoutCheck(c.kavdel, c.timer), c.timerWithout) << c.name;
        }
    }
}

TEST(SupervisionLoop, PassesSwitchTheSystemLoggerTheSaveTimerAndTheSweep)
{
    OplogRoot root; // device control on with the cd/dvd state 2
    CYNX2OperationLogLoopU::resetForTesting();
    MovableClock clock(100000);
    int sweeps = 0;
    CYNX2OperationLogLoopU::setClock(&clock);
    CYNX2OperationLogLoopU::setSweep([&] { ++sweeps; });
    const size_t mark = TestLog::mark();

    CYNX2OperationLogLoopU::doLoggers();
    EXPECT_EQ(sweeps, 1);
    EXPECT_EQ(CYNX2OperationLogLoopU::devChkTimer(), 100030);
    auto *system = CYNX2OperationLoggerAction<CYNX2SystemLogX>::getCYNX2OperationLoggerAction();
    EXPECT_TRUE(system->isStarted());
    auto *saveTimer = CYNX2OperationLogSaveTimerAction::getCYNX2OperationLogSaveTimerAction();
    EXPECT_EQ(saveTimer->getInterval(), 3600);
    const std::string log = TestLog::since(mark);
    EXPECT_NE(log.find("OperationLogSaveTimerAction"), std::string::npos);
    EXPECT_NE(log.find("CollectSystemOperationLog"), std::string::npos);

    clock.advance(10);
    CYNX2OperationLogLoopU::doLoggers();
    EXPECT_EQ(sweeps, 1);
    clock.set(100030 - 31); // the clock was set back
    CYNX2OperationLogLoopU::doLoggers();
    EXPECT_EQ(sweeps, 2);

    // Prohibition lifted and system events off: the logger ends, the check
    // is no longer scheduled.
    root.setSetting("device_cd_dvd", "1");
    root.setSetting("operation_system", "0");
    clock.set(200000);
    CYNX2OperationLogLoopU::doLoggers();
    EXPECT_EQ(sweeps, 2);
    EXPECT_EQ(CYNX2OperationLogLoopU::devChkTimer(), 0);
    EXPECT_FALSE(system->isStarted());

    // A changed save-timer setting restarts the timer within one pass.
    root.writeData("<operationLogSaveTimer>7</operationLogSaveTimer>");
    CYNX2Settings::resetForTesting();
    CYNX2OperationLogLoopU::doLoggers();
    EXPECT_EQ(saveTimer->getInterval(), 7);

    CYNX2OperationLogLoopU::offLoggers();
    // Every logger thread has ended by then (the clipboard one is on in these
    // settings), so none is left inside Xlib when the process exits.
    EXPECT_EQ(CYNX2LoggerThreadLife::alive(), 0);
    saveTimer->end();
    delete saveTimer;
    CYNX2OperationLogLoopU::resetForTesting();
}

TEST(VolumeWatcher, ReportsFirstBlockMountsAndNetworkVolumesOnly)
{
    CYNX2EventLoop loop;
    std::vector<std::pair<uint32_t, int>> seen;
    loop.addHandler(fourCharCode("vol "), [&](const CYNX2Event &event) {
        seen.emplace_back(event.kind, static_cast<const CZQMountEntry *>(event.detail.get())->mountId);
    });
    CYNX2VolumeWatcher watcher(loop);
    const std::string base = "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    const std::string stick = "40 21 8:17 / /media/STICK rw - vfat /dev/sdb1 rw\n";
    const std::string bind = "41 21 8:17 /sub /mnt/bind rw - vfat /dev/sdb1 rw\n";
    const std::string share = "42 21 0:60 / /mnt/share rw - nfs4 server:/export rw\n";
    const std::string tmpfs = "43 21 0:70 / /tmp/x rw - tmpfs tmpfs rw\n";
    watcher.compare(CZQMountInfoX::parse(base)); // present at start: not reported
    watcher.compare(CZQMountInfoX::parse(base + stick + bind + share + tmpfs));
    watcher.compare(CZQMountInfoX::parse(base + bind + share));
    watcher.compare(CZQMountInfoX::parse(share));
    loop.drain();
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, int>>{{1, 40}, {1, 42}, {2, 40}}));
}

TEST(VolumeWatcher, ATableUnderTheRootIsReadAgain)
{
    OplogRoot root;
    root.write("/proc/self/mountinfo", "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    CYNX2EventLoop loop;
    TestSignal mounted;
    loop.addHandler(fourCharCode("vol "), [&](const CYNX2Event &event) {
        if (event.kind == 1)
            mounted.notify();
    });
    std::thread main([&] { loop.run(); });
    CYNX2VolumeWatcher watcher(loop);
    watcher.start();
    // Whichever table the watcher took first, a stick that comes and goes
    // is a mount within a few rewrites.
    for (int i = 0; i < 50 && !mounted.waitFor(1, std::chrono::milliseconds(300)); ++i)
        root.write("/proc/self/mountinfo", std::string("21 1 8:1 / / rw - ext4 /dev/sda1 rw\n") +
                                               (i % 2 ? "" : "40 21 8:17 / /media/STICK rw - vfat /dev/sdb1 rw\n"));
    EXPECT_TRUE(mounted.waitFor(1));
    watcher.stop();
    loop.quit();
    main.join();
}
