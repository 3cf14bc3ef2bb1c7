#include "CYNX2DaemonLog.h"

#include <iostream>
#include <mutex>

#if __has_include("CYNX2Logger.h")
#include "CYNX2Logger.h"
#define CYNX2_HAVE_LOGGER 1
#endif

namespace {
std::mutex gSinkMutex;
std::function<void(char, const std::string &)> gSink;

void emit(char level, const std::string &text)
{
    {
        std::lock_guard<std::mutex> lock(gSinkMutex);
        if (gSink)
            gSink(level, text);
    }
    try {
#ifdef CYNX2_HAVE_LOGGER
        if (level == 'E')
            CYNX2Logger::getCYNX2Logger()->error(text);
        else
            CYNX2Logger::getCYNX2Logger()->information(text);
#else
        std::clog << level << " " << text << std::endl;
#endif
    } catch (...) {
    }
}
} // namespace

void CYNX2DaemonLog::information(const std::string &text)
{
    emit('I', text);
}

void CYNX2DaemonLog::error(const std::string &text)
{
    emit('E', text);
}

void CYNX2DaemonLog::setSinkForTesting(std::function<void(char, const std::string &)> sink)
{
    std::lock_guard<std::mutex> lock(gSinkMutex);
    gSink = std::move(sink);
}
