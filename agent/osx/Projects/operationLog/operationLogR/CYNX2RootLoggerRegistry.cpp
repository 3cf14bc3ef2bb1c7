#include "CYNX2RootLoggerRegistry.h"

#include "CYNX2FileSystemLogX.h"
#include "CYNX2OperationLoggerAction.h"
#include "CYNX2Settings.h"

#include <algorithm>
#include <mutex>

namespace {

std::mutex &lock()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<void (*)()> &sessionStartJobs()
{
    static std::vector<void (*)()> jobs;
    return jobs;
}

std::vector<CYNX2RootLoggerEntry> &table()
{
    static std::vector<CYNX2RootLoggerEntry> entries;
    return entries;
}

bool fileWanted()
{
    try {
        return CYNX2Settings::getCYNX2Settings()->isCollectFileOperationLog();
    } catch (...) {
        return false;
    }
}

const CYNX2RootLoggerRegistrar sFileLogger({10, "file", fileWanted,
                                            &CYNX2OperationLoggerAction<CYNX2FileSystemLogX>::accessor,
                                            &CYNX2OperationLoggerAction<CYNX2FileSystemLogX>::destroy});

} // namespace

void CYNX2RootLoggerRegistry::registerLogger(const CYNX2RootLoggerEntry &entry)
{
    std::lock_guard<std::mutex> guard(lock());
    auto &entries = table();
    entries.insert(std::upper_bound(entries.begin(), entries.end(), entry,
                                    [](const auto &a, const auto &b) { return a.order < b.order; }),
                   entry);
}

std::vector<CYNX2RootLoggerEntry> CYNX2RootLoggerRegistry::entries()
{
    std::lock_guard<std::mutex> guard(lock());
    return table();
}

void CYNX2RootLoggerRegistry::registerSessionStart(void (*job)())
{
    std::lock_guard<std::mutex> guard(lock());
    sessionStartJobs().push_back(job);
}

void CYNX2RootLoggerRegistry::runSessionStart()
{
    std::vector<void (*)()> jobs;
    {
        std::lock_guard<std::mutex> guard(lock());
        jobs = sessionStartJobs();
    }
    for (void (*job)() : jobs) {
        try {
            job();
        } catch (...) {
        }
    }
}
