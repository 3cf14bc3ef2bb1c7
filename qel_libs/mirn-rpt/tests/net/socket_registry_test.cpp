/*
 * Checks the low-level descriptor helpers: numbers marked as forbidden, waiting for events, the
 * no-delay and non-blocking switches, and the exceptions built from errno. The tests on forbidden
 * numbers lean on the system handing out the lowest free descriptor: a number is marked, closed,
 * and is then the first one the next socket gets, so the code has to set it aside and ask again.
 * The marks and g_nodelay belong to the whole process, so the tests that change them put them
 * back.
 */
#include "net_test_support.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/socket.h>

#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace {

int tcp_no_delay(int fd)
{
    // Stays -1 if getsockopt fails. For a set option only a non-zero value is expected, so callers
    // compare with 0.
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
    return value;
}

TEST(SocketRegistry, ASocketFunctionFailingAfterHeldBackNumbersClosesThem)
{
    mirn::init_make_socket();
    const int held = mirn::make_forbidden_socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    close(held); // the lowest free number: the next socket gets it
    // Static, so the lambda needs no capture and can be passed as a plain function.
    static int calls = 0;
    // The first call returns a real socket on the forbidden number, which make_socket must hold
    // back while it asks again; the second call then fails.
    auto second_fails = [](int d, int t, int p) {
        if (++calls == 1)
            return ::socket(d, t, p);
        errno = EMFILE;
        return -1;
    };
    EXPECT_EQ(mirn::make_socket(AF_UNIX, SOCK_STREAM, 0, second_fails), -1);
    // The error of the failed call has to survive the closing of the held-back socket.
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(fcntl(held, F_GETFD), -1); // the held-back probe was closed
    mirn::remove_forbidden_socket(held);
}

TEST(SocketRegistry, WaitForEventWithOnlyTheErrorOutputReportsAClosedDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With both ends closed the number in fds[0] refers to nothing. The two null outputs mean the
    // caller wants to hear about errors only.
    close(fds[0]);
    close(fds[1]);
    bool error = false;
    mirn::wait_for_event(fds[0], nullptr, nullptr, &error, 5);
    EXPECT_TRUE(error);
}

TEST(SocketRegistry, NoDelaySwitches)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tcp_no_delay(fd), 0);
    mirn::socket::g_nodelay = false;
    mirn::socket::set_nodelay(fd); // the default off leaves the socket alone
    EXPECT_EQ(tcp_no_delay(fd), 0);
    mirn::socket::g_nodelay = true;
    mirn::socket::set_nodelay(fd);
    EXPECT_NE(tcp_no_delay(fd), 0);
    mirn::socket::g_nodelay = false;
    // Acts on the socket whatever g_nodelay says. The option was still on from the step before, so
    // reading 0 shows it was really turned off.
    mirn::socket::set_tcp_no_delay(fd, false);
    EXPECT_EQ(tcp_no_delay(fd), 0);
    close(fd);

    int fds[2];
    // A pipe is a valid descriptor but not a socket, so setsockopt fails with ENOTSOCK.
    ASSERT_EQ(pipe(fds), 0);
    try {
        mirn::socket::set_tcp_no_delay(fds[0], true);
        ADD_FAILURE() << "no exception";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), ":Error from 'setsockopt(TCP_NODELAY)' (called in 'set_nodelay'): " +
                                       std::to_string(ENOTSOCK) + ", " + mirn::safe_strerror(ENOTSOCK));
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(SocketRegistry, SocketForeachWalksAnEmptyList)
{
    static int calls = 0;
    mirn::socket::socket_foreach([](int) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(SocketRegistry, SocketExceptionsAreLoggedUnderSocket)
{
    const std::string dir = mirn_test::make_temp_dir("socket-log");
    ASSERT_FALSE(dir.empty());
    mirn::errlog::set_log_file(dir + "/log");
    // Set right before the call, because the exception takes its number and text from errno.
    errno = EBADF;
    const mirn::exception e = mirn::socket::get_socket_exception(std::string("send"), "sendmsg");
    const std::string text = ":Error from 'sendmsg' (called in 'send'): " + std::to_string(EBADF) + ", " +
                             mirn::safe_strerror(EBADF);
    EXPECT_EQ(e.description(), text);
    // The log is written in the background; without this wait the file could be read too early.
    mirn::errlog::wait_for_flush();
    std::ifstream in(dir + "/log");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("socket: exception: " + text), std::string::npos) << log.str();
    mirn_test::remove_temp_dir(dir);
}

TEST(SocketRegistry, SetNonblockingUsesFionbio)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    mirn::fd_utils::set_nonblocking(fds[0], true);
    // Read back through fcntl, so the check does not rely on the call that set the mode.
    EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    mirn::fd_utils::set_nonblocking(fds[0], false);
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    close(fds[0]);
    close(fds[1]);
    try {
        // The number was closed just above, so the same call now fails with EBADF.
        mirn::fd_utils::set_nonblocking(fds[0], true);
        ADD_FAILURE() << "no exception";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), ":Error from 'ioctl_FIONBIO' (called in 'set_nonblocking'): " +
                                       std::to_string(EBADF) + ", " + mirn::safe_strerror(EBADF));
    }
}

TEST(SocketRegistry, APluginCopyAvoidsANumberTheHostMadeForbidden)
{
    mirn::init *start = &net_test::library();
    // RTLD_LOCAL keeps the plug-in's symbols to itself, so its copy of the library stays separate
    // and learns of the host's forbidden numbers through the api pointer passed to each call.
    void *lib = dlopen(MIRN_NET_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto make = reinterpret_cast<int (*)(const mirn_api_t *)>(dlsym(lib, "net_fixture_make_socket"));
    ASSERT_NE(make, nullptr);

    // The first call starts the plug-in's copy, which opens files of its own.
    const int first = make(start->api());
    ASSERT_GE(first, 0);
    close(first);

    const int held = mirn::make_forbidden_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    close(held); // the system would hand this number out next
    const int fd = make(start->api());
    ASSERT_GE(fd, 0);
    // The mark was made in the host after the plug-in's copy had started, so it has to be seen at
    // the time of the call.
    EXPECT_NE(fd, held);
    EXPECT_EQ(fcntl(held, F_GETFD), -1); // the probe on the held number is closed again
    close(fd);
    mirn::remove_forbidden_socket(held);
}

} // namespace
