#pragma once
// The SIGTERM runner: ends every child program the daemon recorded.
#include "CZQRunner.h"

class CYNX2Terminate : public CZQRunner
{
public:
    int run(void *context) override;
};
