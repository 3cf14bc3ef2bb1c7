// VelmoMacAsset64: collects the inventory once into one asset document in
// the spool folder and exits. Exit status 0 after a collection, 1 when the
// collection could not run, 255 when the program itself could not start.
#include "CYNX2AssetCollector.h"
#include "CYNX2AssetPlugin.h"
#include "CYNX2Logger.h"
#include "CZQThreader.h"

int main()
{
    try {
        CYNX2Logger *logger = CYNX2Logger::getCYNX2Logger();
        logger->information(CYNX2AssetCollector::BEGIN_ASSET_COLLECTION);
        CZQThreader *threader = CZQThreader::newCZQThreader(CYNX2AssetPlugin::newCYNX2AssetPlugin());
        threader->runHere();
        if (CYNX2AssetPlugin::hasFailed())
            return 1;
        logger->information(CYNX2AssetCollector::END_ASSET_COLLECTION);
        return 0;
    } catch (...) {
        return -1;
    }
}
