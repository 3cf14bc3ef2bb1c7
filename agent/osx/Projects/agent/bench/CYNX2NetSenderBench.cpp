// Requests over loopback TLS to the stand-in manager server, next to curl
// posting the same body to the same server, and the operation-log merge of
// 1,000 files of 40 KB.
//
//   agent-daemon-bench --benchmark_filter=Marge   (alone, for its peak memory)
#include "CYNX2NetSender.h"
#include "CYNX2SendTimer.h"
#include "ManagerServer.h"
#include "TestPki.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

struct Environment
{
    std::string root;
    std::string pki;
    std::unique_ptr<manager_server::ManagerServer> server;
    std::string url;

    Environment()
    {
        std::string pattern = (fs::temp_directory_path() / "velmo-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        root = pattern;
        ::setenv("VELMO_SYSTEM_ROOT", root.c_str(), 1);
        fs::create_directories(root + "/var/log/VelmoMacAgent");
        fs::create_directories(root + "/var/spool/VelmoMacAgent");
        pki = root + "/pki";
        fs::create_directories(pki);
        std::string error;
        if (!manager_server::makeTestPki(pki, error))
            std::abort();
        manager_server::ManagerServer::Options options;
        options.certFile = pki + "/localhost.pem";
        options.keyFile = pki + "/localhost.key";
        server = std::make_unique<manager_server::ManagerServer>(options);
        if (!server->start(error))
            std::abort();
        url = "https://localhost:" + std::to_string(server->port()) + "/velmomacserver/";
        CYNX2NetSender::setTrustFile(pki + "/ca.pem");
    }
    ~Environment()
    {
        server.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Environment &env()
{
    static Environment instance;
    return instance;
}

const std::string &tenMegabytes()
{
    static const std::string body = [] {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"1.2\" type=\"log\">\r\n";
        while (text.size() < 10 * 1000 * 1000)
            text += "<ynx2_operation_systems>\r\n\t<event>wake</event>\r\n</ynx2_operation_systems>\r\n";
        return text + "</ynx2>\r\n";
    }();
    return body;
}

int runCurl(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> curlArgs(const std::string &type, const std::string &bodyFile)
{
    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "--cacert", env().pki + "/ca.pem",
                                     "-H", "X-YNX2-REQUEST: " + type, "-H", "Content-Type: application/ynx+xml"};
    if (bodyFile.empty()) {
        args.insert(args.end(), {"-X", "POST"});
    } else {
        args.insert(args.end(), {"--data-binary", "@" + bodyFile});
    }
    args.push_back(env().url);
    return args;
}

void BM_BodylessRequest(benchmark::State &state)
{
    const std::string type = "SETTINGINFO";
    for (auto _ : state) {
        CYNX2NetSender sender(env().url, type, nullptr, 0);
        if (sender.run(nullptr) != 0)
            state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_BodylessRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BodylessRequestCurl(benchmark::State &state)
{
    const auto args = curlArgs("SETTINGINFO", "");
    for (auto _ : state)
        if (runCurl(args) != 0)
            state.SkipWithError("curl failed");
}
BENCHMARK(BM_BodylessRequestCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogUpload10MB(benchmark::State &state)
{
    const std::string type = "LOG";
    const std::string &body = tenMegabytes();
    for (auto _ : state) {
        CYNX2NetSender sender(env().url, type, body.data(), static_cast<int64_t>(body.size()));
        if (sender.run(nullptr) != 0)
            state.SkipWithError("upload failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_LogUpload10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogUpload10MBCurl(benchmark::State &state)
{
    const std::string file = env().root + "/body.log";
    std::ofstream(file, std::ios::binary) << tenMegabytes();
    const auto args = curlArgs("LOG", file);
    for (auto _ : state)
        if (runCurl(args) != 0)
            state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tenMegabytes().size()));
}
BENCHMARK(BM_LogUpload10MBCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Marge1000Files40KB(benchmark::State &state)
{
    const std::string spool = env().root + "/var/spool/VelmoMacAgent/";
    std::string records;
    while (records.size() < 40000)
        records += "\t<ynx2_operation_applications>\r\n\t\t<name>Safari &amp; Mail</name>\r\n"
                   "\t\t<path>/Applications/Safari.app</path>\r\n\t</ynx2_operation_applications>\r\n";
    const std::string file = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"1.2\" type=\"log\">\r\n"
                             "\t<ynx2_operation_logs>\r\n\t\t<user_name>alice</user_name>\r\n"
                             "\t</ynx2_operation_logs>\r\n" +
                             records + "</ynx2>\r\n";
    CYNX2SendTimer::MargeOptions options;
    options.spoolDir = spool;
    options.capacityKB = 1000;
    options.allowedOwner = [](const std::string &, uid_t &owner) {
        owner = ::geteuid();
        return true;
    };
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(spool + "marge");
        std::list<std::string> paths;
        for (int i = 0; i < 1000; ++i) {
            paths.push_back(spool + "operation" + std::to_string(i) + ".log");
            std::ofstream(paths.back(), std::ios::binary) << file;
        }
        state.ResumeTiming();
        CYNX2SendTimer::margeFiles(paths, options);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Marge1000Files40KB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
