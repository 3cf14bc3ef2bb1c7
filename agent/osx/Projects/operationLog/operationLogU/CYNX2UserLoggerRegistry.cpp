#include "CYNX2UserLoggerRegistry.h"

#include <algorithm>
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
