#include "child_program.h"
#include "e2e_support.h"

#include "../support/slow_ipc_client.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/data/ipc.h>
#include <mirn-rpt/data/process.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using e2e::child;

// Answers with the request's size; "throw" makes the handler throw.
class size_server : public mirn::ipc {
public:
    using mirn::ipc::ipc;
    std::string commandReceived(const std::string &request) override
    {
        ++calls;
        if (request == "throw")
            throw mirn::exception("boom");
        return std::to_string(request.size());
    }
    std::atomic<int> calls{0};
};

// A client that has connected and sent `request`; its descriptor.
int connect_and_send(const std::string &path, const std::string &request)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || !mirn::pipe_server_io::write_(fd, request)) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the handler of a slow_server saw; outlives the server.
struct witness {
    std::mutex m;
    std::condition_variable called;
    int calls = 0;
    int calls_on_partial_object = 0;
    bool built = false;
    bool destroying = false;
};

// Its constructor lets a client connect and send, then waits a while for a
// handler call that must not come before the object is whole; its
// destructor waits likewise for one that must not come once it began.
class slow_server : public mirn::ipc {
public:
    slow_server(const std::string &name, witness &w, int &client)
        : mirn::ipc(mirn::ipc::throw_on_error, name), m_w(w)
    {
        client = connect_and_send(socket_path(), "who");
        std::unique_lock lock(m_w.m);
        m_w.called.wait_for(lock, std::chrono::milliseconds(300), [this] { return m_w.calls > 0; });
        m_greeting = "whole";
        m_w.built = true;
    }
    ~slow_server() override
    {
        std::unique_lock lock(m_w.m);
        m_w.destroying = true;
        const int before = m_w.calls;
        m_w.called.wait_for(lock, std::chrono::milliseconds(300), [&] { return m_w.calls > before; });
    }
    std::string commandReceived(const std::string &) override
    {
        std::lock_guard lock(m_w.m);
        ++m_w.calls;
        if (!m_w.built || m_w.destroying)
            ++m_w.calls_on_partial_object;
        m_w.called.notify_all();
        return m_greeting;
    }

private:
    witness &m_w;
    std::string m_greeting;
};

class IpcE2E : public e2e::root_test {
protected:
    // Another process sends `size` bytes; its exit code and reply.
    int client(const std::string &name, size_t size, std::string *reply = nullptr, int as_uid = -1,
               bool root_only = false)
    {
        std::vector<std::string> args{"ipc-send", name, std::to_string(size)};
        if (as_uid >= 0)
            args.push_back(std::to_string(as_uid));
        if (root_only)
            args.push_back("root-only");
        mirn::process p(child, args);
        std::string out;
        while (p.read(&mirn::process::string_reader, &out, 20)) {
        }
        long long code = -1;
        EXPECT_TRUE(p.wait(20, &code));
        if (reply)
            *reply = out;
        return static_cast<int>(code);
    }
};

TEST_F(IpcE2E, RequestsUpToOneMebibyteAreServedLargerOnesRefused)
{
    auto s = mirn::ipc::create<size_server>(mirn::ipc::throw_on_error, "frames");
    ASSERT_TRUE(s->running());
    EXPECT_EQ(s->socket_path(), root + "/tmp/frames.ipc");
    struct stat st{};
    ASSERT_EQ(stat(s->socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string reply;
    EXPECT_EQ(client("frames", 1048576, &reply), 0);
    EXPECT_EQ(reply, "1048576");
    EXPECT_EQ(client("frames", 0, &reply), 0);
    EXPECT_EQ(reply, "0");
    EXPECT_EQ(client("frames", 1048577, &reply), 1);
    EXPECT_EQ(s->calls.load(), 2);

    // Two clients at once are served one after the other, each its reply.
    mirn::process a(child, {"ipc-send", "frames", "700000"}), b(child, {"ipc-send", "frames", "11"});
    std::string ra, rb;
    while (a.read(&mirn::process::string_reader, &ra, 20)) {
    }
    while (b.read(&mirn::process::string_reader, &rb, 20)) {
    }
    EXPECT_EQ(ra, "700000");
    EXPECT_EQ(rb, "11");
    EXPECT_EQ(s->calls.load(), 4);

    // A server that reads an over-long length closes without the handler.
    mirn::process hostile(child, {"ipc-hostile", s->socket_path(), "oversize"});
    long long code = -1;
    ASSERT_TRUE(hostile.wait(20, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(s->calls.load(), 4);
}

TEST_F(IpcE2E, HandlersRunOnlyOnAWholeObject)
{
    witness w;
    int client = -1;
    auto s = mirn::ipc::create<slow_server>("slow", w, client);
    ASSERT_GE(client, 0);
    std::string reply;
    ASSERT_TRUE(mirn::pipe_server_io::read_(client, reply));
    close(client);
    EXPECT_EQ(reply, "whole");

    // A client still waiting when the server goes away is either answered
    // before destruction begins or closed unanswered.
    const int late = connect_and_send(s->socket_path(), "late");
    ASSERT_GE(late, 0);
    s.reset();
    close(late);
    std::lock_guard lock(w.m);
    EXPECT_GE(w.calls, 1);
    EXPECT_EQ(w.calls_on_partial_object, 0);
}

TEST_F(IpcE2E, HostileClientsNeitherBlockNorStopTheServer)
{
    mirn::ipc::set_io_timeouts_ms(300, 10000);
    // The log, for the handler's failure. A static object, not a pointer to
    // a heap one: an unused static pointer may be optimised away, and the
    // start-up object then counts as leaked. Kept for the process.
    static mirn::init start(nullptr);
    const std::string log = root + "/ipc.log";
    mirn::errlog::set_log_file(log);
    auto s = mirn::ipc::create<size_server>(mirn::ipc::throw_on_error, "hostile");

    mirn::process stall(child, {"ipc-hostile", s->socket_path(), "stall"});
    mirn::process shorty(child, {"ipc-hostile", s->socket_path(), "short"});
    long long code = -1;
    ASSERT_TRUE(shorty.wait(20, &code));
    std::string reply;
    EXPECT_FALSE(mirn::ipc::sendCommand("hostile", "throw", &reply));
    EXPECT_TRUE(mirn::ipc::sendCommand("hostile", "abc", &reply));
    EXPECT_EQ(reply, "3");
    EXPECT_EQ(client("hostile", 5, &reply), 0);
    EXPECT_EQ(reply, "5");
    stall.kill(-9);
    mirn::errlog::wait_for_flush();
    EXPECT_NE(e2e::read_all(log).find("Exception thrown: boom"), std::string::npos);
}

// The error log of this test program, in the test's own folder.
std::string log_in(const std::string &root)
{
    static mirn::init start(nullptr); // kept for the process, as above
    const std::string log = root + "/ipc.log";
    mirn::errlog::set_log_file(log);
    return log;
}

class SlowClientsE2E : public IpcE2E {
protected:
    void SetUp() override
    {
        IpcE2E::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run clients under other uids";
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        ASSERT_EQ(chmod((root + "/tmp").c_str(), 01777), 0);
    }
    void TearDown() override
    {
        mirn::ipc::set_io_timeouts_ms(5000, 30000);
        IpcE2E::TearDown();
    }
    // A legitimate client of another uid; how long until its reply.
    std::chrono::steady_clock::duration answered_in(const std::string &name)
    {
        const auto start = std::chrono::steady_clock::now();
        std::string reply;
        EXPECT_EQ(client(name, 3, &reply, 4244), 0);
        EXPECT_EQ(reply, "3");
        return std::chrono::steady_clock::now() - start;
    }
};

TEST_F(SlowClientsE2E, IdleAndDrippingClientsDelayNoOtherRequest)
{
    // A request may take a minute to arrive, far longer than the
    // legitimate client waits (10 s): only serving side by side answers it.
    mirn::ipc::set_io_timeouts_ms(60000, 10000);
    const std::string log = log_in(root);
    auto s = mirn::ipc::create<size_server>(mirn::ipc::flags_t(mirn::ipc::throw_on_error | mirn::ipc::any_local_user),
                                            "sidebyside");
    const auto baseline = answered_in("sidebyside");

    // More idle connections than one user may hold, and a client that
    // sends one byte a second.
    mirn_test::slow_ipc_client idle(s->socket_path(), 4242, mirn_test::slow_ipc_client::idle, 12);
    mirn_test::slow_ipc_client drip(s->socket_path(), 4243, mirn_test::slow_ipc_client::drip, 1000);
    ASSERT_TRUE(idle.ready());
    ASSERT_TRUE(drip.ready());

    const auto loaded = answered_in("sidebyside");
    EXPECT_LT(loaded, baseline + std::chrono::seconds(5));
    EXPECT_EQ(s->calls.load(), 2); // neither slow client got a reply
    EXPECT_TRUE(drip.sending());
    mirn::errlog::wait_for_flush();
    EXPECT_NE(e2e::read_all(log).find("refused a connection of uid 4242: it has 8 open already"), std::string::npos);
}

TEST_F(SlowClientsE2E, AWholeRequestMustArriveWithinItsDeadline)
{
    mirn::ipc::set_io_timeouts_ms(1000, 10000);
    const std::string log = log_in(root);
    auto s = mirn::ipc::create<size_server>(mirn::ipc::flags_t(mirn::ipc::throw_on_error | mirn::ipc::any_local_user),
                                            "deadline");
    // Each byte comes well within a time-out per read; the whole request
    // (1000 bytes, one each 200 ms) never would.
    mirn_test::slow_ipc_client drip(s->socket_path(), 4243, mirn_test::slow_ipc_client::drip, 200);
    ASSERT_TRUE(drip.ready());
    EXPECT_TRUE(drip.cut(20000));
    EXPECT_EQ(s->calls.load(), 0);
    mirn::errlog::wait_for_flush();
    EXPECT_NE(e2e::read_all(log).find("closed a connection of uid 4243: its request was not whole within 1000 ms"),
              std::string::npos);
}

// Nothing but the room of the connection table can keep root out here:
// no connection is cut for its deadlines while the test runs.
class CrowdedE2E : public SlowClientsE2E {
protected:
    void SetUp() override
    {
        SlowClientsE2E::SetUp();
        mirn::ipc::set_io_timeouts_ms(60000, 10000);
        mirn::ipc::set_first_bytes_timeout_ms(60000);
    }
    void TearDown() override
    {
        mirn::ipc::set_first_bytes_timeout_ms(1000);
        SlowClientsE2E::TearDown();
    }
    // Root's request to `name` (served by `server_uid`); how long until the
    // reply, which must be the request's size or itself.
    std::chrono::steady_clock::duration roots_request(const std::string &name, long server_uid, const char *want)
    {
        const auto start = std::chrono::steady_clock::now();
        std::string reply;
        EXPECT_TRUE(mirn::ipc::sendCommandEx(name, "abc", mirn::ipc::none, &reply, server_uid));
        EXPECT_EQ(reply, want);
        return std::chrono::steady_clock::now() - start;
    }
};

TEST_F(CrowdedE2E, IdleConnectionsOfManyUsersLeaveRoomForRoot)
{
    const std::string log = log_in(root);
    auto s = mirn::ipc::create<size_server>(mirn::ipc::flags_t(mirn::ipc::throw_on_error | mirn::ipc::any_local_user),
                                            "crowded");
    // Eight users, each at its own cap: more than all other users share.
    std::vector<std::unique_ptr<mirn_test::slow_ipc_client>> crowd;
    for (uid_t uid = 4300; uid < 4308; ++uid) {
        crowd.push_back(std::make_unique<mirn_test::slow_ipc_client>(s->socket_path(), uid,
                                                                     mirn_test::slow_ipc_client::idle, 8));
        ASSERT_TRUE(crowd.back()->ready()) << uid;
    }
    EXPECT_LT(roots_request("crowded", -1, "3"), std::chrono::seconds(2));
    // The users beyond the shared room were refused, not queued before root.
    mirn::errlog::wait_for_flush();
    EXPECT_NE(e2e::read_all(log).find("connections of other users are in use"), std::string::npos);
}

// An endpoint that keeps room for one user, as the root service does for
// the console user.
class reserving_server : public size_server {
public:
    reserving_server(mirn::ipc::flags_t flags, const std::string &name, uid_t reserved)
        : size_server(flags, name), m_reserved(reserved)
    {}
    bool peer_reserved(uid_t uid) const override { return uid == m_reserved; }

private:
    uid_t m_reserved;
};

TEST_F(CrowdedE2E, IdleConnectionsOfOtherUsersNeverShutOutTheReservedUser)
{
    const std::string log = log_in(root);
    auto s = mirn::ipc::create<reserving_server>(
        mirn::ipc::flags_t(mirn::ipc::throw_on_error | mirn::ipc::any_local_user), "reserving", uid_t(4400));
    // Eight accounts, eight idle connections each: more than the pool.
    std::vector<std::unique_ptr<mirn_test::slow_ipc_client>> crowd;
    for (uid_t uid = 4300; uid < 4308; ++uid) {
        crowd.push_back(std::make_unique<mirn_test::slow_ipc_client>(s->socket_path(), uid,
                                                                     mirn_test::slow_ipc_client::idle, 8));
        ASSERT_TRUE(crowd.back()->ready()) << uid;
    }
    // Every one of ten requests of the reserved user is answered; another
    // account finds the pool full.
    for (int i = 0; i < 10; ++i) {
        std::string reply;
        EXPECT_EQ(client("reserving", 3, &reply, 4400), 0) << i;
        EXPECT_EQ(reply, "3") << i;
    }
    EXPECT_EQ(client("reserving", 3, nullptr, 4308), 1);
    EXPECT_EQ(s->calls.load(), 10);
    mirn::errlog::wait_for_flush();
    EXPECT_NE(e2e::read_all(log).find("refused a connection of uid 4308: the 40 connections of other users are in use"),
              std::string::npos)
        << e2e::read_all(log);
}

TEST_F(CrowdedE2E, TheEndpointsOwnUserHoldsAFewConnectionsAtMost)
{
    // A monitor-like endpoint of uid 4242, crowded by its own user.
    mirn::process server(child, {"ipc-serve", "own_crowd", "4242", "60000", "60000"});
    ASSERT_TRUE(e2e::wait_for_file(root + "/tmp", "own_crowd.ipc", 10000));
    mirn_test::slow_ipc_client crowd(root + "/tmp/own_crowd.ipc", 4242, mirn_test::slow_ipc_client::idle, 70);
    ASSERT_TRUE(crowd.ready());
    EXPECT_LT(roots_request("own_crowd", 4242, "abc"), std::chrono::seconds(2));
    server.kill(-9);
}

TEST_F(SlowClientsE2E, AConnectionThatSendsNothingIsClosedSoon)
{
    // The whole request may take a minute; its first bytes may not.
    mirn::ipc::set_io_timeouts_ms(60000, 10000);
    mirn::ipc::set_first_bytes_timeout_ms(300);
    const std::string log = log_in(root);
    auto s = mirn::ipc::create<size_server>(mirn::ipc::flags_t(mirn::ipc::throw_on_error | mirn::ipc::any_local_user),
                                            "silent");
    const auto start = std::chrono::steady_clock::now();
    const int quiet = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, s->socket_path().c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(connect(quiet, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    pollfd p{quiet, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    char byte;
    EXPECT_EQ(recv(quiet, &byte, 1, 0), 0) << "closed unanswered";
    close(quiet);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    mirn::ipc::set_first_bytes_timeout_ms(1000);
    mirn::errlog::wait_for_flush();
    EXPECT_NE(e2e::read_all(log).find("closed a connection of uid 0: it sent nothing within 300 ms"),
              std::string::npos);
}

// A server of root's that takes a request, then sends its reply one byte
// every 100 ms for a minute at most.
class trickling_server {
public:
    explicit trickling_server(const std::string &path)
    {
        m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        m_ok = pipe2(m_stop, O_CLOEXEC) == 0 && bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
               listen(m_listen, 4) == 0;
        if (m_ok)
            m_thread = std::thread([this] { serve(); });
    }
    ~trickling_server()
    {
        if (m_thread.joinable()) {
            (void)!write(m_stop[1], "x", 1);
            m_thread.join();
        }
        for (int fd : {m_listen, m_stop[0], m_stop[1]})
            close(fd);
    }
    bool ok() const { return m_ok; }

private:
    // Paced by the stop pipe, which also ends it at once.
    bool stopped(int ms)
    {
        pollfd p{m_stop[0], POLLIN, 0};
        return poll(&p, 1, ms) != 0;
    }
    void serve()
    {
        pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (poll(p, 2, 60000) != 1 || p[1].revents)
            return;
        const int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        std::string request;
        if (c < 0 || !mirn::pipe_server_io::read_(c, request)) {
            close(c);
            return;
        }
        const uint32_t length = 600;
        if (send(c, &length, 4, MSG_NOSIGNAL) == 4)
            for (uint32_t i = 0; i < length && !stopped(100); ++i)
                if (send(c, "t", 1, MSG_NOSIGNAL) != 1)
                    break;
        close(c);
    }

    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    bool m_ok = false;
    std::thread m_thread;
};

TEST_F(IpcE2E, AClientCallHasOneDeadlineForTheWholeReply)
{
    // Each byte comes well within a time-out per read; the whole reply
    // would take a minute.
    mirn::ipc::set_io_timeouts_ms(5000, 1000);
    trickling_server server(root + "/tmp/trickle.ipc");
    ASSERT_TRUE(server.ok());
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    EXPECT_FALSE(mirn::ipc::sendCommand("trickle", "x", &reply));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    mirn::ipc::set_io_timeouts_ms(5000, 30000);
}

TEST_F(IpcE2E, StaleSocketFileIsReplacedAndRemovedOnStop)
{
    const std::string path = root + "/tmp/stale.ipc";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(fd); // the file stays, as after a killed server
    ASSERT_TRUE(e2e::exists(path));
    std::string reply;
    EXPECT_FALSE(mirn::ipc::sendCommand("stale", "x", &reply));
    {
        auto s = mirn::ipc::create<size_server>(mirn::ipc::throw_on_error, "stale");
        EXPECT_EQ(client("stale", 4, &reply), 0);
        EXPECT_EQ(reply, "4");
    }
    EXPECT_FALSE(e2e::exists(path));
}

TEST_F(IpcE2E, NamesAndPathsOutsideTheRulesAreRefused)
{
    for (const std::string &name : std::vector<std::string>{"../etc/x", "a b", "", "x;y", std::string(200, 'n')}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(mirn::ipc::create<size_server>(mirn::ipc::throw_on_error, name), mirn::exception);
        auto quiet = mirn::ipc::create<size_server>(mirn::ipc::none, name);
        EXPECT_FALSE(quiet->running());
        std::string reply;
        EXPECT_FALSE(mirn::ipc::sendCommand(name, "x", &reply));
    }
    auto home = mirn::ipc::create<size_server>(static_cast<mirn::ipc::flags_t>(mirn::ipc::in_home_dir | mirn::ipc::throw_on_error), "h.o-me_1");
    EXPECT_EQ(home->socket_path(), root + "/home/h.o-me_1.ipc");
    std::string reply;
    EXPECT_TRUE(mirn::ipc::sendCommandEx("h.o-me_1", "xy", mirn::ipc::in_home_dir, &reply));
    EXPECT_EQ(reply, "2");
    EXPECT_TRUE(mirn::ipc::sendCommand("h.o-me_1", "", nullptr) == false); // not in /tmp
}

TEST_F(IpcE2E, ClientsOfOtherUsersAreRefusedUnlessAllowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client under another uid";
    // Others must reach the socket file; the peer check alone decides.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod((root + "/tmp").c_str(), 01777), 0);
    auto s = mirn::ipc::create<size_server>(mirn::ipc::throw_on_error, "peers", std::set<uid_t>{12345});
    struct stat st{};
    ASSERT_EQ(stat(s->socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    std::string reply;
    EXPECT_EQ(client("peers", 3, &reply, 65534), 1);
    EXPECT_EQ(s->calls.load(), 0);
    EXPECT_EQ(client("peers", 3, &reply, 12345), 0);
    EXPECT_EQ(reply, "3");
    EXPECT_EQ(s->calls.load(), 1);
}

// The every-local-user form admits any uid and tells the handler who is
// on the other end of each connection.
class peer_server : public mirn::ipc {
public:
    peer_server(const std::string &name) : mirn::ipc(mirn::ipc::flags_t(throw_on_error | any_local_user), name) {}
    std::string commandReceivedFrom(int socket, const std::string &) override
    {
        pid_t pid = 0;
        uid_t uid = 0;
        if (!peer_credentials(socket, pid, uid))
            return "none";
        return std::to_string(uid) + ":" + std::to_string(pid > 0 ? 1 : 0);
    }
    std::string commandReceived(const std::string &) override { return "no socket"; }
};

TEST_F(IpcE2E, EveryLocalUserFormAdmitsAnyUidAndNamesThePeer)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients under other uids";
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod((root + "/tmp").c_str(), 01777), 0);
    auto s = mirn::ipc::create<peer_server>("anyone");
    struct stat st{};
    ASSERT_EQ(stat(s->socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    std::string reply;
    for (int uid : {65534, 12345}) {
        EXPECT_EQ(client("anyone", 1, &reply, uid), 0) << uid;
        EXPECT_EQ(reply, std::to_string(uid) + ":1");
    }
    EXPECT_TRUE(mirn::ipc::sendCommandEx("anyone", "x", mirn::ipc::server_root_only, &reply));
    EXPECT_EQ(reply, "0:1");
}

TEST_F(IpcE2E, ClientsRefuseAServerOfAnUnexpectedUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server under another uid";
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod((root + "/tmp").c_str(), 01777), 0);
    mirn::process server(child, {"ipc-serve", "other", "12345"});
    ASSERT_TRUE(e2e::wait_for_file(root + "/tmp", "other.ipc", 10000));
    std::string reply;
    // Once it answers the caller that expects its user, a caller that
    // expects root or itself refuses it.
    EXPECT_TRUE(mirn::ipc::sendCommandEx("other", "hi", mirn::ipc::none, &reply, 12345));
    EXPECT_EQ(reply, "hi");
    EXPECT_FALSE(mirn::ipc::sendCommand("other", "secret", &reply));
    // A root-only caller refuses it even when it expects that user or is
    // that user itself.
    EXPECT_FALSE(mirn::ipc::sendCommandEx("other", "hi", mirn::ipc::server_root_only, &reply, 12345));
    EXPECT_EQ(client("other", 3, &reply, 12345), 0);
    EXPECT_EQ(reply, "qqq");
    EXPECT_EQ(client("other", 3, &reply, 12345, true), 1);
    server.kill(-9);
}

} // namespace
