/*
 * Checks that make_socket avoids descriptor numbers that are held back, and what wait_for_event
 * reports. The socket tests lean on the system handing out the lowest free number, so a held
 * number that was closed is the next one offered. Held numbers outlive their socket, so each test
 * removes its own at the end.
 */
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/socket.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

TEST(Socket, HeldNumbersAreNeverHandedOut)
{
    mirn::init_make_socket();
    const int held = mirn::make_forbidden_socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    EXPECT_TRUE(mirn::is_forbidden_socket(held));
    // The number is free again in the system but stays held.
    close(held);
    std::vector<int> made;
    for (int i = 0; i < 3; ++i) {
        const int fd = mirn::make_socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        EXPECT_NE(fd, held);
        made.push_back(fd);
    }
    // The one set aside was closed again: the held number is free.
    EXPECT_EQ(fcntl(held, F_GETFD), -1);
    for (int fd : made)
        close(fd);

    mirn::remove_forbidden_socket(held);
    mirn::remove_forbidden_socket(held); // unknown numbers are ignored
    EXPECT_FALSE(mirn::is_forbidden_socket(held));
    const int again = mirn::make_socket(AF_UNIX, SOCK_STREAM, 0);
    // With the hold gone and the other sockets closed, the lowest free number is the held one
    // again.
    EXPECT_EQ(again, held);
    close(again);

    EXPECT_EQ(mirn::make_socket(-1, SOCK_STREAM, 0), -1);
}

TEST(Socket, CustomSocketAndCloseFunctionsAreUsed)
{
    // Static, so that the lambdas below can use them without capturing.
    static int opened = 0, closed = 0;
    const int held = mirn::make_forbidden_socket(AF_UNIX, SOCK_STREAM, 0);
    close(held);
    auto sock = [](int d, int t, int p) {
        ++opened;
        return ::socket(d, t, p);
    };
    auto clos = [](int fd) {
        ++closed;
        return ::close(fd);
    };
    const int fd = mirn::make_socket(AF_UNIX, SOCK_STREAM, 0, sock, clos);
    EXPECT_NE(fd, held);
    // The first socket gets the held number, the second a usable one; then the first is closed.
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(closed, 1);
    close(fd);
    mirn::remove_forbidden_socket(held);
}

TEST(Socket, WaitForEventReportsWhatWasAsked)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Starting from true shows that the call clears what is not ready.
    bool r = true, w = true, e = true;
    mirn::wait_for_event(fds[0], &r, nullptr, &e, 0);
    EXPECT_FALSE(r);
    EXPECT_FALSE(e);
    mirn::wait_for_event(fds[1], nullptr, &w, &e, 1);
    EXPECT_TRUE(w);
    EXPECT_FALSE(e);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    mirn::wait_for_event(fds[0], &r, nullptr, &e, 1);
    EXPECT_TRUE(r);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[1]);
    mirn::wait_for_event(fds[0], &r, nullptr, &e, 1); // hang-up reads as readable
    EXPECT_TRUE(r);
    close(fds[0]);
    // Nothing may open a descriptor in between, or the number would be valid again.
    mirn::wait_for_event(fds[0], &r, nullptr, &e, 1); // no longer a descriptor
    EXPECT_TRUE(e);
}

} // namespace
