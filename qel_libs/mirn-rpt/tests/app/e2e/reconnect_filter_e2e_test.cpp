// The reconnecting filter end to end: an automatic transport with the filter
// reaches the stand-in relay's ECHO through the multiplexer while the relay
// kills its links, names another server, refuses resumes or answers badly.
#include "reconnect_filter_support.h"

#include "../../net/net_test_support.h"
#include "../../support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reconnect_filter_e2e {

class ReconnectFilterE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        dir = mirn_test::make_temp_dir("rq-e2e");
        ASSERT_FALSE(dir.empty());
        mirn::reconnect_queue_filter_timing().reconnect_delay_ms = 50;
        mirn::reconnect_queue_filter_timing().ms_per_timeout_second = 100;
    }
    void TearDown() override
    {
        mirn::reconnect_queue_filter_timing() = {};
        mirn_test::remove_temp_dir(dir);
    }

    std::string dir;
};

TEST_F(ReconnectFilterE2E, NumberedPacketsCrossFiveLinkKillsOnceAndInOrder)
{
    relay_sim relay(dir, R"({"rq_kill_in": 20000, "rq_kill_out": 23000, "rq_kills": 5, "rq_ack_every": 64})");
    ASSERT_GT(relay.port, 0);
    client c(relay.port);
    ASSERT_GE(c.channel, 2);
    std::string expected;
    EXPECT_TRUE(c.echo(0, 20000, expected)) << c.sink->echoed[c.channel].size() << " of " << expected.size();
    EXPECT_EQ(c.broken_count(), 0);
    EXPECT_EQ(events(relay, "rq-killed").size(), 5u);
    const std::vector<std::string> resumes = events(relay, "rq-resume");
    ASSERT_EQ(resumes.size(), 6u); // the new stream and five resumes
    for (const std::string &r : resumes)
        EXPECT_EQ(number(r, "resend_from"), number(r, "state") + 1) << r;
    EXPECT_GT(number(resumes.back(), "state"), 0);
}

TEST_F(ReconnectFilterE2E, TheFirstAnswersServerTakesTheReconnections)
{
    relay_sim relay(dir, R"({"rq_server": "127.0.0.2", "second_instance": {}})");
    ASSERT_GT(relay.port, 0);
    client c(relay.port);
    ASSERT_GE(c.channel, 2);
    std::string expected;
    ASSERT_TRUE(c.echo(0, 100, expected));
    ASSERT_TRUE(relay.say("rq kill"));
    ASSERT_TRUE(wait_events(relay, "rq-killed", 1));
    EXPECT_TRUE(c.echo(100, 100, expected));
    const std::vector<std::string> requests = events(relay, "rq-request");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("\"local\": \"127.0.0.1\""), std::string::npos);
    EXPECT_NE(requests[1].find("\"local\": \"127.0.0.2\""), std::string::npos);
    EXPECT_EQ(c.broken_count(), 0);
}

TEST_F(ReconnectFilterE2E, EachRefusedResumeEndsInOneBroken)
{
    const char *rows[] = {
        R"("rq_fault": {"kind": "403", "from": 2})",
        R"("rq_fault": {"kind": "malformed", "from": 2})",
        R"("rq_fault": {"kind": "state_beyond", "from": 2})",
        R"("rq_fault": {"kind": "no_state", "from": 2}, "rq_ack_every": 1)",
        R"("rq_fault": {"kind": "late", "from": 2}, "rq_late_ms": 3000)",
    };
    for (const char *row : rows) {
        relay_sim relay(dir, std::string("{") + row + "}");
        ASSERT_GT(relay.port, 0);
        client c(relay.port);
        ASSERT_GE(c.channel, 2) << row;
        std::string expected;
        ASSERT_TRUE(c.echo(0, 50, expected)) << row;
        ASSERT_TRUE(relay.say("rq kill"));
        EXPECT_TRUE(c.sink->wait_for([&] { return c.sink->has("broken"); }, 20000)) << row;
        EXPECT_EQ(c.broken_count(), 1) << row;
    }
}

TEST_F(ReconnectFilterE2E, BackwardsAcknowledgementEndsInOneBroken)
{
    relay_sim relay(dir, R"({"rq_ack_back": true, "rq_ack_every": 4})");
    ASSERT_GT(relay.port, 0);
    client c(relay.port);
    ASSERT_GE(c.channel, 2);
    std::string expected;
    // The link breaks on the relay's first backwards acknowledgement, which
    // may come before the last of these sends: that send finds no channel.
    try {
        c.echo(0, 50, expected, 20000);
    } catch (const std::exception &) {
    }
    EXPECT_TRUE(c.sink->wait_for([&] { return c.sink->has("broken"); }, 20000));
    EXPECT_EQ(c.broken_count(), 1);
}

TEST_F(ReconnectFilterE2E, FramesInOneWriteByteByByteWithFlags3AndReportRequests)
{
    relay_sim relay(dir, R"({"rq_one_write": true, "rq_split": true, "rq_flags3": true, "rq_ack_every": 8})");
    ASSERT_GT(relay.port, 0);
    client c(relay.port);
    ASSERT_GE(c.channel, 2);
    std::string expected;
    ASSERT_TRUE(c.echo(0, 60, expected));
    ASSERT_TRUE(relay.say("rq report"));
    ASSERT_TRUE(relay.say("rq kill"));
    ASSERT_TRUE(wait_events(relay, "rq-killed", 1));
    EXPECT_TRUE(c.echo(60, 60, expected));
    EXPECT_EQ(c.broken_count(), 0);
    EXPECT_EQ(events(relay, "rq-resume").size(), 2u);
}

TEST_F(ReconnectFilterE2E, RqueueFalseGivesThePlainHandshake)
{
    relay_sim relay(dir, "{}");
    ASSERT_GT(relay.port, 0);
    client c(relay.port, false);
    ASSERT_GE(c.channel, 2);
    std::string expected;
    EXPECT_TRUE(c.echo(0, 10, expected));
    EXPECT_TRUE(events(relay, "rq-request").empty());
    const std::vector<std::string> requests = events(relay, "request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("MUXV2 / HTTP/1.0"), std::string::npos);
}

} // namespace reconnect_filter_e2e
