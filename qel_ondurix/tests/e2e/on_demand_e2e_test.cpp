// The on-demand port against the stand-in relay as the server that dials
// it: "check" and "connect" inside TLS with the pinned certificate, the
// hold count on the test's clock, and peers that are refused (the
// certificate nobody pins, plain text).
#include "../rpc_test_support.h"

#include <qel_ondurix/control/jox_on_demand.h>

#include <mirn-rpt/relay/connection_def.h>

#include <net/net_test_support.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/log_capture.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using ondurix_test::connect_sink;
using ondurix_test::fake_clock;

class OnDemandE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("od-e2e");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        std::filesystem::create_directories(root + "/etc/tevrin");
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        fake_clock::cancel_all();
        def = std::make_unique<mirn::connection_def>("G1", "od grid", "", xstd::system);
        def->set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        sink = new connect_sink;
        sink_ref = sink;
        listener = qel_jox::on_demand_rpc::get(*def, sink_ref, std::make_shared<ondurix_test::fake_delays>());
        ASSERT_TRUE(listener->check(p4, p6));
        listener->enable_on_demand();
        ASSERT_TRUE(sink->wait_count(1));
        relay = std::make_unique<relay_e2e::relay_sim>(
            root, R"({"on_demand": {"cert": ")" + root + "/v1.pem\", \"key\": \"" + root + "/v1.key\", " +
                      "\"wrong_cert\": \"" + root + "/wrong.pem\", \"wrong_key\": \"" + root + "/wrong.key\"}}");
        ASSERT_GT(relay->port, 0);
    }
    void TearDown() override
    {
        relay.reset();
        listener = {};
        fake_clock::cancel_all();
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    // A new listener on other bounds, in on-demand mode on a new port.
    void restart(const qel_jox::on_demand_limits &bounds)
    {
        listener = {};
        def->set_grid_setting("QelOndurix::on_demand_port", "");
        sink = new connect_sink;
        sink_ref = sink;
        listener = qel_jox::on_demand_rpc::get(*def, sink_ref, std::make_shared<ondurix_test::fake_delays>(), bounds);
        p4 = p6 = 0;
        ASSERT_TRUE(listener->check(p4, p6));
        listener->enable_on_demand();
    }
    size_t relay_count(const std::string &text)
    {
        const std::string all = relay->logged();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    // The relay's dials so far by their ends.
    struct tally {
        size_t answered, cut, failed, closed;
        tally operator-(const tally &o) const
        {
            return {answered - o.answered, cut - o.cut, failed - o.failed, closed - o.closed};
        }
    };
    tally relay_tally()
    {
        return {relay_count("on-demand-answer"), relay_count("on-demand-tls-error"), relay_count("on-demand-error"),
                relay_count(R"("by": "computer", "event": "on-demand-closed")")};
    }
    bool relay_logged(const std::string &text, int ms = 15000)
    {
        return net_test::eventually([&] { return relay->logged().find(text) != std::string::npos; }, ms);
    }
    void dial(const std::string &word, const std::string &knobs = "")
    {
        ASSERT_TRUE(relay->say("on_demand " + std::to_string(p4) + " " + word + (knobs.empty() ? "" : " " + knobs)));
    }

    std::string root;
    std::unique_ptr<mirn::connection_def> def;
    connect_sink *sink = nullptr;
    mirn::refc_obj<qel_jox::control_rpc_notification> sink_ref;
    mirn::refc_obj<qel_jox::on_demand_rpc> listener;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    int p4 = 0, p6 = 0;
};

TEST_F(OnDemandE2E, CheckIsAnsweredAtOnceAndClosedTwoSecondsLater)
{
    mirn_test::log_capture log;
    dial("check");
    ASSERT_TRUE(relay_logged(R"("event": "on-demand-hello", "ms": )")) << relay->logged();
    EXPECT_TRUE(relay_logged(R"("text": "hello")"));
    ASSERT_TRUE(relay_logged(R"("answer": "check", "event": "on-demand-answer")")) << relay->logged();
    ASSERT_TRUE(log.wait("cmd: check", 5000));
    EXPECT_EQ(relay->logged().find("on-demand-closed"), std::string::npos);
    // The close waits on the clock: 2000 ms after the command.
    ASSERT_TRUE(net_test::eventually([] { return fake_clock::pending() >= 2; }));
    fake_clock::advance(2000);
    EXPECT_TRUE(relay_logged(R"("by": "computer", "event": "on-demand-closed")")) << relay->logged();
    EXPECT_EQ(listener->hold_count(), 0);
    EXPECT_EQ(sink->seen(), std::vector<bool>{false});
}

TEST_F(OnDemandE2E, ConnectWakesTheConnectionFor180Seconds)
{
    mirn_test::log_capture log;
    dial("connect");
    ASSERT_TRUE(sink->wait_count(2)) << relay->logged();
    EXPECT_EQ(listener->hold_count(), 1);
    ASSERT_TRUE(log.wait("cmd: connect", 5000));
    // The answer waits 1000 ms on the clock, the close 2000 ms, the hold's
    // end 180 s.
    ASSERT_TRUE(net_test::eventually([] { return fake_clock::pending() >= 4; }));
    EXPECT_EQ(relay->logged().find("on-demand-answer"), std::string::npos);
    fake_clock::advance(1000);
    ASSERT_TRUE(relay_logged(R"("answer": "connect", "event": "on-demand-answer")")) << relay->logged();
    fake_clock::advance(1000);
    ASSERT_TRUE(relay_logged(R"("by": "computer", "event": "on-demand-closed")")) << relay->logged();
    fake_clock::advance(177999);
    EXPECT_EQ(listener->hold_count(), 1);
    fake_clock::advance(1);
    ASSERT_TRUE(sink->wait_count(3));
    EXPECT_EQ(listener->hold_count(), 0);
    EXPECT_EQ(sink->seen(), (std::vector<bool>{false, true, false}));
}

TEST_F(OnDemandE2E, UnpinnedCertificateOrPlainTextIsClosedWithoutACommand)
{
    for (const char *knob : {"wrong", "plain"}) {
        mirn_test::log_capture log;
        dial("connect", knob);
        ASSERT_TRUE(log.wait("recv error: ", 15000)) << knob << "\n" << log.all();
        EXPECT_TRUE(relay_logged(std::string("\"knobs\": [\"") + knob + "\"]")) << relay->logged();
        EXPECT_EQ(relay->logged().find("on-demand-answer"), std::string::npos) << knob;
        EXPECT_FALSE(log.has("cmd: ")) << knob;
    }
}

// A packet longer than the cap closes its connection before it is read as a
// command; one within it is answered.
TEST_F(OnDemandE2E, APacketOverTheLengthCapClosesItsConnectionUnread)
{
    qel_jox::on_demand_limits bounds;
    bounds.max_packet = 64;
    restart(bounds);
    const struct {
        std::string word;
        bool answered;
    } rows[] = {{"check", true}, {std::string(200, 'c'), false}};
    for (const auto &r : rows) {
        mirn_test::log_capture log;
        const size_t closed_before = relay_count("on-demand-closed");
        dial(r.word);
        if (r.answered) {
            ASSERT_TRUE(log.wait("cmd: check", 15000)) << relay->logged();
            EXPECT_TRUE(relay_logged(R"("answer": "check", "event": "on-demand-answer")")) << relay->logged();
            ASSERT_TRUE(net_test::eventually([] { return fake_clock::pending() >= 1; }));
            fake_clock::advance(2000);
        } else {
            ASSERT_TRUE(log.wait("recv error: ", 15000)) << log.all();
            EXPECT_NE(log.all().find("packet_size"), std::string::npos) << log.all();
            EXPECT_FALSE(log.has("cmd: "));
        }
        ASSERT_TRUE(net_test::eventually([&] { return relay_count("on-demand-closed") == closed_before + 1; }, 15000))
            << relay->logged();
    }
    EXPECT_EQ(relay_count("on-demand-answer"), 1u) << relay->logged();
}

// Fifty dials at once: as many as the cap allows are served to the end,
// the rest are closed at accept; with room for all, all are answered.
TEST_F(OnDemandE2E, FiftyAtOnceAreServedUpToTheCap)
{
    const struct {
        int cap;
        size_t answered;
    } rows[] = {{16, 16}, {64, 50}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cap);
        qel_jox::on_demand_limits bounds;
        bounds.max_connections = r.cap;
        restart(bounds);
        // The relay's log holds the earlier rows too: count from here.
        const tally base = relay_tally();
        const auto since = [&] { return relay_tally() - base; };
        mirn_test::log_capture log;
        dial("check", "count=50");
        // Every dial ends on the relay's side: answered (and closed later
        // by the computer), or cut during the handshake.
        ASSERT_TRUE(net_test::eventually([&] {
            const tally t = since();
            return t.answered + t.cut + t.failed == 50;
        }, 60000)) << relay->logged();
        EXPECT_EQ(since().answered, r.answered) << relay->logged();
        EXPECT_EQ(since().failed, 0u) << relay->logged();
        const std::string lines = log.all();
        size_t refused = 0;
        for (size_t at = lines.find("accept failed: "); at != std::string::npos; at = lines.find("accept failed: ", at + 1))
            ++refused;
        EXPECT_EQ(refused, 50 - r.answered);
        // The served ones close 2000 ms after their command, on the clock.
        ASSERT_TRUE(net_test::eventually([&] {
            size_t checks = 0;
            for (const std::string &line : log.taken())
                checks += line.find("cmd: check") != std::string::npos;
            return checks == r.answered;
        }));
        fake_clock::advance(2000);
        ASSERT_TRUE(net_test::eventually([&] { return since().closed == r.answered; }, 30000)) << relay->logged();
        EXPECT_EQ(listener->hold_count(), 0);
        fake_clock::cancel_all();
    }
}

} // namespace
