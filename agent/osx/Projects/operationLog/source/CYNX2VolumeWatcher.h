#pragma once
// Watches the kernel's mount table and posts a volume event to the main loop
// for each first mount of a block device and each network file system that
// appears (kind 1) and for each of them that goes (kind 2); the event carries
// the CZQMountEntry. Mounts present when the watcher starts are not reported.
//
// The real table wakes the watcher (POLLPRI); a table under a system root is a
// plain file and is read again every 200 ms. One thread of its own; stop()
// returns once it has ended.
#include "CZQMountInfoX.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

class CYNX2EventLoop;

class CYNX2VolumeWatcher
{
public:
    explicit CYNX2VolumeWatcher(CYNX2EventLoop &loop);
    ~CYNX2VolumeWatcher();

    bool start();
    void stop();

    // One comparison of the table with the last one: the events it posts.
    // Public for tests, which step the watcher themselves.
    void compare(const std::vector<CZQMountEntry> &table);

private:
    void loop();

    CYNX2EventLoop &mLoop;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::map<int, CZQMountEntry> mReported; // mount id -> entry reported as mounted
    std::set<int> mKnown;                   // every mount id of the last table
    bool mFirst = true;
};
