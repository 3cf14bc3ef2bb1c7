#pragma once
// What the application logger watches: the processes of the machine, and
// the ends of the ones it chose to watch. The default reads /proc (the
// processes of this program's user only) and waits on a pidfd per watched
// process; tests install a fake.
//
// A process is named by its ProcessSerialNumber: the low word its pid, the
// high word its start time, so a reused pid never names an earlier process.
// One thread at a time uses a source.
#include "CZQSystemPropertyX.h"

#include <cstdint>
#include <vector>

struct ProcessSerialNumber
{
    uint32_t highLongOfPSN = 0;
    uint32_t lowLongOfPSN = 0;
    bool operator==(const ProcessSerialNumber &other) const = default;
    bool operator<(const ProcessSerialNumber &other) const
    {
        return highLongOfPSN != other.highLongOfPSN ? highLongOfPSN < other.highLongOfPSN
                                                    : lowLongOfPSN < other.lowLongOfPSN;
    }
};

inline ProcessSerialNumber serialOf(const CZQSystemPropertyX::KernelProcess &process)
{
    return {static_cast<uint32_t>(process.startTime), static_cast<uint32_t>(process.pid)};
}

class CYNX2ProcessSource
{
public:
    virtual ~CYNX2ProcessSource() = default;
    virtual bool list(std::vector<CZQSystemPropertyX::KernelProcess> &processes) = 0;
    // Starts watching for the end of `process`; false when it has already
    // ended (or its pid names another process by now).
    virtual bool watch(const CZQSystemPropertyX::KernelProcess &process) = 0;
    // The watched processes that ended since the last call; they are no
    // longer watched.
    virtual std::vector<ProcessSerialNumber> ended() = 0;

    // A new /proc source (the caller owns it).
    static CYNX2ProcessSource *newProcSource();
};
