// The asset collector's costly steps beside a reference on the same input:
// - the walk of every local volume over 100,000 entries, next to nftw;
// - parsing a system_profiler report (MB/s), next to Poco's DOM parser;
// - sam.conf lookups for 200 products, re-reading the file per lookup as the
//   master parser does, next to one shared parse.
#include "CYNX2FontCollectorX.h"
#include "CYNX2SystemProfileParser.h"
#include "CYNX2XMLReader.h"
#include "CZQFSItem.h"
#include "CZQLocalVolumeIteratorX.h"
#include "CZQSAMMasterParser.h"

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/DOM/NodeList.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 999; // with the folders: 100,000 entries
constexpr int kProducts = 200;

const std::string &benchRoot()
{
    static const std::string root = [] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/asset-bench-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        // One volume, mounted at /vol under the root, holding the tree.
        fs::create_directories(pattern + "/proc/self");
        std::ofstream(pattern + "/proc/self/mountinfo") << "1 0 8:1 / /vol rw - ext4 /dev/sda1 rw\n";
        for (int d = 0; d < kDirectories; ++d) {
            const std::string dir = pattern + "/vol/d" + std::to_string(d);
            fs::create_directories(dir);
            for (int f = 0; f < kFilesPerDirectory; ++f)
                std::ofstream(dir + "/f" + std::to_string(f) + (f % 10 == 0 ? ".ttf" : ".dat"));
        }
        std::string sam = "<?xml version=\"1.0\"?>\n<sam>\n";
        for (int p = 0; p < kProducts; ++p) {
            const std::string n = std::to_string(p);
            sam += "<product><id>" + n + "</id><formalName>Product " + n +
                   "</formalName><dataFormat>adobeCS</dataFormat><isPackage>no</isPackage><mac><installedName>App " +
                   n + "</installedName><registeredName>Registered " + n + "</registeredName></mac></product>\n";
        }
        std::ofstream(pattern + "/sam.conf") << sam + "</sam>\n";
        setenv("VELMO_SYSTEM_ROOT", pattern.c_str(), 1);
        return pattern;
    }();
    return root;
}

class CountingWalker : public CZQLocalVolumeIteratorX
{
public:
    void fileJob(CZQFSItem *) override { ++count; }
    void directoryJob(CZQFSItem *item) override
    {
        ++count;
        if (item->isVisible())
            iterateThisDir(item);
    }
    long count = 0;
};

long sNftwCount = 0;
int countEntry(const char *, const struct stat *, int, struct FTW *)
{
    ++sNftwCount;
    return 0;
}

void BM_VolumeWalk(benchmark::State &state)
{
    benchRoot();
    long entries = 0;
    for (auto _ : state) {
        CountingWalker walker;
        walker.iterate(std::string());
        entries = walker.count;
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_VolumeWalk)->Unit(benchmark::kMillisecond);

void BM_VolumeWalkFontCollector(benchmark::State &state)
{
    benchRoot();
    for (auto _ : state) {
        CYNX2FontCollectorX fonts; // no maker: kinds are worked out, nothing written
        fonts.iterate(std::string());
    }
    state.SetItemsProcessed(state.iterations() * kDirectories * (kFilesPerDirectory + 1));
}
BENCHMARK(BM_VolumeWalkFontCollector)->Unit(benchmark::kMillisecond);

void BM_Nftw(benchmark::State &state)
{
    const std::string volume = benchRoot() + "/vol";
    for (auto _ : state) {
        sNftwCount = 0;
        nftw(volume.c_str(), countEntry, 64, FTW_PHYS | FTW_MOUNT);
    }
    state.counters["entries"] = static_cast<double>(sNftwCount - 1);
    state.SetItemsProcessed(state.iterations() * (sNftwCount - 1));
}
BENCHMARK(BM_Nftw)->Unit(benchmark::kMillisecond);

// A network report of 300 services, about 400 KB.
const std::string &report()
{
    static const std::string text = [] {
        std::string items;
        for (int i = 0; i < 300; ++i) {
            const std::string n = std::to_string(i);
            items += "<dict><key>_name</key><string>Service " + n + "</string><key>interface</key><string>en" + n +
                     "</string><key>ip_address</key><array><string>10.0." + std::to_string(i % 256) +
                     ".1</string></array><key>Ethernet</key><dict><key>MAC Address</key><string>00:1b:63:aa:00:" +
                     std::to_string(i % 100) + "</string><key>MediaOptions</key><array><string>Full Duplex"
                     "</string><string>flow-control</string></array></dict><key>IPv4</key><dict><key>Addresses"
                     "</key><array><string>10.0.0.1</string></array><key>ConfigMethod</key><string>DHCP</string>"
                     "<key>Router</key><string>10.0.0.254</string><key>SubnetMasks</key><array><string>"
                     "255.255.255.0</string></array></dict><key>spnetwork_service_order</key><integer>" + n +
                     "</integer><key>type</key><string>Ethernet</string></dict>\n";
        }
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array><dict><key>_dataType"
               "</key><string>SPNetworkDataType</string><key>_items</key><array>\n" +
               items + "</array></dict></array>\n</plist>\n";
    }();
    return text;
}

void BM_ReportParse(benchmark::State &state)
{
    const std::string &bytes = report();
    for (auto _ : state) {
        CYNX2SystemProfileParser parser;
        benchmark::DoNotOptimize(parser.setSystemProfile(bytes));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ReportParse)->Unit(benchmark::kMillisecond);

void BM_PocoDOMParse(benchmark::State &state)
{
    const std::string &bytes = report();
    for (auto _ : state) {
        Poco::XML::DOMParser parser;
        Poco::AutoPtr<Poco::XML::Document> document = parser.parseString(bytes);
        benchmark::DoNotOptimize(document.get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_PocoDOMParse)->Unit(benchmark::kMillisecond);

void BM_FindProductInfoRereading(benchmark::State &state)
{
    CZQSAMMasterParser::setSAMFileForTesting(benchRoot() + "/sam.conf");
    CZQSAMMasterParser *master = CZQSAMMasterParser::getCZQSAMMasterParser();
    for (auto _ : state) {
        for (int p = 0; p < kProducts; ++p) {
            OneProduct product;
            benchmark::DoNotOptimize(master->findProductInfo("Registered " + std::to_string(p), product));
        }
    }
    state.SetItemsProcessed(state.iterations() * kProducts);
}
BENCHMARK(BM_FindProductInfoRereading)->Unit(benchmark::kMillisecond);

// One parse, an index of registered names, then the same fill per lookup.
void BM_FindProductInfoSharedParse(benchmark::State &state)
{
    CZQSAMMasterParser *master = CZQSAMMasterParser::getCZQSAMMasterParser();
    for (auto _ : state) {
        CYNX2XMLReader reader(benchRoot() + "/sam.conf", "product");
        std::map<std::string, unsigned long> index;
        Poco::XML::NodeList *products = reader.getElements();
        for (unsigned long i = 0; i < products->length(); ++i) {
            Poco::XML::NodeIterator it(products->item(i), Poco::XML::NodeFilter::SHOW_ELEMENT);
            for (Poco::XML::Node *node = it.nextNode(); node; node = it.nextNode())
                if (node->nodeName() == "registeredName") {
                    index.emplace(node->innerText(), i);
                    break;
                }
        }
        for (int p = 0; p < kProducts; ++p) {
            OneProduct product;
            auto found = index.find("Registered " + std::to_string(p));
            benchmark::DoNotOptimize(found != index.end() && master->fillProductInfo(reader, found->second, product));
        }
    }
    state.SetItemsProcessed(state.iterations() * kProducts);
}
BENCHMARK(BM_FindProductInfoSharedParse)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
