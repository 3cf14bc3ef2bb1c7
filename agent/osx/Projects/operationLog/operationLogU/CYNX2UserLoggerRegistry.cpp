#include "CYNX2UserLoggerRegistry.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace {
std::mutex &lock()
{
    static std::mutex mutex;
    return mutex;
}
std::vector<CYNX2UserLoggerEntry> &table()
{
    static std::vector<CYNX2UserLoggerEntry> entries;
    return entries;
}
struct LifeCount
{
    std::mutex lock;
    std::condition_variable changed;
    int alive = 0;
};
// Never destroyed: a logger thread may end after static destruction began.
LifeCount &lifeCount()
{
    static LifeCount *count = new LifeCount;
    return *count;
}
} // namespace

void CYNX2UserLoggerRegistry::registerLogger(const CYNX2UserLoggerEntry &entry)
{
    std::lock_guard<std::mutex> guard(lock());
    auto &entries = table();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const CYNX2UserLoggerEntry &e) { return e.slot == entry.slot; }),
                  entries.end());
    entries.push_back(entry);
    std::sort(entries.begin(), entries.end(),
              [](const CYNX2UserLoggerEntry &a, const CYNX2UserLoggerEntry &b) { return a.slot < b.slot; });
}

std::vector<CYNX2UserLoggerEntry> CYNX2UserLoggerRegistry::entries()
{
    std::lock_guard<std::mutex> guard(lock());
    return table();
}

void CYNX2LoggerThreadLife::arm(void *context)
{
    if (!context || mArmed)
        return;
    mArmed = true;
    LifeCount &count = lifeCount();
    std::lock_guard<std::mutex> guard(count.lock);
    ++count.alive;
}

CYNX2LoggerThreadLife::~CYNX2LoggerThreadLife()
{
    if (!mArmed)
        return;
    LifeCount &count = lifeCount();
    std::lock_guard<std::mutex> guard(count.lock);
    --count.alive;
    count.changed.notify_all();
}

bool CYNX2LoggerThreadLife::waitNone(std::chrono::milliseconds limit)
{
    LifeCount &count = lifeCount();
    std::unique_lock<std::mutex> guard(count.lock);
    return count.changed.wait_for(guard, limit, [&] { return count.alive == 0; });
}

int CYNX2LoggerThreadLife::alive()
{
    LifeCount &count = lifeCount();
    std::lock_guard<std::mutex> guard(count.lock);
    return count.alive;
}
