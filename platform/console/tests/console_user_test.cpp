// The console user under a system root and by the real-machine rule.
#include <platform/console/console_user.h>

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using platform::console::console_user;
using platform::console::seat_answer;

class ConsoleUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = mirn_test::make_temp_dir("console");
        ASSERT_FALSE(dir.empty());
        ::setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(dir);
    }
    // A unix socket file at the path, owned by `uid`.
    void make_socket(const std::string &path, uid_t uid)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof a.sun_path);
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << path;
        ::close(fd);
        ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
    }
    std::string dir;
};

TEST_F(ConsoleUser, UnderASystemRootTheOwnerOfDevConsoleIsAtTheConsole)
{
    EXPECT_EQ(platform::console::current().state, console_user::kind::unknown);
    ASSERT_EQ(::mkdir((dir + "/dev").c_str(), 0755), 0);
    const std::string console = dir + "/dev/console";
    ::close(::open(console.c_str(), O_WRONLY | O_CREAT, 0644));
    console_user c = platform::console::current();
    EXPECT_EQ(c.state, console_user::kind::user);
    EXPECT_EQ(c.uid, ::getuid());
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(console.c_str(), 4242, 4242), 0);
        c = platform::console::current();
        EXPECT_EQ(c.state, console_user::kind::user);
        EXPECT_EQ(c.uid, 4242u);
    }
}

TEST_F(ConsoleUser, AUserIsOnTheConsoleOnlyWhenItOwnsIt)
{
    using platform::console::on_console;
    EXPECT_EQ(platform::console::user_on_console(::getuid()), on_console::unknown);
    ASSERT_EQ(::mkdir((dir + "/dev").c_str(), 0755), 0);
    ::close(::open((dir + "/dev/console").c_str(), O_WRONLY | O_CREAT, 0644));
    EXPECT_EQ(platform::console::user_on_console(::getuid()), on_console::yes);
    EXPECT_EQ(platform::console::user_on_console(::getuid() + 1), on_console::no);
}

TEST_F(ConsoleUser, TheSeatDecidesAndAGreeterIsNobody)
{
    struct row {
        seat_answer seat;
        console_user::kind state;
        uid_t uid;
    };
    const row rows[] = {
        {{seat_answer::kind::user, 1001}, console_user::kind::user, 1001},
        {{seat_answer::kind::greeter, 117}, console_user::kind::nobody, 0},
        {{seat_answer::kind::none, 0}, console_user::kind::unknown, 0},
    };
    for (const row &r : rows) {
        const console_user c = platform::console::from_seat(r.seat, dir + "/no-such-folder");
        EXPECT_EQ(c.state, r.state);
        EXPECT_EQ(c.uid, r.uid);
    }
}

TEST_F(ConsoleUser, WithoutASeatTheLowestUsersDisplayCounts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving display sockets to other users needs root";
    const std::string x = dir + "/x11";
    ASSERT_EQ(::mkdir(x.c_str(), 01777), 0);
    make_socket(x + "/X5", 4243);
    make_socket(x + "/X2", 4242);
    make_socket(x + "/X1", 0);    // a root-run server tells nothing
    make_socket(x + "/Xa", 4244); // no display
    ::close(::open((x + "/X0").c_str(), O_WRONLY | O_CREAT, 0644)); // no socket
    ASSERT_EQ(::chown((x + "/X0").c_str(), 4245, 4245), 0);
    const console_user c = platform::console::from_seat({}, x);
    EXPECT_EQ(c.state, console_user::kind::user);
    EXPECT_EQ(c.uid, 4242u);
}

} // namespace
