#include "CYNX2PowerEventSource.h"

CYNX2PowerEventSource::~CYNX2PowerEventSource() = default;

bool CYNX2FixturePowerSource::start(Report report)
{
    mReport = std::move(report);
    return true;
}

void CYNX2FixturePowerSource::stop() { mReport = nullptr; }

void CYNX2FixturePowerSource::emit(uint32_t kind)
{
    if (mReport)
        mReport(kind);
}
