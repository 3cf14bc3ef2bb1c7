/*
 * Starts the helper program in modes that crash it and examines what it leaves behind: its exit
 * code, its report files and their permissions. A negative exit code is the number of the signal
 * that ended the process, so -9 means SIGKILL and -11 SIGSEGV. Report names are built from the
 * program name and the pid, which is why tests take the pid before waiting. Each test works under
 * the fixture's root directory.
 */
#include "child_program.h"
#include "e2e_support.h"

#include <mirn-rpt/data/process.h>

#include <regex>
#include <vector>

namespace {

using e2e::child;
using CrashE2E = e2e::root_test;

// Blank lines are kept as empty strings, which the tests use as block ends; a final newline adds
// no extra entry.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

TEST_F(CrashE2E, CrashingChildWritesPrivateCrashAndMiniReports)
{
    // Matches an index, an address, a module in brackets and a decimal offset, for example " 3 -
    // 0x4f2a [/bin/app] +18".
    const std::regex frame(R"( {0,2}\d{1,2} - +0x[0-9a-f]+ \[[^\]]+\] \+\d+)");
    const std::regex image(R"( *0x[0-9a-f]+ - +0x[0-9a-f]+ .+)");
    for (const std::string mode : {"crash", "abort"}) {
        SCOPED_TRACE(mode);
        const std::string dir = root + "/reports-" + mode;
        mirn::process p(child, {mode, dir});
        const int pid = p.pid();
        long long code = 0;
        ASSERT_TRUE(p.wait(30, &code));
        EXPECT_EQ(code, -9); // the handler ends the process with SIGKILL

        struct stat st{};
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        // The test never creates this directory, so the mode seen here is the one the child gave
        // it.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const std::string base = dir + "/mirn-e2e-child." + std::to_string(pid);
        ASSERT_TRUE(e2e::exists(base + ".crash"));
        ASSERT_EQ(stat((base + ".crash").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(e2e::exists(base + ".core"));

        const auto crash = lines_of(e2e::read_all(base + ".crash"));
        const auto mini = lines_of(e2e::read_all(base + ".minicrash"));
        // The least possible report is a heading, one frame and the closing blank line.
        ASSERT_GE(mini.size(), 3u);
        EXPECT_TRUE(std::regex_match(mini[0], std::regex(R"(Thread \d+ Crashed:)"))) << mini[0];
        bool own_frame = false;
        size_t i = 1;
        for (; i < mini.size() && !mini[i].empty(); ++i) {
            EXPECT_TRUE(std::regex_match(mini[i], frame)) << mini[i];
            own_frame = own_frame || mini[i].find("[" + child + "]") != std::string::npos;
        }
        // abort stops inside the C library, built without frame pointers
        if (mode == "crash") {
            EXPECT_TRUE(own_frame) << "no frame inside the crashing program";
        }
        // i stopped at the blank line, so this also fails when anything follows it.
        EXPECT_EQ(i + 1, mini.size()); // one thread block and its blank line

        // Every thread appears in the crash file; the idle one too.
        int threads = 0, crashed = 0;
        size_t k = 0;
        // Stops at the images heading. Until then a line must be a thread heading, blank or a
        // well-formed frame.
        for (; k < crash.size() && crash[k] != "Binary Images:"; ++k) {
            if (std::regex_match(crash[k], std::regex(R"(Thread \d+:)"))) {
                ++threads;
            } else if (std::regex_match(crash[k], std::regex(R"(Thread \d+ Crashed:)"))) {
                ++crashed;
            } else if (!crash[k].empty()) {
                EXPECT_TRUE(std::regex_match(crash[k], frame)) << crash[k];
            }
        }
        EXPECT_EQ(crashed, 1);
        // The child starts an idle thread before it crashes, so at least one thread besides the
        // crashed one is expected.
        EXPECT_GE(threads, 1);
        // Fails here if the heading was never found, before the next loop steps past it.
        ASSERT_LT(k, crash.size());
        bool exe_listed = false;
        for (++k; k < crash.size() && !crash[k].empty(); ++k) {
            EXPECT_TRUE(std::regex_match(crash[k], image)) << crash[k];
            // The leading space ties the match to the start of the path column.
            exe_listed = exe_listed || crash[k].find(" " + child) != std::string::npos;
        }
        EXPECT_TRUE(exe_listed);
    }
}

TEST_F(CrashE2E, StackOverflowOnALibraryThreadIsReported)
{
    const std::string dir = root + "/reports";
    mirn::process p(child, {"overflow", dir});
    const int pid = p.pid();
    long long code = 0;
    ASSERT_TRUE(p.wait(30, &code));
    EXPECT_EQ(code, -9); // the handler ran, on a stack of its own
    const auto mini = lines_of(e2e::read_all(dir + "/mirn-e2e-child." + std::to_string(pid) + ".minicrash"));
    // A heading and at least one more line are enough; how deep the overflowing stack can be
    // walked is left open.
    ASSERT_GE(mini.size(), 2u);
    EXPECT_TRUE(std::regex_match(mini[0], std::regex(R"(Thread \d+ Crashed:)"))) << mini[0];
}

TEST_F(CrashE2E, LimitedNamesNeverOverwriteEarlierReports)
{
    const std::string dir = root + "/reports";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Occupies the ten names ending in 0 to 9, so a child run with "limit" finds none free. It
    // must then write no report at all, yet still end with SIGKILL.
    for (int d = 0; d < 10; ++d)
        std::ofstream(dir + "/mirn-e2e-child." + std::to_string(d) + ".crash") << "old";
    mirn::process p(child, {"crash", dir, "limit"});
    long long code = 0;
    ASSERT_TRUE(p.wait(30, &code));
    EXPECT_EQ(code, -9);
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(e2e::read_all(dir + "/mirn-e2e-child." + std::to_string(n) + ".crash"), "old");
        EXPECT_FALSE(e2e::exists(dir + "/mirn-e2e-child." + std::to_string(n) + ".minicrash"));
    }
}

TEST_F(CrashE2E, CoreFileOnRequestLeavesTheEndToTheKernel)
{
    const std::string dir = root + "/reports";
    // "core" makes the child enable core files. The mini report must still be written before the
    // fault ends the process.
    mirn::process p(child, {"crash", dir, "core"});
    const int pid = p.pid();
    long long code = 0;
    ASSERT_TRUE(p.wait(30, &code));
    EXPECT_EQ(code, -11); // the fault again, now with the default action
    EXPECT_TRUE(e2e::exists(dir + "/mirn-e2e-child." + std::to_string(pid) + ".minicrash"));
}

TEST_F(CrashE2E, ReportDirectoryOpenToOthersIsRefused)
{
    const std::string dir = root + "/open-reports";
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so chmod is needed to really open the directory to
    // others.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    mirn::process p(child, {"crash", dir});
    const int pid = p.pid();
    long long code = 0;
    ASSERT_TRUE(p.wait(30, &code));
    // Only a non-zero code is required, as the refusal may end the child in more than one way;
    // what counts is that no report appears.
    EXPECT_NE(code, 0);
    EXPECT_FALSE(e2e::exists(dir + "/mirn-e2e-child." + std::to_string(pid) + ".crash"));
}

} // namespace
