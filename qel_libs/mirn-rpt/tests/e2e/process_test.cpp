#include "child_program.h"
#include "e2e_support.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/signals.h>
#include <mirn-rpt/core/sysmon.h>
#include <mirn-rpt/data/process.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <vector>

namespace {

using e2e::child;

using e2e::root_test;
using ProcessE2E = root_test;

TEST_F(ProcessE2E, SystemReportsExitStatusSignalAndMissingProgram)
{
    struct row {
        std::string program;
        std::vector<std::string> args;
        int expected;
    };
    const row rows[] = {
        {child, {"exit", "3"}, 3},
        {child, {"term"}, -15},
        {root + "/no/such/program", {}, -9},
    };
    for (const auto &r : rows)
        EXPECT_EQ(mirn::process::system(r.program, r.args, 10), r.expected) << r.args.size();
}

TEST_F(ProcessE2E, SystemTimeOutKillsTheChildAndLeavesNoZombie)
{
    try {
        mirn::process::system(child, {"sleep", "10"}, 2);
        FAIL() << "no time-out";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), ":Error in 'system'");
    }
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessE2E, DetachedStartOutlivesItsStarterInANewSession)
{
    const std::string marker = root + "/tmp/outlive";
    // The starter starts a detached copy and exits at once.
    ASSERT_EQ(mirn::process::system(child, {"launch", marker}, 10), 0);
    ASSERT_TRUE(e2e::wait_for_file(root + "/tmp", "outlive", 10000));
    std::istringstream in(e2e::read_all(marker));
    pid_t pid = 0, sid = 0;
    in >> pid >> sid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0) << "the detached program ended with its starter";
    EXPECT_NE(sid, getsid(0));
    kill(pid, SIGKILL);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // not our child
}

TEST_F(ProcessE2E, ReadGivesOutputThenEndAndKillsASilentChild)
{
    {
        mirn::process p(child, {"echo", "a\n"});
        std::string out;
        EXPECT_TRUE(p.read(&mirn::process::string_reader, &out, 10));
        EXPECT_EQ(out, "a\n");
        EXPECT_FALSE(p.read(&mirn::process::string_reader, &out, 10));
        long long code = -1;
        EXPECT_TRUE(p.wait(10, &code));
        EXPECT_EQ(code, 0);
    }
    mirn::process quiet(child, {"sleep", "20"});
    EXPECT_THROW(quiet.read(nullptr, nullptr, 1), mirn::exception);
    EXPECT_EQ(quiet.exit_code(), -9);
    EXPECT_TRUE(quiet.done());
    EXPECT_FALSE(quiet.read(nullptr, nullptr, 1)); // the killed child's output has ended
}

TEST_F(ProcessE2E, ChildRunsInTheAskedDirectoryWithOnlyTheKeptDescriptors)
{
    const std::string parent = child.substr(0, child.rfind('/'));
    const std::string grand = parent.substr(0, parent.rfind('/'));
    ASSERT_EQ(chdir(grand.c_str()), 0);
    const std::string relative = parent.substr(grand.size() + 1) + "/mirn-e2e-child";

    std::string work = root + "/tmp";
    mirn::process::options o;
    o.working_dir = &work;
    mirn::process p;
    p.init_(relative, {"pwd"}, o);
    std::string out;
    while (p.read(&mirn::process::string_reader, &out, 10)) {
    }
    EXPECT_EQ(out, work + " " + child);

    mirn::process::options d;
    d.run_in_program_dir = true;
    mirn::process in_dir;
    in_dir.init_(child, {"pwd"}, d);
    out.clear();
    while (in_dir.read(&mirn::process::string_reader, &out, 10)) {
    }
    EXPECT_EQ(out, parent + " ./mirn-e2e-child");

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::set<int> keep{fds[0]};
    mirn::process::options k;
    k.keep_fds = &keep;
    mirn::process q;
    q.init_(child, {"fds", std::to_string(fds[0]), std::to_string(fds[1])}, k);
    out.clear();
    while (q.read(&mirn::process::string_reader, &out, 10)) {
    }
    EXPECT_EQ(out, std::to_string(fds[0]) + "=1 " + std::to_string(fds[1]) + "=0 ");
    close(fds[0]);
    close(fds[1]);
}

struct collected {
    std::mutex m;
    std::vector<std::string> lines;
    int pid = 0;
    mirn::semaphore done{10, 0};
};

struct collector : mirn::process::capture_output {
    explicit collector(collected *c) : c(c) {}
    ~collector() override { c->done.post(); }
    void output(const char *d, int n) override
    {
        std::lock_guard<std::mutex> l(c->m);
        c->lines.emplace_back(d, static_cast<size_t>(n));
    }
    void pid(int p) override { c->pid = p; }
    collected *c;
};

TEST_F(ProcessE2E, CaptureTaskHandsLinesToTheCaptureOnThePool)
{
    mirn::thread_pool pool(2, 1000);
    collected c;
    mirn::process::options o;
    o.out_executor = pool.as_executor();
    o.out_capture = new mirn::process::capture_output_lines(new collector(&c));
    mirn::process p;
    p.init_(child, {"echo", "one\r\ntwo\nthree"}, o);
    EXPECT_EQ(o.out_capture, nullptr);
    EXPECT_THROW(p.read(nullptr, nullptr, 1), mirn::exception); // output belongs to the task
    ASSERT_TRUE(c.done.wait_ms(10000));
    EXPECT_EQ(c.lines, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(c.pid, p.pid());

    mirn::process::options bad;
    bad.out_capture = new collector(&c);
    mirn::process q;
    EXPECT_THROW(q.init_(child, {"exit", "0"}, bad), mirn::exception);
    delete bad.out_capture;
}

TEST_F(ProcessE2E, OpenGoesToTheOpenToolWithTheTargetAfterDoubleDash)
{
    ASSERT_EQ(symlink(MIRN_FAKE_OPEN, (root + "/usr/bin/open").c_str()), 0);
    mirn::generic_open("-a Terminal");
    ASSERT_TRUE(e2e::wait_for_file(root + "/var/log", "open.args", 10000));
    EXPECT_EQ(e2e::read_all(root + "/var/log/open.args"), "--\n-a Terminal\n");
}

TEST_F(ProcessE2E, SystemNameComesFromTheProfilerOrFallsBackToUname)
{
    ASSERT_EQ(symlink(MIRN_FAKE_SYSTEM_PROFILER, (root + "/usr/sbin/system_profiler").c_str()), 0);
    const std::string uname_form = mirn::run_uname("-s") + " " + mirn::run_uname("-r") + ", " + mirn::run_uname("-v");
    EXPECT_EQ(mirn::osname(true), uname_form); // no fixture: no "System Version"
    ASSERT_EQ(mkdir((root + "/fixtures").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/fixtures/system_profiler").c_str(), 0755), 0);
    std::ofstream(root + "/fixtures/system_profiler/SPSoftwareDataType.txt")
        << "Software:\n\n    System Software Overview:\n\n      System Version: macOS 13.1 (22C65)\n"
           "      Kernel Version: Darwin 22.2.0\n";
    EXPECT_EQ(mirn::osname(true), "macOS 13.1 (22C65)");
    EXPECT_EQ(mirn::osname(false), uname_form);

    long long code = -1;
    const std::string arch = mirn::process::system_immediate("uname", {"-m"}, &code, 10);
    EXPECT_EQ(arch, mirn::os_arch() + "\n");
    // 0 only when the child had already ended as its output ended.
    EXPECT_TRUE(code == 0 || code == -1) << code;
}

TEST_F(ProcessE2E, CommandOutputReachesTheAppenderInBlocks)
{
    std::vector<size_t> blocks;
    mirn::appender a{[](void *c, const char *, size_t n) { static_cast<std::vector<size_t> *>(c)->push_back(n); },
                     &blocks};
    EXPECT_EQ(mirn::popen_readall_noerr(a, child, {"bytes", "20000"}), 0);
    size_t total = 0;
    for (size_t b : blocks) {
        EXPECT_LE(b, 8192u);
        total += b;
    }
    EXPECT_EQ(total, 20000u);
    EXPECT_EQ(mirn::popen_readall_noerr(a, child, {"exit", "4"}), 4);
}

} // namespace
