#include "CYNX2EventLoop.h"

#include <vector>

CYNX2EventLoop &CYNX2EventLoop::main()
{
    static CYNX2EventLoop *loop = new CYNX2EventLoop(); // never destroyed: detached threads post late
    return *loop;
}

void CYNX2EventLoop::post(CYNX2Event event)
{
    std::lock_guard<std::mutex> lock(mLock);
    mQueue.push_back(std::move(event));
    mChanged.notify_all();
}

void CYNX2EventLoop::quit()
{
    std::lock_guard<std::mutex> lock(mLock);
    mQuit = true;
    mChanged.notify_all();
}

bool CYNX2EventLoop::handleOne(std::unique_lock<std::mutex> &lock)
{
    if (mQueue.empty())
        return false;
    CYNX2Event event = std::move(mQueue.front());
    mQueue.pop_front();
    std::vector<uint64_t> ids;
    for (const auto &[id, entry] : mHandlers)
        if (entry.first == event.eventClass)
            ids.push_back(id);
    mDispatcher = std::this_thread::get_id();
    for (uint64_t id : ids) {
        auto found = mHandlers.find(id);
        if (found == mHandlers.end())
            continue; // removed by an earlier handler of this event
        Handler handler = found->second.second;
        mRunning = id;
        lock.unlock();
        try {
            handler(event);
        } catch (...) {
        }
        lock.lock();
        mRunning = 0;
        mChanged.notify_all();
    }
    mDispatcher = std::thread::id();
    return true;
}

void CYNX2EventLoop::run()
{
    std::unique_lock<std::mutex> lock(mLock);
    mQuit = false;
    while (!mQuit) {
        if (!handleOne(lock))
            mChanged.wait(lock, [&] { return mQuit || !mQueue.empty(); });
    }
}

void CYNX2EventLoop::drain()
{
    std::unique_lock<std::mutex> lock(mLock);
    while (handleOne(lock)) {
    }
}

uint64_t CYNX2EventLoop::addHandler(uint32_t eventClass, Handler handler)
{
    std::lock_guard<std::mutex> lock(mLock);
    const uint64_t id = mNextId++;
    mHandlers.emplace(id, std::make_pair(eventClass, std::move(handler)));
    return id;
}

void CYNX2EventLoop::removeHandler(uint64_t id)
{
    std::unique_lock<std::mutex> lock(mLock);
    mHandlers.erase(id);
    if (mDispatcher == std::this_thread::get_id())
        return; // inside a handler: never called again once it returns
    mChanged.wait(lock, [&] { return mRunning != id; });
}
