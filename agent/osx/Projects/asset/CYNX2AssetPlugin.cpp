#include "CYNX2AssetPlugin.h"

#include "CYNX2AssetCollectorMacX.h"
#include "CYNX2Logger.h"

#include <atomic>
#include <exception>
#include <memory>

namespace {

std::atomic<bool> sFailed{false};

} // namespace

CYNX2AssetPlugin *CYNX2AssetPlugin::newCYNX2AssetPlugin()
{
    return new CYNX2AssetPlugin;
}

CYNX2AssetPlugin::~CYNX2AssetPlugin() = default;

bool CYNX2AssetPlugin::hasFailed()
{
    return sFailed.load();
}

int CYNX2AssetPlugin::run(void *)
{
    // The worker is the outermost frame of the collection: nothing may leave it.
    try {
        std::unique_ptr<CYNX2AssetCollectorMacX> collector(new CYNX2AssetCollectorMacX);
        // A document that cannot be begun writes nothing, but the program
        // still ran as asked.
        return collector->run(nullptr);
    } catch (const std::exception &error) {
        sFailed.store(true);
        try {
            CYNX2Logger::getCYNX2Logger()->error(std::string("[Asset] Collection failed: ") + error.what() +
                                                 " (the settings could not be loaded).");
        } catch (...) {
        }
    } catch (...) {
        sFailed.store(true);
        try {
            CYNX2Logger::getCYNX2Logger()->error("[Asset] Collection failed.");
        } catch (...) {
        }
    }
    return -1;
}
