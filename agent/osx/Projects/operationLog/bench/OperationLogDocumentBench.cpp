// The operation-log document: records per second and the save of a
// 2,000-record document, with Poco's XMLWriter on the same tree beside it;
// and how long a save holds sMutex when the new header runs sw_vers and the
// system profiler, next to a header from cached values.
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2Settings.h"

#include <Poco/DOM/DOMWriter.h>
#include <Poco/DOM/Document.h>
#include <Poco/XML/XMLWriter.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string &benchRoot()
{
    static const std::string root = [] {
        std::string pattern = "/tmp/oplog-bench-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        namespace fs = std::filesystem;
        fs::create_directories(pattern + "/usr/local/VelmoMacAgent/conf");
        for (const auto &entry : fs::directory_iterator(CONF_FIXTURE))
            fs::copy_file(entry.path(), pattern + "/usr/local/VelmoMacAgent/conf/" + entry.path().filename().string());
        std::ofstream(pattern + "/usr/local/VelmoMacAgent/conf/data.conf")
            << "<ynx2><operationLogSaveCount>100000000</operationLogSaveCount></ynx2>";
        fs::create_directories(pattern + "/usr/bin");
        fs::create_directories(pattern + "/usr/sbin");
        fs::create_directories(pattern + "/fake");
        fs::create_directories(pattern + "/fixtures/system_profiler");
        fs::create_directories(pattern + "/System/Library/CoreServices");
        fs::copy_file(FAKE_SW_VERS, pattern + "/usr/bin/sw_vers");
        fs::copy_file(FAKE_SYSTEM_PROFILER, pattern + "/usr/sbin/system_profiler");
        fs::copy_file(std::string(FAKE_SYSTEM_PROFILER_FIXTURES) + "/SPNetworkDataType.xml",
                      pattern + "/fixtures/system_profiler/SPNetworkDataType.xml");
        fs::create_directories(pattern + "/out");
        setenv("VELMO_SYSTEM_ROOT", pattern.c_str(), 1);
        return pattern;
    }();
    return root;
}

void cachedHeader()
{
    CYNX2OperationLogXMLMaker::setHeaderSource([](const std::string &) {
        return CYNX2OperationLogXMLMaker::Header{"mac-01", "alice", "macOS 10.15.7", "192.0.2.7"};
    });
}

void addRecord(CYNX2OperationLogXMLMaker &maker, int i)
{
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    Poco::XML::Element *record = maker.addXMLElement("ynx2_operation_systems", "command", "MOUNT_DEV", nullptr);
    maker.addXMLElement("ynx2_operation_systems", "collected", "2024-05-06 09:15:00", record);
    maker.addXMLElement("ynx2_operation_systems", "utc_diftime", "540", record);
    maker.addXMLElement("ynx2_operation_systems", "device_name", "Flash Disk " + std::to_string(i), record);
    maker.addXMLElement("ynx2_operation_systems", "device_path", "/Volumes/STICK", record);
    maker.incliment_save();
}

void clearOut()
{
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(benchRoot() + "/out", ignored))
        std::filesystem::remove(entry.path(), ignored);
}

void BM_AddRecords(benchmark::State &state)
{
    benchRoot();
    cachedHeader();
    CYNX2OperationLogXMLMaker maker("log", "1.2", benchRoot() + "/out/.operation.log", nullptr);
    maker.init();
    int i = 0;
    for (auto _ : state) {
        addRecord(maker, i++);
        if (i % 2000 == 0) {
            state.PauseTiming();
            maker.init();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddRecords);

// The same records streamed by Poco's XMLWriter alone, with no document,
// lock or count: what the document costs per record above writing its XML.
void BM_XMLWriterAloneRecords(benchmark::State &state)
{
    std::ostringstream out;
    Poco::XML::XMLWriter writer(out, Poco::XML::XMLWriter::WRITE_XML_DECLARATION | Poco::XML::XMLWriter::PRETTY_PRINT);
    writer.setNewLine("\r\n");
    writer.startDocument();
    writer.startElement("", "", "ynx2");
    const auto field = [&](const char *name, const std::string &text) {
        writer.startElement("", "", name);
        writer.characters(text);
        writer.endElement("", "", name);
    };
    int i = 0;
    for (auto _ : state) {
        writer.startElement("", "", "ynx2_operation_systems");
        field("command", "MOUNT_DEV");
        field("collected", "2024-05-06 09:15:00");
        field("utc_diftime", "540");
        field("device_name", "Flash Disk " + std::to_string(i++));
        field("device_path", "/Volumes/STICK");
        writer.endElement("", "", "ynx2_operation_systems");
        if (i % 2000 == 0) {
            state.PauseTiming();
            out.str(std::string());
            state.ResumeTiming();
        }
    }
    writer.endElement("", "", "ynx2");
    writer.endDocument();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XMLWriterAloneRecords);

void BM_Save2000Records(benchmark::State &state)
{
    benchRoot();
    cachedHeader();
    CYNX2OperationLogXMLMaker maker("log", "1.2", benchRoot() + "/out/.operation.log", nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        clearOut();
        maker.init();
        for (int i = 0; i < 2000; ++i)
            addRecord(maker, i);
        state.ResumeTiming();
        benchmark::DoNotOptimize(maker.saveXML(false));
    }
}
BENCHMARK(BM_Save2000Records)->Unit(benchmark::kMillisecond);

void BM_PocoXMLWriter2000Records(benchmark::State &state)
{
    benchRoot();
    cachedHeader();
    CYNX2OperationLogXMLMaker maker("log", "1.2", benchRoot() + "/out/.operation.log", nullptr);
    maker.init();
    for (int i = 0; i < 2000; ++i)
        addRecord(maker, i);
    Poco::XML::DOMWriter writer;
    writer.setNewLine("\r\n");
    writer.setOptions(Poco::XML::XMLWriter::WRITE_XML_DECLARATION | Poco::XML::XMLWriter::PRETTY_PRINT);
    for (auto _ : state) {
        std::ofstream out(benchRoot() + "/out/poco.log", std::ios::trunc);
        writer.writeNode(out, maker.getDocument());
    }
}
BENCHMARK(BM_PocoXMLWriter2000Records)->Unit(benchmark::kMillisecond);

// The whole save runs under sMutex: its time is the mutex's hold time.
void saveHold(benchmark::State &state, bool cached)
{
    benchRoot();
    if (cached)
        cachedHeader();
    else
        CYNX2OperationLogXMLMaker::setHeaderSource(nullptr);
    CYNX2OperationLogXMLMaker maker("log", "1.2", benchRoot() + "/out/.operation.log", "alice");
    maker.init();
    for (auto _ : state) {
        state.PauseTiming();
        clearOut();
        addRecord(maker, 0);
        state.ResumeTiming();
        benchmark::DoNotOptimize(maker.saveXML(false));
    }
}
void BM_SaveHoldWithHeaderTools(benchmark::State &state) { saveHold(state, false); }
void BM_SaveHoldWithCachedHeader(benchmark::State &state) { saveHold(state, true); }
BENCHMARK(BM_SaveHoldWithHeaderTools)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveHoldWithCachedHeader)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
