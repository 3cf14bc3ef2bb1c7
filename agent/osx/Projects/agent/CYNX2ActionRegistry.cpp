#include "CYNX2ActionRegistry.h"

#include <array>

namespace {

struct Slot
{
    CYNX2ActionRegistry::Accessor accessor = nullptr;
    CYNX2ActionRegistry::LastRunReader lastRun = nullptr;
};

constexpr size_t kRoles = static_cast<size_t>(CYNX2ActionRole::OpeRObserv) + 1;

// Function-local statics: registrars run during static initialisation, in
// any order across files.
std::array<Slot, kRoles> &slots()
{
    static std::array<Slot, kRoles> table;
    return table;
}

std::mutex &tableLock()
{
    static std::mutex m;
    return m;
}

} // namespace

void CYNX2ActionRegistry::registerAction(CYNX2ActionRole role, Accessor accessor, LastRunReader lastRun)
{
    std::lock_guard<std::mutex> guard(tableLock());
    slots()[static_cast<size_t>(role)] = Slot{accessor, lastRun};
}

CZQStartEndThread *CYNX2ActionRegistry::find(CYNX2ActionRole role)
{
    Accessor accessor;
    {
        std::lock_guard<std::mutex> guard(tableLock());
        accessor = slots()[static_cast<size_t>(role)].accessor;
    }
    return accessor ? accessor() : nullptr;
}

CYNX2ActionRegistry::LastRunReader CYNX2ActionRegistry::lastRunReader(CYNX2ActionRole role)
{
    std::lock_guard<std::mutex> guard(tableLock());
    return slots()[static_cast<size_t>(role)].lastRun;
}

std::recursive_mutex &CYNX2ActionRegistry::lock()
{
    static std::recursive_mutex m;
    return m;
}
