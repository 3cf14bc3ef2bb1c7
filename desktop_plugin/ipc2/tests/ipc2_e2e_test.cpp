/*
 * Drives the channel between real processes, so that framing, time-outs and the kernel's peer
 * credentials are exercised together. A helper program plays the client against a server in this
 * process, or the server that this process connects to. Each test gets its own system root, and
 * waits on recorder counts, log lines or the helper's output before it checks what other threads
 * and processes did.
 */
#include "ipc2_test_support.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/process.h>

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using namespace ipc2_test;
using mirn::netbuf;
using mirn::refc_obj;
namespace ipc2 = mirn::ipc2;

const std::string peer = IPC2_PEER;

// Echoes each message on the connection it came from; closes a connection
// whose echo could not be sent (a peer that does not read).
class echo_recorder : public recorder {
public:
    void on_connected(const refc_obj<ipc2::transport> &t) override
    {
        recorder::on_connected(t);
        std::lock_guard l(m);
        pids.push_back(t->peer_pid());
        // attach() makes this call before it posts the reading task, so on_received finds the
        // handle set.
        current = t;
    }
    void on_received(netbuf &message) override
    {
        refc_obj<ipc2::transport> t;
        {
            // Only the copy is made under the lock, as the echo may block until its time-out.
            std::lock_guard l(m);
            t = current;
        }
        recorder::on_received(message);
        if (t && !t->send(message))
            t->close();
    }
    std::vector<pid_t> pids;
    refc_obj<ipc2::transport> current; // peers here come one at a time
};

class Ipc2E2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("ipc2-e2e");
        ASSERT_FALSE(root.empty());
        // The helper may run under another uid and has to pass through this directory to reach the
        // socket.
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 0755), 0);
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        // Read when a connection is set up, so it comes before any. An echo to a peer that does
        // not read then fails after about half a second instead of 30.
        ipc2::set_send_timeout_ms(500);
    }
    void TearDown() override { mirn_test::remove_temp_dir(root); }

    // Runs a client knob to its end: its exit code and output.
    int client(const std::vector<std::string> &args, std::string *out = nullptr, pid_t *pid = nullptr)
    {
        std::vector<std::string> all{"client"};
        all.insert(all.end(), args.begin(), args.end());
        mirn::process p(peer, all);
        if (pid)
            *pid = p.pid();
        std::string text;
        // Output is drained before the wait, since a child blocked on a full pipe would not exit.
        while (p.read(&mirn::process::string_reader, &text, 30)) {
        }
        long long code = -1;
        EXPECT_TRUE(p.wait(30, &code));
        if (out)
            *out = text;
        return static_cast<int>(code);
    }

    // Reads the child's output until `line` shows (bounded by the read's
    // own time-out); false at the end of output.
    static bool read_until(mirn::process &p, std::string &text, const std::string &line)
    {
        // text is kept between calls and searched first, so a line that arrived together with an
        // earlier one is still found.
        while (text.find(line) == std::string::npos)
            if (!p.read(&mirn::process::string_reader, &text, 20))
                return false;
        return true;
    }

    std::string root;
};

TEST_F(Ipc2E2E, EachKnobEndsOnlyItsOwnConnectionAndTheServerGoesOnAccepting)
{
    log_capture log;
    refc_obj<echo_recorder> r(new echo_recorder);
    ipc2::server s(refc_obj<ipc2::receiver>(r.raw()), "knobs", true, true);
    ASSERT_TRUE(s.running());
    const struct {
        const char *knob;
        int exit_code;
        const char *log; // a line the server logs for it, or ""
    } cases[] = {
        {"ping", 0, ""},
        {"split", 0, ""},
        {"big", 0, ""},
        {"two", 0, ""},
        {"zero", 0, ""},
        {"slow", 0, ""},
        {"midframe", 0, ""},
        {"negative", 0, "read over msg length"},
        {"huge", 0, "read over msg length"},
        {"flood", 0, "failed to send command: "},
    };
    int connections = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.knob);
        // negative and huge look for the same line, so only a rise above this count shows that the
        // present knob caused it.
        const int logged = *k.log ? log.count(k.log) : 0;
        std::string out;
        pid_t pid = -1;
        EXPECT_EQ(client({"knobs", k.knob}, &out, &pid), k.exit_code) << out;
        ++connections;
        // on_disconnected is the last call for a connection and follows its log lines, so the pid
        // and log checks below need no further waiting.
        ASSERT_TRUE(r->wait([&](recorder &x) { return x.disconnected == connections; }));
        EXPECT_EQ(r->pids.back(), pid);
        if (*k.log) {
            EXPECT_GT(log.count(k.log), logged);
        }
        // The next peer is served as before.
        EXPECT_EQ(client({"knobs", "ping"}, &out), 0) << out;
        ++connections;
        ASSERT_TRUE(r->wait([&](recorder &x) { return x.disconnected == connections; }));
    }
    // Ten knobs with a ping after each make 20 connections, and read_loop logs this once for each,
    // bad length or not.
    EXPECT_EQ(log.count("socket accept loop: pipe broken"), connections);
    // The half frame was never delivered.
    for (const std::string &m : r->taken())
        EXPECT_NE(m, "abc");
}

TEST_F(Ipc2E2E, ChannelBetweenTwoProcessesCarriesMessagesAndThePeerPid)
{
    mirn::process server(peer, {"server", "between"});
    std::string text;
    ASSERT_TRUE(read_until(server, text, "listening"));
    refc_obj<recorder> r(new recorder);
    auto t = ipc2::connect(refc_obj<ipc2::receiver>(r.raw()), "between", ipc2::throw_on_failure);
    EXPECT_EQ(t->peer_pid(), server.pid());
    std::string big(100000, '\0');
    // 8192, the reader's piece size, is no multiple of 251: the second full piece would start with
    // 160, not 0, so a piece lost or swapped shows up.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i % 251);
    const std::vector<std::string> sent{"first", "", big, "last"};
    for (const std::string &m : sent)
        ASSERT_TRUE(t->send(netbuf::from_string(m)));
    ASSERT_TRUE(r->wait([&](recorder &x) { return x.messages.size() == sent.size(); }));
    EXPECT_EQ(r->taken(), sent);
    // The space at the end keeps pid 12 from matching 123.
    ASSERT_TRUE(read_until(server, text, "connected " + std::to_string(::getpid()) + " "));
    t->close();
    ASSERT_TRUE(read_until(server, text, "disconnected"));
    server.close_write();
    long long code = -1;
    EXPECT_TRUE(server.wait(20, &code));
    EXPECT_EQ(code, 0);
}

TEST_F(Ipc2E2E, PeersOfAnotherUidAreRefusedBothWays)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take another uid";
    const uid_t stranger = 65534;
    log_capture log;
    refc_obj<echo_recorder> r(new echo_recorder);
    ipc2::server s(refc_obj<ipc2::receiver>(r.raw()), "guarded", true, true);
    std::string out;
    const std::vector<std::string> as_stranger{"guarded", "ping", "--uid", std::to_string(stranger)};
    // Mode 0600 stops this one inside connect, before the server has anything to accept.
    EXPECT_NE(client(as_stranger, &out), 0) << out;
    EXPECT_NE(out.find("failed: connect"), std::string::npos) << out; // the file's mode
    // Even with the file open to everyone, the peer check turns it away.
    ASSERT_EQ(::chmod(s.path().c_str(), 0666), 0);
    EXPECT_NE(client(as_stranger, &out), 0) << out;
    EXPECT_TRUE(log.wait_for("refused a client of uid 65534"));
    // admit() closes a refused socket before attach(), so the receiver hears nothing of it.
    EXPECT_EQ(r->connected, 0);
    EXPECT_EQ(client({"guarded", "ping"}, &out), 0) << out;

    // A server run by a stranger: our client does not talk to it unless it
    // names that uid.
    ASSERT_EQ(::chmod((root + "/tmp").c_str(), 01777), 0);
    mirn::process server(peer, {"server", "strangers", "--uid", std::to_string(stranger)});
    std::string text;
    ASSERT_TRUE(read_until(server, text, "listening")) << text;
    // The caller is root here, so uid 65534 is neither 0 nor its own, and no other uid is named:
    // connect closes the socket and throws.
    EXPECT_THROW(ipc2::connect(refc_obj<ipc2::receiver>(), "strangers", ipc2::throw_on_failure), mirn::exception);
    refc_obj<recorder> back(new recorder);
    // Without throw_on_failure a refusal would still return a handle, so it is the send below that
    // shows the connection was made.
    auto t = ipc2::connect(refc_obj<ipc2::receiver>(back.raw()), "strangers", 0, stranger);
    ASSERT_TRUE(t->send(netbuf::from_string("hello")));
    ASSERT_TRUE(back->wait([](recorder &x) { return x.messages.size() == 1; }));
    t->close();
    server.close_write();
    long long code = -1;
    EXPECT_TRUE(server.wait(20, &code));
}

} // namespace
