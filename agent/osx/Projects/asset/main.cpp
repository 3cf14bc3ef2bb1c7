// VelmoMacAsset64: collects the inventory once into one asset document in
// the spool folder and exits. Exit status 0 after a collection, 1 when the
// collection could not run, 255 when the program itself could not start.
#include "CYNX2AssetCollector.h"
#include "CYNX2AssetPlugin.h"
#include "CYNX2Logger.h"
#include "CYNX2Settings.h"
#include "CZQCommandLine.h"
#include "CZQThreader.h"

int main(int argc, char **argv)
{
    const std::string help =
        "Usage: VelmoMacAsset64\n"
        "The management agent's asset collector. The agent daemon starts it as root; it\n"
        "collects the inventory once into an asset document in the spool folder\n"
        "(" + CYNX2Settings::getSpoolDir() + ") and exits. It takes no arguments.\n"
        "Log: " + CYNX2Settings::getYNX2LogFile() + "\n"
        "Exit status: 0 after a collection; 1 the collection could not run; 2 an unknown\n"
        "argument; 255 the program itself could not start.\n";
    if (const int status = CZQCommandLine::check(argc, argv, help); status >= 0)
        return status;
    // The daemon that starts it reads the same configuration and says its
    // faults in the same log.
    CYNX2Settings::leaveFaultsToParent();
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
