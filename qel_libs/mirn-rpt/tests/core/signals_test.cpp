/*
 * Checks crash reports, crash file names, ways to end the process, random numbers and signal
 * set-up. The report tests feed made-up threads, images and stack frames to the report writer, so
 * its text can be compared exactly without a crash. The termination tests run in child processes,
 * because the calls under test do not return to the test.
 */
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/rand.h>
#include <mirn-rpt/core/signals.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using mirn::crash_detail::image;
using mirn::crash_detail::thread_state;

// A stack of fake frames: fp -> {next fp, return address}.
std::map<uintptr_t, std::pair<uintptr_t, uintptr_t>> g_frames;
// Passed as a plain function, so it finds its frames in the global map, which each report test
// fills first. An address missing from the map counts as unreadable memory.
bool fake_read(uintptr_t fp, uintptr_t out[2])
{
    auto it = g_frames.find(fp);
    if (it == g_frames.end())
        return false;
    out[0] = it->second.first;
    out[1] = it->second.second;
    return true;
}

// Returns the full report and puts the short one in *mini. The writer wants file descriptors, so
// both go through temporary files, which vanish when closed.
std::string report(const std::vector<thread_state> &threads, const std::vector<image> &images, std::string *mini)
{
    FILE *c = tmpfile(), *m = tmpfile();
    mirn::crash_detail::write_report(fileno(c), fileno(m), threads.data(), threads.size(), images.data(),
                                     images.size(), &fake_read);
    auto slurp = [](FILE *f) {
        std::string s;
        // The report was written through the descriptor, which left the file offset at the end.
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    };
    *mini = slurp(m);
    return slurp(c);
}

TEST(CrashReport, WritesThreadsFramesAndImagesInTheReportFormat)
{
    // The walk goes from 0x1000 to 0x1010 to 0x1020. The last frame has no next frame and is not
    // listed, so its return address 0x5 does not show. The offset of 0x401234 is 0x401234 -
    // 0x400000 = 0x1234 = 4660.
    g_frames = {{0x1000, {0x1010, 0x401234}}, {0x1010, {0x1020, 0x7f0000000010}}, {0x1020, {0, 0x5}}};
    const std::vector<image> images = {{0x400000, 0x500000, "/opt/app/bin/app"}};
    std::string mini;
    const std::string crash = report({{false, 0x400100, 0}, {true, 0x400010, 0x1000}}, images, &mini);
    // Thread 0 has frame pointer 0: its header and nothing more. Addresses
    // outside every image show "??" and themselves as offset.
    EXPECT_EQ(crash, "Thread 0:\n"
                     "\n"
                     "Thread 1 Crashed:\n"
                     "  1 -           0x400010 [/opt/app/bin/app] +16\n"
                     "  2 -           0x401234 [/opt/app/bin/app] +4660\n"
                     "  3 -     0x7f0000000010 [??] +139637976727568\n"
                     "\n"
                     "Binary Images:\n"
                     "          0x400000 -           0x500000 /opt/app/bin/app\n"
                     "\n");
    // The short report holds just the crashed thread, without the image list.
    EXPECT_EQ(mini, "Thread 1 Crashed:\n"
                    "  1 -           0x400010 [/opt/app/bin/app] +16\n"
                    "  2 -           0x401234 [/opt/app/bin/app] +4660\n"
                    "  3 -     0x7f0000000010 [??] +139637976727568\n"
                    "\n");
}

TEST(CrashReport, CutsLongChainsAfterFrame99AndStopsAtChainsThatGoBackwardsOrReturnNowhere)
{
    g_frames.clear();
    // Each frame lies 16 bytes above the one before, so the chain is valid all the way and only
    // the limit on the count can end it.
    for (uintptr_t i = 0; i < 150; ++i)
        g_frames[0x10000 + 16 * i] = {0x10000 + 16 * (i + 1), 0x400000 + i};
    std::string mini;
    std::string crash = report({{true, 0x400000, 0x10000}}, {}, &mini);
    EXPECT_NE(mini.find(" 99 - "), std::string::npos);
    EXPECT_EQ(mini.find("100 - "), std::string::npos);

    // Callers lie at higher addresses, so a step down means a broken chain, and following it could
    // loop forever. The program counter is still listed as frame 1.
    g_frames = {{0x2000, {0x1000, 0x400001}}}; // next frame lower on the stack
    crash = report({{true, 0x400000, 0x2000}}, {}, &mini);
    EXPECT_EQ(mini, "Thread 0 Crashed:\n  1 -           0x400000 [??] +4194304\n\n");

    g_frames = {{0x2000, {0x3000, 0}}}; // the outermost frame returns nowhere
    crash = report({{true, 0x400000, 0x2000}}, {}, &mini);
    EXPECT_EQ(mini, "Thread 0 Crashed:\n  1 -           0x400000 [??] +4194304\n\n");
}

TEST(CrashReport, NamesFollowTheProgramAndProcess)
{
    const std::string pid = std::to_string(getpid());
    // Only the last digit of the process id goes into this name: process 1234 gives 4, so at most
    // ten such names exist per program.
    const std::string digit = std::to_string(getpid() % 10);
    EXPECT_EQ(mirn::crash_detail::location(0), "mirn-core-tests." + pid + ".crash");
    EXPECT_EQ(mirn::crash_detail::location(1), "mirn-core-tests." + pid + ".minicrash");
    EXPECT_EQ(mirn::crash_detail::location(2), "mirn-core-tests." + pid + ".core");
    EXPECT_EQ(mirn::crash_detail::location(4), "mirn-core-tests." + digit + ".minicrash");
    // The trailing slash must not be doubled in the result. The variable stays changed for the
    // rest of the process.
    setenv("TMPDIR", "/var/tmp/x/", 1);
    EXPECT_EQ(mirn::crash_directory(), "/var/tmp/x/mirn-crash-" + std::to_string(geteuid()));
}

// Each case ends its process, and start-up happens once per process: the
// children start afresh rather than forking a process whose earlier tests
// left threads and a started library behind.
TEST(Terminate, EndsGracefullyOrByKill)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(mirn::silent_terminate(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(mirn::silent_terminate(false), ::testing::KilledBySignal(SIGKILL), "");
    // Accepts any signal or non-zero exit code, so it fixes less than the SIGKILL check above.
    EXPECT_DEATH(mirn::drop_dead(), "");
}

// The code 7 shows that the handler ended the process: the default action of SIGTERM would end it
// by signal.
void on_term() { _exit(7); }

TEST(Terminate, RunsTheHandlerOnItsOwnThreadAfterTheSignal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pause loop keeps the raising thread alive until the handler has run on its own thread.
    EXPECT_EXIT(
        {
            new mirn::init(nullptr);
            mirn::on_terminate(&on_term, nullptr);
            raise(SIGTERM);
            for (;;)
                pause();
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(Rand, NeverNegativeAndSpreadOverTheRange)
{
    mirn::init_rand();
    uint32_t high = 0;
    for (int i = 0; i < 10000; ++i) {
        const uint32_t v = mirn::rand();
        // The top value is 2^31 - 1, so a result turned into an int stays non-negative.
        ASSERT_LE(v, 2147483647u);
        high = std::max(high, v);
    }
    // With an even spread about 7 percent of the draws exceed this bound, so 10000 draws without
    // one are practically impossible.
    EXPECT_GT(high, 2000000000u);
}

TEST(Signals, SigpipeIgnoredAndSigchildHandledWithoutRestart)
{
    mirn::disable_sigpipe();
    mirn::disable_sigchild();
    struct sigaction sa{};
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    sigaction(SIGCHLD, nullptr, &sa);
    // Ignoring SIGCHLD would make the system discard the exit status of children, so a real
    // handler must be in place.
    EXPECT_NE(sa.sa_handler, SIG_IGN);
    EXPECT_NE(sa.sa_handler, SIG_DFL);
    // Without SA_RESTART the end of a child can interrupt a blocking call with EINTR.
    EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
}

} // namespace
