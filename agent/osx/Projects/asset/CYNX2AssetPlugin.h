#pragma once
// The plug-in object of the asset collector program: runs one collection on
// the thread that runs it. A collection that could not start (settings that
// cannot be loaded) is logged and marked failed for the program's exit status.
#include "CZQRunner.h"

class CYNX2AssetPlugin : public CZQRunner
{
public:
    static CYNX2AssetPlugin *newCYNX2AssetPlugin();
    ~CYNX2AssetPlugin() override;
    int run(void *unused) override;

    // True once a run could not collect at all.
    static bool hasFailed();
};
