#include "CYNX2DaemonLog.h"

#include "CYNX2Logger.h"

#include <mutex>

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
        if (level == 'E')
            CYNX2Logger::getCYNX2Logger()->error(text);
        else
            CYNX2Logger::getCYNX2Logger()->information(text);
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
