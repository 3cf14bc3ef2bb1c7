// scripts/run-session.sh as a newcomer runs it, shortened: its own output
// and temporary folders, a short scene, the build as it is. The main job
// must show the real desktop to the operator and prove the operator's
// input reached the X server; a bad environment must end with its own line
// and exit status and leave nothing behind.
#include "../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct run_result {
    int status = -1; // -1: it had to be stopped
    std::string out;
};

// Runs the script with `env` added, output (both streams) to `log`. At the
// deadline it gets SIGTERM, the signal its clean-up answers, and SIGKILL
// 30 s later.
run_result run_script(const std::vector<std::string> &env, const std::vector<std::string> &args,
                      const std::string &log, int seconds)
{
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("/bin/bash");
    argv.push_back(RUN_SESSION);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> raw;
    for (std::string &a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    run_result r;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return r;
    const int fd = int(syscall(SYS_pidfd_open, pid, 0));
    pollfd p{fd, POLLIN, 0};
    bool ended = fd >= 0 && poll(&p, 1, seconds * 1000) == 1;
    if (!ended) {
        kill(pid, SIGTERM);
        ended = fd >= 0 && poll(&p, 1, 30000) == 1;
        if (!ended)
            kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (fd >= 0)
        close(fd);
    if (ended && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.out = read_file(log);
    return r;
}

class RunSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("run-session-e2e");
        ASSERT_FALSE(root.empty());
        // The host runs as a plain user when the test runs as root: it must
        // reach its folders.
        chmod(root.c_str(), 0755);
        tmp = root + "/tmp";
        out = root + "/out";
        fs::create_directories(tmp);
        chmod(tmp.c_str(), 0755);
    }
    void TearDown() override { mirn_test::remove_temp_dir(root); }

    run_result run(const std::vector<std::string> &args, int seconds = 150)
    {
        return run_script({"BUILD_DIR=" BUILD_DIR, "TMPDIR=" + tmp, "RUN_SESSION_OUT=" + out}, args,
                          root + "/run.log", seconds);
    }
    // What the script left in its temporary folder: nothing, when it cleaned up.
    std::vector<std::string> left_behind()
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(tmp))
            names.push_back(e.path().filename().string());
        return names;
    }

    std::string root, tmp, out;
};

// The summary's lines, the two pictures and their mean difference: the
// operator saw the X server's screen, and its pointer and keys arrived;
// the X server took no client without the job's cookie.
TEST_F(RunSession, TheMainJobShowsTheDesktopToTheOperator)
{
    // Capitals and shifted signs need Shift held around them, as a user's
    // keyboard does.
    const run_result r = run({"--no-build", "--frames", "60", "--text", "Hello, World! a_b:c"});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char *line : {"run-session: summary",
                             // Another local user is turned away by the X
                             // server that the job's own clients reach.
                             "  X server          takes only the job's cookie: a client without it (",
                             "  connect time      ", "  first full frame  ",
                             "  frames a second   ", "  pointer           moved to 640,400; the X server saw it there",
                             "  keys              typed \"Hello, World! a_b:c\"; the X server got each press and release",
                             "  session ended     the operator stopped it"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(frames received   (\d+), (\d+) bytes)"))) << r.out;
    EXPECT_GE(std::stoi(m[1].str()), 1);
    EXPECT_GT(std::stoll(m[2].str()), 1000);
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(relay calls       (\d+): )"))) << r.out;
    EXPECT_GE(std::stoi(m[1].str()), 1);
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(differ by ([0-9.]+) on average)"))) << r.out;
    EXPECT_LT(std::stod(m[1].str()), 1.0) << r.out;

    // Both pictures exist and are the screen's size; the summary is kept.
    for (const char *name : {"/operator-view.png", "/desktop.png"}) {
        const std::string png = read_file(out + name);
        ASSERT_GT(png.size(), 24u) << name;
        EXPECT_EQ(png.substr(1, 3), "PNG") << name;
        const auto be32 = [&](size_t at) {
            return (unsigned(uint8_t(png[at])) << 24) | (unsigned(uint8_t(png[at + 1])) << 16) |
                   (unsigned(uint8_t(png[at + 2])) << 8) | unsigned(uint8_t(png[at + 3]));
        };
        EXPECT_EQ(be32(16), 1280u) << name;
        EXPECT_EQ(be32(20), 800u) << name;
    }
    EXPECT_NE(read_file(out + "/summary.txt").find("run-session: summary"), std::string::npos);
    EXPECT_TRUE(fs::exists(out + "/logs/host-trace.out"));
    EXPECT_TRUE(left_behind().empty());
}

// A port that is taken is named, with what to do, and nothing is left.
TEST_F(RunSession, APortInUseIsNamedAndNothingStays)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    socklen_t n = sizeof a;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &n), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));

    const run_result r = run({"--no-build", "--port", port}, 60);
    close(s);
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("run-session: port " + port + " is in use: pick another with --port N"), std::string::npos)
        << r.out;
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(RunSession, HelpIsShownBeforeAnythingRuns)
{
    const run_result r = run({"--help", "--port", "x"}, 30);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Usage: scripts/run-session.sh [options]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("run-session: building"), std::string::npos) << r.out;
}

TEST_F(RunSession, BadCommandLinesAreRefused)
{
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--frames", "0"}, "run-session: --frames needs a number of at least 1"},
        {{"--port", "x"}, "run-session: --port needs a number below 65536"},
        {{"--text"}, "run-session: --text needs a value"},
        {{"--colour"}, "run-session: unknown option --colour"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const run_result r = run(c.args, 30);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
}

} // namespace
