// Kavdel64's enable over 200 user records, next to the property-list writer
// alone writing the same 200 record files.
#include "CYNX2DSObjCHelper.h"
#include "CYNX2MCXCreator.h"
#include "CYNX2MainController.h"
#include "CZQPropertyListX.h"
#include "TempSystemRoot.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr int kUsers = 200;

struct Machine
{
    TempSystemRoot root;
    Machine()
    {
        root.mkdir("/usr/local/VelmoMacAgent/conf");
        std::string passwd;
        for (int i = 0; i < kUsers; ++i) {
            const std::string name = "user" + std::to_string(i);
            passwd += name + ":x:" + std::to_string(1000 + i) + ":1000::" + root.mkdir("/Users/" + name) + ":/bin/sh\n";
        }
        root.write("/etc/passwd", passwd);
    }
};

void BM_KavdelEnableOver200Records(benchmark::State &state)
{
    Machine machine;
    auto controller = CYNX2MainController::init();
    for (auto _ : state)
        controller->enableKavdel(1, 0);
}
BENCHMARK(BM_KavdelEnableOver200Records)->Unit(benchmark::kMillisecond);

void BM_PlistWriterAlone200Records(benchmark::State &state)
{
    Machine machine;
    const std::string flags = CYNX2MCXCreator::createMCXFlagsXML(1).value();
    const std::string settings = CYNX2MCXCreator::createMCXSettingsXML(1, 0).value();
    const std::string dir = machine.root.mkdir("/records");
    for (auto _ : state) {
        for (int i = 0; i < kUsers; ++i) {
            CZQPropertyListX record = CZQPropertyListX::dictionary();
            CZQPropertyListX f = CZQPropertyListX::array();
            f.append(CZQPropertyListX::string(flags));
            record.set(CYNX2MCXCreator::MCX_FLAGS, f);
            CZQPropertyListX s = CZQPropertyListX::array();
            s.append(CZQPropertyListX::string(settings));
            record.set(CYNX2MCXCreator::MCX_SETTINGS, s);
            std::ofstream(dir + "/user" + std::to_string(i) + ".plist", std::ios::binary | std::ios::trunc)
                << record.toXML();
        }
    }
}
BENCHMARK(BM_PlistWriterAlone200Records)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
