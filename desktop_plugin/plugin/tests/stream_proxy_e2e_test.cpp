// The plug-in's encoder client against the stand-in streamer (ipc2_peer in
// its "-ipc" mode), started the way the client starts kvsc_stream.
#include <plugin/encoder_proxy.h>

#include "../../ipc2/tests/ipc2_test_support.h"

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// The stream runner's face, recording every call; waits are bounded.
class recorded_runner : public kvsc::encoder_ifc::transport {
public:
    void send(const mirn::netbuf &b) override { add("send " + b.to_string()); }
    void close() override { add("close"); }
    void text_message(const std::string &t) override { add("text " + t); }
    void user_active(bool a) override { add(std::string("user_active ") + (a ? "1" : "0")); }
    void notify() override { add("notify"); }
    void black_screen_end(uint64_t v) override { add("black " + std::to_string(v)); }
    void desktop_driver_up(uint32_t id) override { add("driver " + std::to_string(id)); }
    void elevated() override { add("elevated"); }
    void region(int32_t x, int32_t y, int32_t w, int32_t h) override
    {
        add("region " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
            std::to_string(h));
    }
    void pause(int32_t t) override { add("pause " + std::to_string(t)); }

    bool wait_for(const std::string &call)
    {
        std::unique_lock l(m);
        return cv.wait_for(l, 20s, [&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); });
    }
    std::vector<std::string> taken()
    {
        std::lock_guard l(m);
        return calls;
    }
    int count(const std::string &call)
    {
        std::lock_guard l(m);
        return int(std::count(calls.begin(), calls.end(), call));
    }

private:
    void add(const std::string &c)
    {
        std::lock_guard l(m);
        calls.push_back(c);
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
};

class StreamProxyE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("stream-proxy");
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 0755), 0);
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        record = root + "/received";
        setenv("IPC2_PEER_RECORD", record.c_str(), 1);
        desktop::encoder_proxy_client::set_launcher_path([] { return std::string(IPC2_PEER); });
        // Only the tests of the window itself keep its 1 s: the others must
        // not depend on how fast a busy machine starts a process.
        desktop::encoder_proxy_client::set_registration_window_ms(20000);
    }
    void TearDown() override
    {
        desktop::encoder_proxy_client::set_launcher_path({});
        desktop::encoder_proxy_client::set_registration_window_ms(1000);
        unsetenv("IPC2_PEER_KNOB");
        mirn_test::remove_temp_dir(root);
    }

    // A client whose streamer plays `knob`.
    mirn::refc_obj<desktop::encoder_proxy_client> start(const std::string &knob)
    {
        setenv("IPC2_PEER_KNOB", knob.c_str(), 1);
        auto e = desktop::encoder_proxy_client::create(runner.raw());
        return mirn::refc_obj<desktop::encoder_proxy_client>(dynamic_cast<desktop::encoder_proxy_client *>(e.raw()));
    }
    // The messages the streamer received, keep-alives left out.
    std::vector<std::string> received()
    {
        std::ifstream in(record);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("0 ", 0) != 0)
                lines.push_back(line);
        return lines;
    }
    // The streamer has ended (or is already reaped), waited for through a
    // process descriptor.
    static bool process_gone(pid_t pid)
    {
        if (pid <= 0)
            return false;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0)
            return errno == ESRCH;
        pollfd p{fd, POLLIN, 0};
        const bool ended = ::poll(&p, 1, 20000) == 1;
        ::close(fd);
        return ended;
    }

    std::string root, record;
    mirn::refc_obj<recorded_runner> runner{new recorded_runner};
};

TEST_F(StreamProxyE2E, CallsBeforeRegistrationArriveInOrderAfterIt)
{
    ipc2_test::log_capture log;
    // The streamer registers 900 ms after its start; the window leaves a
    // busy machine seconds more for the start itself.
    desktop::encoder_proxy_client::set_registration_window_ms(5000);
    auto c = start("register_ms=900");
    c->start();
    c->data(mirn::netbuf::from_string("abc"));
    c->data(mirn::netbuf::from_string("def"));
    EXPECT_FALSE(c->registered());
    ASSERT_TRUE(runner->wait_for("send def"));
    EXPECT_TRUE(c->registered());
    const std::vector<std::string> sent{"5 ", "10 616263", "10 646566"};
    EXPECT_EQ(received(), sent);
    std::vector<std::string> echoed;
    for (const auto &call : runner->taken())
        echoed.push_back(call);
    EXPECT_EQ(echoed, (std::vector<std::string>{"send abc", "send def"}));
    EXPECT_EQ(log.count("proxy: should enqueue message with tag 10"), 2);
    c->stop();
    ASSERT_TRUE(log.wait_for(c->name() + ": done"));
    EXPECT_EQ(runner->count("close"), 1);
    EXPECT_EQ(log.count("cannot start proxy process binary"), 0);
    EXPECT_TRUE(process_gone(c->streamer_pid()));
}

TEST_F(StreamProxyE2E, EachStreamerFaultClosesTheStreamAndKillsTheStreamer)
{
    const struct {
        const char *knob;
        const char *logged;
        int closes;
    } cases[] = {
        {"register_ms=1500", "cannot start proxy process binary", 1},
        {"never", "cannot start proxy process binary", 1},
        {"exit", "cannot start proxy process binary", 1},
        {"pause3", "unknown pause type 3", 1},
        {"unknown_tag", "unknown tag 99", 1},
        // Closed from the message, then once more by the teardown.
        {"close", "disconnecting", 2},
        {"kill", "broken pipe", 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.knob);
        ipc2_test::log_capture log;
        runner = mirn::refc_obj<recorded_runner>(new recorded_runner);
        const bool window_case = std::string(k.logged) == "cannot start proxy process binary";
        desktop::encoder_proxy_client::set_registration_window_ms(window_case ? 1000 : 20000);
        auto c = start(k.knob);
        ASSERT_TRUE(log.wait_for(c->name() + ": done"));
        EXPECT_EQ(log.count(c->name() + ": " + k.logged), 1);
        EXPECT_EQ(runner->count("close"), k.closes);
        EXPECT_TRUE(process_gone(c->streamer_pid()));
        // Calls after the teardown go nowhere.
        c->start();
    }
}

TEST_F(StreamProxyE2E, EveryStreamerEventReachesTheRunnerInOrder)
{
    auto c = start("events");
    ASSERT_TRUE(runner->wait_for("send RFB"));
    const std::vector<std::string> expected{"user_active 1", "notify",  "black 7",  "driver 3",
                                            "text note",     "elevated", "region 1 2 3 4", "pause -1",
                                            "pause 0",       "pause 1",  "pause 2",  "send RFB"};
    EXPECT_EQ(runner->taken(), expected);
    EXPECT_TRUE(c->link_alive());
    c->stop();
}

TEST_F(StreamProxyE2E, StreamerLogLinesAreRelayedBehindAPlus)
{
    ipc2_test::log_capture log;
    auto c = start("log");
    ASSERT_TRUE(log.wait_for("failed to pop remote log"));
    EXPECT_EQ(log.count("+stand-in: hello"), 1);
    EXPECT_TRUE(c->link_alive());
    c->stop();
    ASSERT_TRUE(log.wait_for(c->name() + ": done"));
}

TEST_F(StreamProxyE2E, AForeignProcessIsDroppedAndTheStreamerServed)
{
    ipc2_test::log_capture log;
    auto c = start("foreign");
    c->data(mirn::netbuf::from_string("xyz"));
    ASSERT_TRUE(runner->wait_for("send xyz"));
    EXPECT_EQ(log.count("ipc2_pipe_server: closed an unexpected client"), 1);
    EXPECT_EQ(log.count(c->name() + ": broken pipe"), 0);
    c->stop();
    ASSERT_TRUE(log.wait_for(c->name() + ": done"));
}

TEST_F(StreamProxyE2E, ASynchronousCallSucceedsFailsOrTimesOut)
{
    desktop::encoder_proxy_client::set_call_timeout_ms(400);
    auto c = start("");
    auto call = [&](const std::string &name) -> std::string {
        mirn::netbuf args;
        mirn_packet<std::string>::push(args, name);
        try {
            c->call_proxy_function(args);
            return "ok";
        } catch (const mirn::exception &e) {
            return e.description();
        }
    };
    EXPECT_EQ(call("ok"), "ok");
    EXPECT_EQ(call("fail"), "remote failed");
    EXPECT_EQ(call("late"), "/timeout");
    // The late reply comes in while the calls below wait and touches none.
    EXPECT_EQ(call("ok"), "ok");
    EXPECT_EQ(call("silent"), "/timeout");
    desktop::encoder_proxy_client::set_call_timeout_ms(10000);
    c->stop();
}

TEST_F(StreamProxyE2E, StreamsOfOneHostAreNumberedOnePastTheOther)
{
    ipc2_test::log_capture log;
    auto a = start("");
    auto b = start("");
    const std::string prefix = "kvsc_proxy_" + std::to_string(::getpid()) + "_";
    ASSERT_EQ(a->ipc_name().rfind(prefix, 0), 0u);
    ASSERT_EQ(b->ipc_name().rfind(prefix, 0), 0u);
    EXPECT_EQ(std::stoi(b->ipc_name().substr(prefix.size())), std::stoi(a->ipc_name().substr(prefix.size())) + 1);
    EXPECT_EQ(b->name(), "ipc_" + std::to_string(std::stoi(a->name().substr(4)) + 1));
    a->data(mirn::netbuf::from_string("a"));
    b->data(mirn::netbuf::from_string("b"));
    ASSERT_TRUE(runner->wait_for("send a"));
    ASSERT_TRUE(runner->wait_for("send b"));
    EXPECT_NE(a->streamer_pid(), b->streamer_pid());
    a->stop();
    b->stop();
    ASSERT_TRUE(log.wait_for(a->name() + ": done"));
    ASSERT_TRUE(log.wait_for(b->name() + ": done"));
}

} // namespace
