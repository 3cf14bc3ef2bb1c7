#pragma once
// Base of the agent's timers: runnables whose every run() step looks at the
// wall clock and calls fireTask() when their time has come. A timer runs on
// its own detached thread, whose 200 ms pause is the timer's resolution.
#include "CZQRunner.h"

class CZQTimer : public CZQRunner
{
public:
    ~CZQTimer() override;
    int run(void *context) override = 0;
    virtual int fireTask(int) = 0;
};
