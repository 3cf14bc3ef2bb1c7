#pragma once
// The logger actions of the root program, in the order the supervision loop
// switches them: each joins through a static registrar in its own file (the
// file logger here, the web loggers with their own files), so the program
// and the tests link the library whole.
#include "CZQStartEndThread.h"

#include <string>
#include <vector>

struct CYNX2RootLoggerEntry
{
    int order = 0;                     // switching order, ascending
    const char *name = "";
    bool (*wanted)() = nullptr;        // the setting that switches it
    CZQStartEndThread *(*action)() = nullptr;
    void (*destroy)() = nullptr;       // ends and releases the action
};

class CYNX2RootLoggerRegistry
{
public:
    static void registerLogger(const CYNX2RootLoggerEntry &entry);
    static std::vector<CYNX2RootLoggerEntry> entries();

    // Jobs run once at the start of each session, after its document is
    // made (the browser-history diagnostic), in registration order. A job's
    // exception is caught and ends only that job.
    static void registerSessionStart(void (*job)());
    static void runSessionStart();
};

struct CYNX2RootLoggerRegistrar
{
    explicit CYNX2RootLoggerRegistrar(const CYNX2RootLoggerEntry &entry)
    {
        CYNX2RootLoggerRegistry::registerLogger(entry);
    }
    explicit CYNX2RootLoggerRegistrar(void (*sessionStart)())
    {
        CYNX2RootLoggerRegistry::registerSessionStart(sessionStart);
    }
};
