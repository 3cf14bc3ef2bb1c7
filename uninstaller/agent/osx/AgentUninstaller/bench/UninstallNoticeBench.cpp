// The uninstall notice ("LOG" with its body, then "DELETEID") over loopback
// TLS to the stand-in manager server, next to curl posting the same requests.
#include "ManagerServer.h"
#include "TestPki.h"
#include "UninstallNetSender.h"
#include "UninstallXMLCreater.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    std::string root, pki, url, bodyFile, body;
    std::unique_ptr<manager_server::ManagerServer> server;

    Environment()
    {
        std::string pattern = (fs::temp_directory_path() / "velmo-notice-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        root = pattern;
        ::setenv("VELMO_SYSTEM_ROOT", root.c_str(), 1);
        fs::create_directories(root + "/var/log/VelmoMacAgent");
        pki = root + "/pki";
        fs::create_directories(pki);
        fs::create_directories(root + "/usr/local/VelmoMacAgent/conf");
        std::string error;
        if (!manager_server::makeTestPki(pki, error))
            std::abort();
        fs::copy_file(pki + "/ca.pem", root + "/usr/local/VelmoMacAgent/conf/manager-ca.pem");
        manager_server::ManagerServer::Options options;
        options.certFile = pki + "/localhost.pem";
        options.keyFile = pki + "/localhost.key";
        server = std::make_unique<manager_server::ManagerServer>(options);
        if (!server->start(error))
            std::abort();
        url = "https://localhost:" + std::to_string(server->port()) + "/velmomacserver";
        body = uninstall::CYNX2XMLCreater::computerName("alices-mac", "Mac OS X 10.15.7", "alice", "192.0.2.7");
        bodyFile = root + "/body.xml";
        std::ofstream(bodyFile, std::ios::binary) << body;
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

std::vector<std::string> curlArgs(const std::string &type, bool withBody)
{
    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "--cacert", env().pki + "/ca.pem",
                                     "-H", "X-YNX2-VERSION: 2.0", "-H", "Content-Type: application/ynx+xml",
                                     "-H", "X-YNX2-REQUEST: " + type, "-H", "X-YNX2-COMPUTERID: C-1",
                                     "-H", "X-YNX2-AGENTID: A-1", "-H", "X-YNX2-AGENTVERSION: 9.3.20"};
    if (withBody)
        args.insert(args.end(), {"-H", "X-YNX2-AGENTOSNAME: Mac OS X 10.15.7", "-H", "X-YNX2-NAME: alices-mac",
                                 "--data-binary", "@" + env().bodyFile});
    else
        args.insert(args.end(), {"-X", "POST", "-H", "Content-Length: 0"});
    args.push_back(env().url);
    return args;
}

void BM_NoticeByTheUninstaller(benchmark::State &state)
{
    for (auto _ : state) {
        const bool log = uninstall::CYNX2NetSender::sendSystemIdentifies(
            env().url, "LOG", "C-1", "A-1", "9.3.20", std::string("Mac OS X 10.15.7"), std::string("alices-mac"),
            env().body);
        const bool deleted = uninstall::CYNX2NetSender::sendSystemIdentifies(env().url, "DELETEID", "C-1", "A-1",
                                                                             "9.3.20", std::nullopt, std::nullopt,
                                                                             std::nullopt);
        if (!log || !deleted)
            state.SkipWithError("request refused");
    }
}
BENCHMARK(BM_NoticeByTheUninstaller)->Unit(benchmark::kMillisecond);

void BM_NoticeByCurl(benchmark::State &state)
{
    for (auto _ : state) {
        if (runCurl(curlArgs("LOG", true)) != 0 || runCurl(curlArgs("DELETEID", false)) != 0)
            state.SkipWithError("curl failed");
    }
}
BENCHMARK(BM_NoticeByCurl)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
