/*
 * Exercises the channel over real Unix sockets and checks the bytes on the wire, the receiver
 * callbacks and the log lines. The earlier tests put a connection on one end of a socket pair and
 * work on the other end mostly with raw bytes, so they decide where a frame is cut or broken; the
 * later ones go through named servers under a temporary root. Callbacks can come on another
 * thread, so a test waits for a condition on its recorder before it checks what was recorded.
 * Closing one end is what brings the final disconnect on the other.
 */
#include "ipc2_test_support.h"

#include <ipc2/connection.h>

#include <mirn-rpt/core/exception.h>

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using namespace ipc2_test;
using mirn::netbuf;
using mirn::refc_obj;
namespace ipc2 = mirn::ipc2;

// Everything the channel reads, written raw by the test.
bool write_raw(int fd, const std::string &bytes)
{
    size_t done = 0;
    // A stream socket may take just part of the buffer, so the loop goes on from the first unsent
    // byte. An empty string sends nothing and counts as success.
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the whole test process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Blocks until exactly n bytes have come. It returns false at the end of the stream or on an
// error, and `out` then still has size n with just its front filled, so a caller has to look at
// the result before the bytes.
bool read_raw(int fd, size_t n, std::string &out)
{
    out.resize(n);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::recv(fd, out.data() + done, n - done, 0);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// The descriptor of this process that listens at `path`, or -1. The socket
// was bound under a private name beside it (".<name>.<pid>.new") and then
// renamed, and its address keeps that name.
int listening_fd(const std::string &path)
{
    // `path` must hold a slash and end in a four-character extension: "/r/tmp/a.ipc" gives the
    // name "a" and below it the prefix "/r/tmp/.a.".
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1, path.size() - slash - 1 - 4);
    // Bound under a staging name with a random part, then renamed.
    const std::string staged = path.substr(0, slash + 1) + "." + name + ".";
    // This folder has an entry for each open descriptor of the process, so the server's socket can
    // be found although the server does not hand it out.
    DIR *d = ::opendir("/proc/self/fd");
    if (!d)
        return -1;
    int found = -1;
    while (dirent *e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_un address{};
        socklen_t address_length = sizeof address;
        // The dot test comes first because atoi turns "." and ".." into 0, which would pass for
        // descriptor 0. The scan's own descriptor is skipped too, and getsockopt fails on plain
        // files and pipes, which drops them.
        if (e->d_name[0] == '.' || fd == ::dirfd(d) ||
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &address_length) != 0)
            continue;
        // The structure was zeroed, so a socket bound to no path gives an empty string and matches
        // nothing. Another address family may leave bytes here as well, which is why the family is
        // tested before a match counts.
        const std::string bound = address.sun_path;
        // rfind from position 0 is a prefix test. The size test asks for at least one character
        // between prefix and ending: with the prefix "/r/tmp/.a." the address "/r/tmp/.a.x1.new"
        // matches and "/r/tmp/.a..new" does not.
        const bool staging = bound.rfind(staged, 0) == 0 && bound.size() > staged.size() + 4 &&
                             bound.compare(bound.size() - 4, 4, ".new") == 0;
        if (address.sun_family == AF_UNIX && (staging || path == bound))
            found = fd;
    }
    ::closedir(d);
    return found;
}

// Gives each test a system root of its own, so socket files land under it and a name used in one
// test cannot meet the same name in another.
class Ipc2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("ipc2");
        ASSERT_FALSE(root.empty());
        // Servers place their socket files in this folder, so it has to exist before a test starts
        // one.
        ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 0755), 0);
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        // The timeout is set through a free function and outlasts a test. One test lowers it to
        // 200 ms, so each test starts by putting the long value back.
        ipc2::set_send_timeout_ms(30000);
    }
    void TearDown() override { mirn_test::remove_temp_dir(root); }

    // One end of a socket pair as a channel read into `r`; the other end raw.
    refc_obj<ipc2::connection> pair(const refc_obj<recorder> &r, int &raw)
    {
        // The connection takes over sv[0] and the tests never close it. The other end stays with
        // the test, which has to close it itself.
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        raw = sv[1];
        refc_obj<ipc2::connection> c(new ipc2::connection(sv[0]));
        // Wrapping the raw pointer again gives a counted reference of the base type to the same
        // object, so `r` stays usable for the checks afterwards.
        ipc2::connection::attach(c, refc_obj<ipc2::receiver>(r.raw()));
        return c;
    }

    std::string root;
};

TEST_F(Ipc2, SendWritesLittleEndianLengthThenThePayload)
{
    // Three pieces of 6, 7 and 5 bytes make 18, so the length field below starts with 0x12 and the
    // payload must come out as if it had been one piece.
    netbuf chunked;
    for (const char *part : {"first ", "second ", "third"})
        chunked.append(netbuf::from_string(part));
    // The expected bytes are written by hand and not with length_field, so an error in that helper
    // cannot hide one in send. The literals hold zero bytes and need explicit sizes: 9 is the
    // 8-byte length plus "a", 26 is 8 plus 18. With 0x1234 the byte order shows, as 0x34 must come
    // first.
    const struct {
        netbuf message;
        std::string bytes;
    } cases[] = {
        {netbuf::from_string(""), std::string(8, '\0')},
        {netbuf::from_string("a"), std::string("\x01\0\0\0\0\0\0\0a", 9)},
        {netbuf::from_string(std::string(0x1234, 'x')), std::string("\x34\x12\0\0\0\0\0\0", 8) + std::string(0x1234, 'x')},
        {chunked, std::string("\x12\0\0\0\0\0\0\0first second third", 26)},
    };
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    refc_obj<ipc2::connection> c(new ipc2::connection(sv[0]));
    // One connection carries all the cases in turn, so a surplus or missing byte in one frame
    // would spoil the next comparison too.
    for (const auto &k : cases) {
        ASSERT_TRUE(c->send(k.message));
        std::string got;
        ASSERT_TRUE(read_raw(sv[1], k.bytes.size(), got));
        EXPECT_EQ(got, k.bytes);
    }
    // Sending the copy in the table must not drain the original.
    EXPECT_EQ(chunked.to_string(), "first second third");
    ::close(sv[1]);
}

TEST_F(Ipc2, ReaderAssemblesFramesFromAnyWrites)
{
    const std::string big = [] {
        std::string s(100000, '\0');
        // The term i / 251 shifts the pattern as it goes on, so pieces joined in the wrong order
        // or taken twice would show. Index 1 gives 7; index 251 gives 1757 + 1 = 1758, which is
        // cut to the byte 0xDE.
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<char>(i * 7 + i / 251);
        return s;
    }();
    // Each entry of `writes` is one write_raw call. The stream keeps no write boundaries, so the
    // reader may see several of them at once or one in parts; the messages must be the same either
    // way.
    const struct {
        const char *name;
        std::vector<std::string> writes;
        std::vector<std::string> expected;
    } cases[] = {
        {"length in 1 + 7 bytes", {length_field(5).substr(0, 1), length_field(5).substr(1) + "hello"}, {"hello"}},
        {"two frames in one write", {frame("one") + frame("two")}, {"one", "two"}},
        {"100,000 bytes", {frame(big)}, {big}},
        {"payload byte by byte", {length_field(3), "a", "b", "c"}, {"abc"}},
        {"zero length is an empty message", {frame("") + frame("next")}, {"", "next"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        refc_obj<recorder> r(new recorder);
        int raw = -1;
        auto c = pair(r, raw);
        for (const std::string &w : k.writes)
            ASSERT_TRUE(write_raw(raw, w));
        // The test is >= and not ==, so a surplus message ends the wait as well and is then
        // reported by the comparison below.
        ASSERT_TRUE(r->wait([&](recorder &x) { return x.messages.size() >= k.expected.size(); }));
        ::close(raw);
        ASSERT_TRUE(r->wait([](recorder &x) { return x.disconnected == 1; }));
        EXPECT_EQ(r->taken(), k.expected);
        EXPECT_EQ(r->connected, 1);
        // This counter rises when a message comes in behind on_disconnected, so 0 means that the
        // callbacks kept their order.
        EXPECT_EQ(r->after_disconnect, 0);
    }
}

TEST_F(Ipc2, BrokenFramesEndOnlyThatConnection)
{
    // The first two cases leave the reader short: 3 bytes of a promised 10, or 5 of the 8 length
    // bytes. The other three are refused for the value of the length alone, and the good frame
    // behind them must not be delivered, because nothing in the stream marks where the next frame
    // begins.
    const struct {
        const char *name;
        std::string bytes;
        const char *log;
    } cases[] = {
        {"close mid-frame", length_field(10) + "abc", "pipe broken"},
        {"close mid-length", length_field(10).substr(0, 5), "pipe broken"},
        {"negative length", length_field(-1) + frame("after"), "read over msg length"},
        {"2^40", length_field(int64_t(1) << 40) + frame("after"), "read over msg length"},
        {"one above the largest", length_field(ipc2::max_message + 1) + frame("after"), "read over msg length"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Declared ahead of the connection, so it catches the reader's lines from the start and is
        // destroyed last. Its constructor also drops the lines of the previous case.
        log_capture log;
        refc_obj<recorder> r(new recorder);
        int raw = -1;
        auto c = pair(r, raw);
        ASSERT_TRUE(write_raw(raw, frame("before") + k.bytes));
        // The expected log text also picks the course of the case. A cut frame shows only when the
        // peer closes, so the raw end goes now; a bad length has to end the connection while the
        // peer is still open.
        if (std::string(k.log) == "pipe broken")
            ::close(raw);
        ASSERT_TRUE(r->wait([](recorder &x) { return x.disconnected == 1; }));
        EXPECT_EQ(r->taken(), std::vector<std::string>{"before"});
        // count does not wait, so the reason must already be logged when the disconnect is
        // reported. The line checked next may come a little later.
        EXPECT_EQ(log.count(k.log), 1);
        EXPECT_TRUE(log.wait_for("socket accept loop: pipe broken"));
        // The reader has let the descriptor go: our sends now fail.
        EXPECT_FALSE(c->send(netbuf::from_string("x")));
        // The raw end may be closed just once. The cut cases did so above, and a second close
        // could hit a descriptor number that has been given out again.
        if (std::string(k.log) != "pipe broken")
            ::close(raw);
    }
}

TEST_F(Ipc2, ThrowingReceiverKeepsTheConnection)
{
    refc_obj<recorder> r(new recorder);
    // The hook runs after a message has been recorded, so the two frames that throw are counted
    // too and the wait below is for 3 messages. One exception is a standard type, the other the
    // library's own.
    r->on_message = [](const std::string &m) {
        if (m == "boom")
            throw std::runtime_error("receiver fails");
        if (m == "lib")
            throw mirn::exception("library fails");
    };
    int raw = -1;
    auto c = pair(r, raw);
    ASSERT_TRUE(write_raw(raw, frame("boom") + frame("lib") + frame("still here")));
    ASSERT_TRUE(r->wait([](recorder &x) { return x.messages.size() == 3; }));
    EXPECT_EQ(r->taken().back(), "still here");
    // Read while the raw end is still open, so 0 means that neither exception ended the
    // connection.
    EXPECT_EQ(r->disconnected, 0);
    ::close(raw);
    ASSERT_TRUE(r->wait([](recorder &x) { return x.disconnected == 1; }));
}

TEST_F(Ipc2, CloseEndsBothReadersAndLaterSendsFail)
{
    log_capture log;
    refc_obj<recorder> r(new recorder);
    int raw = -1;
    auto c = pair(r, raw);
    c->close();
    // Our own reader is woken although the peer stays open.
    ASSERT_TRUE(r->wait([](recorder &x) { return x.disconnected == 1; }));
    std::string rest;
    EXPECT_FALSE(read_raw(raw, 1, rest)); // the peer sees the end
    EXPECT_FALSE(c->send(netbuf::from_string("late")));
    EXPECT_TRUE(log.wait_for("ipc_link: failed to send command: "));
    c->close(); // a second close does nothing
    ::close(raw);
}

TEST_F(Ipc2, SendsFromTwoThreadsNeverInterleave)
{
    refc_obj<recorder> r(new recorder);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Both ends are library connections here, but only the reading one is given a receiver.
    refc_obj<ipc2::connection> sender(new ipc2::connection(sv[0]));
    refc_obj<ipc2::connection> reader(new ipc2::connection(sv[1]));
    ipc2::connection::attach(reader, refc_obj<ipc2::receiver>(r.raw()));
    constexpr int per_thread = 200;
    // Sizes run from 3000 to 3000 + 199 * 37 = 10363 bytes, so the two threads keep sending frames
    // of changing length, each filled with one letter.
    auto run = [&](char fill) {
        for (int i = 0; i < per_thread; ++i)
            EXPECT_TRUE(sender->send(netbuf::from_string(std::string(3000 + i * 37, fill))));
    };
    std::thread a(run, 'a'), b(run, 'b');
    a.join();
    b.join();
    // If one frame were written into the middle of another, payload bytes would be read as a
    // length, and the 400 messages would normally not arrive before the wait runs out.
    ASSERT_TRUE(r->wait([](recorder &x) { return x.messages.size() == 2 * per_thread; }));
    int as = 0, bs = 0;
    for (const std::string &m : r->taken()) {
        ASSERT_FALSE(m.empty());
        // npos means that no byte differs from the first, so the message comes from a single
        // thread. The check for an empty message has to stand before this, since m[0] is read
        // here.
        EXPECT_EQ(m.find_first_not_of(m[0]), std::string::npos);
        (m[0] == 'a' ? as : bs)++;
    }
    EXPECT_EQ(as, per_thread);
    EXPECT_EQ(bs, per_thread);
    sender->close();
    ASSERT_TRUE(r->wait([](recorder &x) { return x.disconnected == 1; }));
}

TEST_F(Ipc2, SendToAPeerThatNeverReadsTimesOutAndEndsTheConnection)
{
    // Replaces the fixture's 30 seconds, which this test would otherwise have to sit through.
    ipc2::set_send_timeout_ms(200);
    refc_obj<recorder> r(new recorder);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Called after the 200 ms are set and before the connection sends anything on this descriptor.
    ipc2::set_channel_timeouts(sv[0]);
    refc_obj<ipc2::connection> c(new ipc2::connection(sv[0]));
    ipc2::connection::attach(c, refc_obj<ipc2::receiver>(r.raw()));
    const netbuf chunk = netbuf::from_string(std::string(100000, 'f'));
    int sent = 0;
    // Sends until the socket buffers are full and one send gives up. The bound stops a send that
    // never fails: 10000 chunks of 100000 bytes are 1 GB, far more than the buffers hold.
    while (c->send(chunk) && sent < 10000)
        ++sent;
    EXPECT_LT(sent, 10000);
    // Part of a frame went out, so the stream is out of frame: shut down.
    ASSERT_TRUE(r->wait([](recorder &x) { return x.disconnected == 1; }));
    EXPECT_FALSE(c->send(netbuf::from_string("x")));
    ::close(sv[1]);
}

TEST_F(Ipc2, ServerAndClientCarryMessagesBothWaysWithPeerCredentials)
{
    refc_obj<recorder> at_server(new recorder);
    // Held by pointer so that the server can be stopped in the middle of the test while its
    // connection is still in use.
    auto s = std::make_unique<ipc2::server>(refc_obj<ipc2::receiver>(at_server.raw()), "kvsc_proxy_1_0", true, true);
    ASSERT_TRUE(s->running());
    EXPECT_EQ(s->path(), root + "/tmp/kvsc_proxy_1_0.ipc");
    struct stat st{};
    // lstat does not follow links, so a symbolic link in the socket's place would fail the type
    // check.
    ASSERT_EQ(::lstat(s->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type and keeps the permission and special bits. Just the owner may
    // read or write, and on Linux connecting needs write permission on the socket file.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    refc_obj<recorder> at_client(new recorder);
    auto t = ipc2::connect(refc_obj<ipc2::receiver>(at_client.raw()), "kvsc_proxy_1_0", 0);
    // Both ends live in this process, so each must report our own pid as its peer.
    EXPECT_EQ(t->peer_pid(), ::getpid());
    EXPECT_EQ(t->peer_uid(), static_cast<long>(::geteuid()));
    ASSERT_TRUE(at_server->wait([](recorder &x) { return x.connected == 1; }));
    // The server's end is handed out through on_connected, and the recorder keeps it so that the
    // test can answer the client.
    auto back = at_server->transports.front();
    EXPECT_EQ(back->peer_pid(), ::getpid());
    EXPECT_EQ(at_client->connected, 1);

    ASSERT_TRUE(t->send(netbuf::from_string("to server")));
    ASSERT_TRUE(back->send(netbuf::from_string("to client")));
    ASSERT_TRUE(at_server->wait([](recorder &x) { return x.messages.size() == 1; }));
    ASSERT_TRUE(at_client->wait([](recorder &x) { return x.messages.size() == 1; }));
    EXPECT_EQ(at_server->taken()[0], "to server");
    EXPECT_EQ(at_client->taken()[0], "to client");

    // Stopping the server removes its file; the connection lives on.
    const std::string path = s->path();
    // The path was copied first, because the server can no longer be asked for it after the reset.
    s.reset();
    ASSERT_TRUE(wait_gone(path));
    ASSERT_TRUE(t->send(netbuf::from_string("after stop")));
    ASSERT_TRUE(back->send(netbuf::from_string("still")));
    ASSERT_TRUE(at_server->wait([](recorder &x) { return x.messages.size() == 2; }));
    ASSERT_TRUE(at_client->wait([](recorder &x) { return x.messages.size() == 2; }));

    t->close();
    ASSERT_TRUE(at_server->wait([](recorder &x) { return x.disconnected == 1; }));
    ASSERT_TRUE(at_client->wait([](recorder &x) { return x.disconnected == 1; }));
}

TEST_F(Ipc2, ConnectToNobodyGivesATransportThatFails)
{
    log_capture log;
    refc_obj<recorder> r(new recorder);
    auto t = ipc2::connect(refc_obj<ipc2::receiver>(r.raw()), "nobody_here", 0);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->send(netbuf::from_string("x")));
    // Checked without a wait: by now both callbacks must have run. A receiver thus sees connected
    // followed by disconnected even when nobody listens.
    EXPECT_EQ(r->connected, 1);
    EXPECT_EQ(r->disconnected, 1);
    EXPECT_EQ(t->peer_pid(), -1);
    EXPECT_TRUE(log.wait_for("ipcv2::connection: failed with error "));

    // The receiver reference may be empty. The failure then shows in the result of send, or, with
    // the flag below, as an exception from connect itself.
    auto bare = ipc2::connect(refc_obj<ipc2::receiver>(), "nobody_here", 0);
    EXPECT_FALSE(bare->send(netbuf::from_string("x")));
    EXPECT_THROW(ipc2::connect(refc_obj<ipc2::receiver>(), "nobody_here", ipc2::throw_on_failure), mirn::exception);
}

TEST_F(Ipc2, NamesOutsideTheRulesAndOverlongPathsAreRefused)
{
    refc_obj<recorder> r(new recorder);
    // 120 plain letters are more than the 108 bytes that sun_path holds on Linux, so this name is
    // refused for its length and not for its characters.
    const std::string too_long(120, 'n');
    for (const std::string &name : {std::string("../escape"), std::string("a b"), std::string(""), too_long}) {
        SCOPED_TRACE(name);
        // The third argument decides how a failure is told: with true the constructor throws, with
        // false it gives an object whose running() is false.
        EXPECT_THROW(ipc2::server(refc_obj<ipc2::receiver>(r.raw()), name, true, false), mirn::exception);
        ipc2::server quiet(refc_obj<ipc2::receiver>(r.raw()), name, false, false);
        EXPECT_FALSE(quiet.running());
        EXPECT_THROW(ipc2::connect(refc_obj<ipc2::receiver>(), name, ipc2::throw_on_failure), mirn::exception);
    }
    // Nothing was made anywhere under the root but the empty tmp folder.
    EXPECT_EQ(::rmdir((root + "/tmp").c_str()), 0);
}

TEST_F(Ipc2, AStoppedServerLeavesASuccessorsSocketAlone)
{
    // Declared before the servers, since the receiver's destructor sets it, possibly on another
    // thread, and it has to exist until then.
    latch first_gone;
    refc_obj<recorder> r2(new recorder);
    auto first = std::make_unique<ipc2::server>(refc_obj<ipc2::receiver>(new dying_recorder(first_gone)),
                                                "taken_over", true, false);
    // Takes the name while the first server still runs. The path leads to this socket from now on,
    // and the first one must not remove it when it stops.
    ipc2::server second(refc_obj<ipc2::receiver>(r2.raw()), "taken_over", true, false);
    first.reset();
    // The successor still answers under the name after the first thread has
    // gone (its receiver reference dropped with it).
    ASSERT_TRUE(first_gone.wait());
    auto t = ipc2::connect(refc_obj<ipc2::receiver>(), "taken_over", 0);
    ASSERT_TRUE(t->send(netbuf::from_string("hi")));
    ASSERT_TRUE(r2->wait([](recorder &x) { return x.messages.size() == 1; }));
}

// The listening socket shut down under the accept loop: it reports
// POLLHUP for ever, so the loop ends with a log line (its thread goes, the
// socket file with it) instead of polling it again and again.
TEST_F(Ipc2, AListeningSocketShutDownUnderTheLoopEndsIt)
{
    log_capture log;
    latch gone;
    auto s = std::make_unique<ipc2::server>(refc_obj<ipc2::receiver>(new dying_recorder(gone)), "shut_under", true,
                                            false);
    const std::string path = s->path();
    const int fd = listening_fd(path);
    ASSERT_GE(fd, 0);
    // shutdown acts on the socket and leaves the descriptor open, so the loop goes on polling a
    // valid number that now reports a hang-up.
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    // The server object still lives here, so the latch can be set only if the last reference to
    // the receiver went with the loop.
    EXPECT_TRUE(gone.wait()) << "the accept loop still runs";
    EXPECT_TRUE(log.wait_for("ipc2_pipe_server: listening socket failed"));
    EXPECT_TRUE(wait_gone(path));
    s.reset();
}

// No descriptor left for accept (EMFILE): the loop backs off and tries again
// rather than ending, and the waiting client is taken once one is free.
TEST_F(Ipc2, AcceptWithoutAFreeDescriptorWaitsAndTakesTheClientLater)
{
#if defined(__SANITIZE_ADDRESS__)
    // The address build carries UBSan, whose vptr check probes memory
    // through a pipe: with every descriptor taken that probe fails and any
    // virtual call is reported as made on a bad object.
    GTEST_SKIP() << "needs free descriptors for UBSan's memory probe";
#endif
    refc_obj<recorder> r(new recorder);
    ipc2::server s(refc_obj<ipc2::receiver>(r.raw()), "no_fds", true, false);
    ASSERT_TRUE(s.running());
    // Made before the limit drops, because no further descriptor can be opened after that.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy takes the terminating zero along, so the path has to be at least one byte shorter
    // than the array.
    ASSERT_LT(s.path().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, s.path().c_str(), s.path().size() + 1);
    log_capture log;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Every descriptor number below the limit is in use from here on.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    // A copy, so the hard limit stays as it was and the soft one can be raised again afterwards.
    rlimit tight = before;
    // The limit is one more than the highest number that may be given out. If dup returned 9, a
    // limit of 9 allows 0 to 8, which are all taken, so the next accept fails with EMFILE.
    tight.rlim_cur = rlim_t(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // A connect on a Unix socket needs just a place in the listen queue, so it succeeds before
    // anyone accepts. Results are kept in variables until the limit is restored: a failing ASSERT
    // here would leave the function and the process would keep the tight limit.
    const bool connected = ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    // Two such lines are asked for, as the second shows that the loop tried again.
    const bool retried = log.wait_for("ipc2_pipe_server: accept failed: " + std::to_string(EMFILE), 2);
    int accepted_meanwhile = 0;
    {
        // Read once under the lock and not through r->wait, because the expected state is that
        // nothing has happened.
        std::lock_guard l(r->m);
        accepted_meanwhile = r->connected;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(retried);
    EXPECT_EQ(accepted_meanwhile, 0);
    EXPECT_TRUE(r->wait([](recorder &x) { return x.connected == 1; }));
    ::close(client);
    EXPECT_TRUE(r->wait([](recorder &x) { return x.disconnected == 1; }));
}

} // namespace
