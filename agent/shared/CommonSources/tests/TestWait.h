#pragma once
// Helpers for tests that wait on another thread: every wait is bounded.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class TestSignal
{
public:
    void notify()
    {
        std::lock_guard<std::mutex> guard(mLock);
        ++mCount;
        mChanged.notify_all();
    }
    int count()
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mCount;
    }
    // True when at least `count` notifications arrived within `timeout`.
    bool waitFor(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mCount >= count; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mCount = 0;
};
