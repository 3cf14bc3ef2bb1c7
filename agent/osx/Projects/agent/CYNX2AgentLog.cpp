#include "CYNX2AgentLog.h"

#include "CYNX2Logger.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>

namespace {

CYNX2Logger *logger()
{
    try {
        return CYNX2Logger::getCYNX2Logger();
    } catch (const std::exception &e) {
        // Said once: every later line would only repeat it.
        static std::atomic<bool> sTold{false};
        if (!sTold.exchange(true))
            std::fprintf(stderr, "Agent log unavailable: %s\n", e.what());
        return nullptr;
    }
}

} // namespace

void CYNX2AgentLog::information(const std::string &text)
{
    if (CYNX2Logger *log = logger())
        log->information(text);
}

void CYNX2AgentLog::error(const std::string &text)
{
    if (CYNX2Logger *log = logger())
        log->error(text);
}

void CYNX2AgentLog::fatal(const std::string &text)
{
    if (CYNX2Logger *log = logger())
        log->fatal(text);
}

namespace {
void toStderr(const std::string &text)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    std::fflush(stderr);
}
} // namespace

void CYNX2AgentLog::errorToo(const std::string &text)
{
    error(text);
    toStderr(text);
}

void CYNX2AgentLog::fatalToo(const std::string &text)
{
    fatal(text);
    toStderr(text);
}
