// The file-operation logger's processing of one read: 100,000 encoded events
// classified against 20 ignore patterns into a document, next to a bare walk
// over the same bytes that only finds the events and their paths.
#include "CFSEventEncoder.h"
#include "CYNX2FSEventSource.h"
#include "CYNX2FileSystemLogX.h"
#include "CYNX2Logger.h"
#include "CYNX2OperationLogXMLMaker.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int kEvents = 100000;

const std::string &benchRoot()
{
    static const std::string root = [] {
        std::string pattern = "/tmp/oplog-r-bench-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        namespace fs = std::filesystem;
        fs::create_directories(pattern + "/usr/local/VelmoMacAgent/conf");
        std::ofstream(pattern + "/usr/local/VelmoMacAgent/conf/data.conf")
            << "<ynx2><operationLogSaveCount>100000000</operationLogSaveCount></ynx2>";
        std::string ignores = "<ynx2>";
        for (int i = 0; i < 10; ++i)
            ignores += "<logPath>/Library/Caches/app" + std::to_string(i) + "/</logPath>";
        for (int i = 0; i < 5; ++i)
            ignores += "<logPath>*.tmp" + std::to_string(i) + "</logPath>";
        for (int i = 0; i < 5; ++i)
            ignores += "<logPath>^/private/var/folder" + std::to_string(i) + "/</logPath>";
        std::ofstream(pattern + "/ignore.conf") << ignores << "</ynx2>";
        setenv("VELMO_SYSTEM_ROOT", pattern.c_str(), 1);
        CYNX2Logger::setLogFile(pattern + "/agent.log");
        CYNX2OperationLogXMLMaker::setHeaderSource([](const std::string &) {
            return CYNX2OperationLogXMLMaker::Header{"mac", "alice", "macOS", "192.0.2.1"};
        });
        return pattern;
    }();
    return root;
}

const std::string &stream()
{
    static const std::string bytes = [] {
        CFSEventEncoder e;
        for (int i = 0; i < kEvents; ++i) {
            const std::string n = std::to_string(i % 1000);
            switch (i % 5) {
            case 0: e.event(fse::CREATE_FILE, 1, "/Users/alice/Documents/file" + n + ".txt"); break;
            case 1: e.event(fse::CONTENT_MODIFIED, 1, "/Users/alice/Documents/file" + n + ".txt"); break;
            case 2: e.event(fse::RENAME, 1, "/Users/alice/Documents/file" + n + ".txt", "/Users/alice/Docs/f" + n); break;
            case 3: e.event(fse::DELETE, 1, "/Users/alice/Library/Caches/app3/blob" + n); break;
            default: e.event(fse::CHOWN, 1, "/private/var/folder9/x" + n); break;
            }
        }
        return e.take();
    }();
    return bytes;
}

void ProcessFSEWithClassification(benchmark::State &state)
{
    benchRoot();
    const std::string &bytes = stream();
    CYNX2OperationLogXMLMaker maker("log", "1.2", benchRoot() + "/.operation.log", nullptr);
    maker.init();
    CYNX2OperationLoggerX::setXMLMaker(&maker);
    for (auto _ : state) {
        CYNX2FileSystemLogX logger;
        logger.setIgnoreFile(benchRoot() + "/ignore.conf");
        logger.processFSE(bytes);
        state.PauseTiming();
        {
            std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
            maker.initOnly();
        }
        state.ResumeTiming();
    }
    CYNX2OperationLoggerX::setXMLMaker(nullptr);
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(ProcessFSEWithClassification)->Unit(benchmark::kMillisecond);

void BareParse(benchmark::State &state)
{
    const std::string &bytes = stream();
    for (auto _ : state) {
        size_t events = 0, pathBytes = 0, at = 0;
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
        while (at + 8 <= bytes.size()) {
            at += 8;
            for (;;) {
                const uint16_t type = uint16_t(p[at] | p[at + 1] << 8);
                if (type == fse::ARG_DONE) {
                    at += 2;
                    break;
                }
                const uint16_t length = uint16_t(p[at + 2] | p[at + 3] << 8);
                if (type == fse::ARG_STRING)
                    pathBytes += strnlen(bytes.data() + at + 4, length);
                at += 4 + length;
            }
            ++events;
        }
        benchmark::DoNotOptimize(events);
        benchmark::DoNotOptimize(pathBytes);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BareParse)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
