#include "CZQShareTime.h"

#include <cerrno>
#include <ctime>

namespace {

void sleepFully(timespec request)
{
    // A signal (SIGUSR1 to the daemon) must not cut an agent loop's pause short.
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

} // namespace

void CZQShareTime::shareNano(int nano)
{
    if (nano <= 0)
        nano = DEFAULT_NANO;
    if (nano > 999999999)
        nano = 999999999;
    sleepFully(timespec{0, nano});
}

void CZQShareTime::shareSec(int sec)
{
    if (sec <= 0)
        sec = 1;
    sleepFully(timespec{sec, 0});
}
