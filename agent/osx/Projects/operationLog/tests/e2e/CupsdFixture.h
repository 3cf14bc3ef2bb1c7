#pragma once
// A private print server for one test: cupsd with its own configuration,
// spool and state in `dir`, listening on 127.0.0.1 at a free port, file
// devices allowed and job values public (requests carry no login), one raw
// queue "null" named "Office Printer" that prints to /dev/null. CUPS_SERVER
// points this process at it. Stopped by its pid; every wait is bounded.
#include "XvfbFixture.h"

#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

extern char **environ;

namespace oplog_test {

inline int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// Runs `argv` and waits (bounded); its exit status, -1 when it failed to run.
inline int runTool(const std::vector<std::string> &args, int seconds = 20)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    for (int i = 0; i < seconds * 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    stopChild(pid);
    return -1;
}

class CupsdServer
{
public:
    explicit CupsdServer(const std::string &dir) : mDir(dir)
    {
        if (access("/usr/sbin/cupsd", X_OK) != 0 || access("/usr/sbin/lpadmin", X_OK) != 0)
            return;
        mPort = freePort();
        for (const char *sub : {"/conf", "/spool", "/state", "/cache", "/log", "/tmp"})
            std::filesystem::create_directories(dir + sub);
        // cupsd runs its helpers as lp: every folder above must let it in.
        // Bits are only added, never taken: a shared folder above (the
        // temporary folder, 1777) keeps what other tests and users rely on.
        for (std::filesystem::path p = dir; p != p.root_path(); p = p.parent_path()) {
            struct stat st {};
            if (stat(p.c_str(), &st) == 0)
                chmod(p.c_str(), (st.st_mode & 07777) | 0755);
        }
        std::ofstream(dir + "/conf/cupsd.conf")
            << "Listen 127.0.0.1:" << mPort << "\n"
            << "LogLevel warn\nWebInterface No\nBrowsing Off\nDefaultAuthType None\nPreserveJobHistory Yes\n"
            << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
            << "<Policy default>\n  JobPrivateAccess all\n  JobPrivateValues none\n"
            << "  SubscriptionPrivateAccess all\n  SubscriptionPrivateValues none\n"
            << "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
        std::ofstream(dir + "/conf/cups-files.conf")
            << "FileDevice Yes\nServerRoot " << dir << "/conf\nRequestRoot " << dir << "/spool\nStateDir " << dir
            << "/state\nCacheDir " << dir << "/cache\nTempDir " << dir << "/tmp\nErrorLog " << dir
            << "/log/error_log\nAccessLog " << dir << "/log/access_log\nPageLog " << dir << "/log/page_log\n";
        mPid = fork();
        if (mPid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", (dir + "/conf/cupsd.conf").c_str(), "-s",
                  (dir + "/conf/cups-files.conf").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        mServer = "127.0.0.1:" + std::to_string(mPort);
        setenv("CUPS_SERVER", mServer.c_str(), 1);
        // Ready once the queue can be made.
        for (int i = 0; i < 100 && !mReady; ++i) {
            mReady = runTool({"/usr/sbin/lpadmin", "-h", mServer, "-p", "null", "-D", "Office Printer", "-v",
                              "file:///dev/null", "-m", "raw", "-E"}) == 0;
            if (!mReady)
                usleep(100000);
        }
    }
    ~CupsdServer()
    {
        stopChild(mPid);
        unsetenv("CUPS_SERVER");
    }
    bool ok() const { return mReady; }
    const std::string &server() const { return mServer; }
    // Prints `file` as `user` with `title`; lp's exit status.
    int print(const std::string &user, const std::string &title, const std::string &file) const
    {
        return runTool({"/usr/bin/lp", "-h", mServer, "-U", user, "-d", "null", "-t", title, file});
    }

private:
    std::string mDir;
    int mPort = 0;
    pid_t mPid = -1;
    std::string mServer;
    bool mReady = false;
};

} // namespace oplog_test
