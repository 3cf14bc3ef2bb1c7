/*
 * Keeps a table of threader pointers in which a null entry is a free slot, all of it guarded by
 * one mutex. A threader enters at the lowest null entry, is reached there by the stop request, and
 * leaves when its entry is nulled, which also wakes whoever waits for the count to fall. Entries
 * are not moved to another index and the table does not shrink, so a stored index stays valid
 * while its threader lives.
 */
#include "CZQThreadMan.h"

#include "CZQThreader.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// Both live until the process is gone: detached threads may still leave the
// registry while static destructors run at exit.
std::mutex &registryLock()
{
    static std::mutex *lock = new std::mutex;
    return *lock;
}

std::condition_variable &slotFreed()
{
    static std::condition_variable *freed = new std::condition_variable;
    return *freed;
}

std::vector<CZQThreader *> &registry()
{
    static std::vector<CZQThreader *> *slots = new std::vector<CZQThreader *>;
    return *slots;
}

int lowestFreeSlot(const std::vector<CZQThreader *> &slots)
{
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i])
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace

void CZQThreadMan::registerThread(CZQThreader *threader)
{
    if (!threader)
        return;
    std::lock_guard<std::mutex> guard(registryLock());
    std::vector<CZQThreader *> &slots = registry();
    int slot = lowestFreeSlot(slots);
    if (slot < 0) {
        // With all 32 slots taken, the new threader gets index 32 and the table grows to 64.
        slot = static_cast<int>(slots.size());
        slots.resize(slots.size() + GROWTH, nullptr);
    }
    slots[slot] = threader;
    threader->setIndex(slot);
}

int CZQThreadMan::enterNewThread(CZQThreader *threader)
{
    std::lock_guard<std::mutex> guard(registryLock());
    std::vector<CZQThreader *> &slots = registry();
    const int slot = lowestFreeSlot(slots);
    if (slot >= 0)
        slots[slot] = threader;
    return slot;
}

void CZQThreadMan::forgetThread(int index)
{
    std::lock_guard<std::mutex> guard(registryLock());
    std::vector<CZQThreader *> &slots = registry();
    if (index >= 0 && static_cast<size_t>(index) < slots.size()) {
        slots[index] = nullptr;
        // All waiters are woken, since each may be waiting for a different count.
        slotFreed().notify_all();
    }
}

void CZQThreadMan::stopAllThreads()
{
    std::lock_guard<std::mutex> guard(registryLock());
    for (CZQThreader *threader : registry()) {
        // Holding the lock keeps a threader with a stored index from finishing its destructor
        // here, because that needs the lock to free the slot.
        if (threader)
            threader->stop();
    }
}

namespace {

int taken(const std::vector<CZQThreader *> &slots)
{
    return static_cast<int>(std::count_if(slots.begin(), slots.end(), [](const CZQThreader *t) { return t; }));
}

} // namespace

int CZQThreadMan::threadCount()
{
    std::lock_guard<std::mutex> guard(registryLock());
    return taken(registry());
}

bool CZQThreadMan::waitForThreadCount(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(registryLock());
    // wait_for gives up the lock while it sleeps, so threads can leave, and tests the count again
    // after each wake and at the timeout.
    return slotFreed().wait_for(guard, timeout, [count] { return taken(registry()) <= count; });
}

int CZQThreadMan::tableSize()
{
    std::lock_guard<std::mutex> guard(registryLock());
    return static_cast<int>(registry().size());
}
