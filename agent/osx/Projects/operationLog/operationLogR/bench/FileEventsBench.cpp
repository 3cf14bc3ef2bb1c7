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
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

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

// Real file operations seen through fanotify (root only): 500 files made
// and removed in a watched folder per iteration, the operations themselves
// untimed. Once through the source into records, once by a bare read loop
// on a fanotify descriptor with the same mark that only walks the events.
constexpr int kFiles = 500;

// Then makes "<dir>/end" (removed at the next call): its creation is the
// batch's last event.
std::string makeAndRemoveFiles(const std::string &dir)
{
    const std::string end = dir + "/end";
    ::unlink(end.c_str());
    for (int i = 0; i < kFiles; ++i) {
        const int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
    }
    for (int i = 0; i < kFiles; ++i)
        ::unlink((dir + "/f" + std::to_string(i)).c_str());
    ::close(::open(end.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    return end;
}

const std::string &watchedDir()
{
    static const std::string dir = [] {
        const std::string path = benchRoot() + "/watched";
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

// With and without the name of each event's process (read from /proc as the
// event is taken, checked against the event's pidfd): the lookup's cost.
void fanotifyToRecords(benchmark::State &state, bool processNames)
{
    auto source = CYNX2FSEventSource::newFanotifySource(watchedDir(), processNames);
    if (geteuid() != 0 || source->open() != 0) {
        state.SkipWithError("fanotify needs root");
        return;
    }
    CYNX2OperationLogXMLMaker maker("log", "1.2", benchRoot() + "/.operation.log", nullptr);
    maker.init();
    CYNX2OperationLoggerX::setXMLMaker(&maker);
    CYNX2FileSystemLogX logger;
    logger.setIgnoreFile(benchRoot() + "/ignore.conf");
    std::vector<char> buffer(CYNX2FileSystemLogX::READ_SIZE);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string last = makeAndRemoveFiles(watchedDir());
        state.ResumeTiming();
        // Until the batch's end came through (bounded: 200 empty reads).
        for (int idle = 0; idle < 200;) {
            const ssize_t n = source->read(buffer.data(), buffer.size(), 10);
            if (n <= 0) {
                ++idle;
                continue;
            }
            logger.processFSE(buffer.data(), static_cast<size_t>(n));
            if (std::string_view(buffer.data(), static_cast<size_t>(n)).rfind(last) != std::string_view::npos)
                break;
        }
        state.PauseTiming();
        {
            std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
            maker.initOnly();
        }
        state.ResumeTiming();
    }
    CYNX2OperationLoggerX::setXMLMaker(nullptr);
    state.SetItemsProcessed(state.iterations() * kFiles * 2);
}
void FanotifyToRecords(benchmark::State &state) { fanotifyToRecords(state, true); }
void FanotifyToRecordsWithoutProcessNames(benchmark::State &state) { fanotifyToRecords(state, false); }
BENCHMARK(FanotifyToRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(FanotifyToRecordsWithoutProcessNames)->Unit(benchmark::kMillisecond);

void RawFanotifyReadLoop(benchmark::State &state)
{
    const int fd = geteuid() == 0 ? fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                                                  O_RDONLY | O_CLOEXEC)
                                  : -1;
    if (fd < 0 || fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_ONDIR,
                                AT_FDCWD, watchedDir().c_str()) != 0) {
        if (fd >= 0)
            ::close(fd);
        state.SkipWithError("fanotify needs root");
        return;
    }
    alignas(fanotify_event_metadata) char chunk[64 * 1024];
    const std::string lastName = "end";
    for (auto _ : state) {
        state.PauseTiming();
        makeAndRemoveFiles(watchedDir());
        state.ResumeTiming();
        size_t events = 0;
        for (int idle = 0; idle < 200;) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 10) <= 0) {
                ++idle;
                continue;
            }
            ssize_t left = ::read(fd, chunk, sizeof chunk);
            bool done = false;
            for (auto *event = reinterpret_cast<fanotify_event_metadata *>(chunk); left > 0 && FAN_EVENT_OK(event, left);
                 event = FAN_EVENT_NEXT(event, left)) {
                ++events;
                const auto *info = reinterpret_cast<const fanotify_event_info_fid *>(event + 1);
                const auto *handle = reinterpret_cast<const file_handle *>(info->handle);
                const char *name = reinterpret_cast<const char *>(handle->f_handle) + handle->handle_bytes;
                done = done || ((event->mask & FAN_CREATE) && lastName == name);
            }
            if (done)
                break;
        }
        benchmark::DoNotOptimize(events);
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * kFiles * 2);
}
BENCHMARK(RawFanotifyReadLoop)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
