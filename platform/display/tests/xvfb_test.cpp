// The tests' private X server takes only clients that hold its cookie, and
// its authority stays with the users it was given to.
#include <platform/display/testing/xvfb.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Exit statuses of xset itself: setpriv and env each replace themselves with the command that
// follows, so the client's status is what run() returns.
constexpr int k_accepted = 0;
// What xset says when it cannot open the display.
constexpr int k_refused = 1;

// `xset q` on the server's display with XAUTHORITY set to `authority`, as
// `uid` when it is not this process's own.
int xset_query(const platform::testing::xvfb &server, const std::string &authority, uid_t uid)
{
    std::vector<std::string> argv;
    if (uid != ::geteuid())
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                "--clear-groups", "--"};
    // env overrides the cookie that run() would supply, and the missing HOME keeps xset from
    // falling back to an .Xauthority file there.
    const std::vector<std::string> client = {"/usr/bin/env", "HOME=/nonexistent", "XAUTHORITY=" + authority,
                                             "/usr/bin/xset", "-display", server.display(), "q"};
    argv.insert(argv.end(), client.begin(), client.end());
    return server.run(argv);
}

TEST(Xvfb, TakesOnlyClientsWithItsCookie)
{
    // The second server only supplies an authority file that is well formed but belongs elsewhere.
    platform::testing::xvfb server, other;
    XVFB_START_OR_SKIP(server, 320, 240);
    XVFB_START_OR_SKIP(other, 320, 240);
    const std::string empty = server.authority() + ".empty";
    ::close(::open(empty.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    const struct {
        const char *who;
        std::string authority;
        int status;
    } cases[] = {
        {"its own cookie", server.authority(), k_accepted},
        {"an empty authority", empty, k_refused},
        {"no authority file", server.authority() + ".missing", k_refused},
        {"another server's cookie", other.authority(), k_refused},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xset_query(server, c.authority, ::geteuid()), c.status) << c.who;
    // run() hands the cookie to its tools by itself.
    EXPECT_EQ(server.run({"/usr/bin/xset", "q"}), k_accepted);
}

TEST(Xvfb, AnotherUserReachesTheServerOnlyWithItsOwnCopy)
{
    // Only root can run clients under other uids and give files to them.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run clients as uids 65534 and 4242";
    platform::testing::xvfb server;
    XVFB_START_OR_SKIP(server, 320, 240);
    const uid_t stranger = 65534, user = 4242;
    // `mine` is the copy for uid 65534, who runs the table below; `theirs` belongs to uid 4242. An
    // empty path means that no copy was made.
    const std::string mine = server.authority_for(stranger), theirs = server.authority_for(user);
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(theirs.empty());
    const struct {
        const char *whose;
        std::string authority;
        int status;
    } cases[] = {
        {"the server's own (root's)", server.authority(), k_refused},
        {"uid 4242's copy", theirs, k_refused},
        {"its own copy", mine, k_accepted},
    };
    // The accepted row matters for the refused ones: it shows that switching the uid and reaching
    // the folder work, so the refusals come from the authority file used.
    for (const auto &c : cases)
        EXPECT_EQ(xset_query(server, c.authority, stranger), c.status) << "uid 65534 with " << c.whose;
    // The same file refused above works for its owner, so it was not simply a bad copy.
    EXPECT_EQ(xset_query(server, theirs, user), k_accepted) << "uid 4242 with its own copy";
}

TEST(Xvfb, AuthorityIsOwnerOnlyAndGoesWithTheServer)
{
    platform::testing::xvfb server;
    XVFB_START_OR_SKIP(server, 320, 240);
    const std::string file = server.authority();
    // Cuts at the last slash: "/tmp/a/b" would give "/tmp/a".
    const std::string folder = file.substr(0, file.rfind('/'));
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the file's place would fail the
    // regular-file check.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits: 0100600 becomes 0600,
    // while 0104600 would fail.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "no copy for another user yet";
    // Making a copy for another user opens the folder from 0700 to 0711, since that user must pass
    // through it to reach the file.
    if (::geteuid() == 0) {
        const std::string copy = server.authority_for(4242);
        ASSERT_EQ(::lstat(copy.c_str(), &st), 0) << copy;
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0711u) << "passable by name, never listed";
    }
    // stop() empties authority(), which is why the folder's path was taken beforehand.
    server.stop();
    EXPECT_TRUE(server.authority().empty());
    EXPECT_NE(::access(folder.c_str(), F_OK), 0) << folder << " stayed";
}

} // namespace

namespace {

// Whether a local X server still listens on ":N".
bool listening(const std::string &display)
{
    // The display's colon is dropped, so ":7" looks for /tmp/.X11-unix/X7. The socket file's
    // presence is the test; no connection is made.
    return ::access(("/tmp/.X11-unix/X" + display.substr(1)).c_str(), F_OK) == 0;
}

} // namespace

// A test killed outright leaves no server running.
TEST(Xvfb, EndsWithTheProcessThatStartedIt)
{
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Forked before any server exists, so that the child is the process that starts it and can be
    // killed without ending the test run.
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        ::close(report[0]);
        platform::testing::xvfb server;
        std::string why;
        // One line goes to the parent: the display's name, or "-" when the server did not start.
        const std::string line = (server.start(320, 240, &why) ? server.display() : "-") + "\n";
        (void)!::write(report[1], line.data(), line.size());
        ::pause();
        // Should a handled signal end the pause, the child must still not run on into the parent's
        // half of the test.
        _exit(0);
    }
    ::close(report[1]);
    std::string display;
    char c;
    // Reads up to the newline rather than to end of file, which comes only when every process
    // holding the write end has closed it. A child that dies early leaves the name empty, and the
    // test is skipped.
    while (::read(report[0], &c, 1) == 1 && c != '\n')
        display += c;
    ::close(report[0]);
    if (display == "-" || display.empty()) {
        ::kill(test, SIGKILL);
        ::waitpid(test, nullptr, 0);
        GTEST_SKIP() << "no X server for this test";
    }
    // Without this check, a server that never listened would pass the final one. SIGKILL then
    // gives the child no chance to run the server object's destructor, so the server has to end
    // without its help.
    ASSERT_TRUE(listening(display)) << display;
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    // The server's own end removes its socket; bounded at 10 s.
    for (int i = 0; i < 200 && listening(display); ++i)
        ::usleep(50000);
    EXPECT_FALSE(listening(display)) << "the server of " << display << " runs on";
}
