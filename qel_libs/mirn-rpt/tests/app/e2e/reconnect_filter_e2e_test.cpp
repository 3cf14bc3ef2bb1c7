// The reconnecting filter end to end: an automatic transport with the filter
// reaches the stand-in relay's ECHO through the multiplexer while the relay
// kills its links, names another server, refuses resumes or answers badly.
#include "../../net/net_test_support.h"
#include "../../relay/e2e/relay_sim_support.h"
#include "../../support/temp_dir.h"

#include <mirn-rpt/app/reconnect_queue_filter.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

namespace reconnect_filter_e2e {

using mirn::netbuf;
using mirn::object;
using relay_e2e::relay_sim;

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

    // A multiplexer over the filtered transport, with its ECHO channel open.
    struct client {
        std::string last;
        std::unique_ptr<mirn::AutoTransport> at;
        relay_e2e::mux_sink *sink = new relay_e2e::mux_sink;
        object<mirn::rptMuxSink> sink_handle{sink}; // the multiplexer lets go of it when broken
        object<mirn::rptMux> mux{new mirn::rptMux(sink_handle, "relay.test", "relay.test", "", "", 1, "Qel Light")};
        int64_t channel = -1;
        client(int port, bool rqueue = true)
        {
            at = std::make_unique<mirn::AutoTransport>(
                mirn::string_map{{"connect", "127.0.0.1:" + std::to_string(port)}, {"force", "direct"},
                                 {"noreadopt", "1"}, {"rqueue", rqueue ? "true" : "false"}},
                last, mirn::qexecutor(), "e2e");
            at->set_filter(mirn::create_reconnect_queue_filter(""));
            object<rptTransport> tr = at->get_next(object<rptTransportSink>(mux), false, 10, nullptr, nullptr, nullptr);
            if (!tr)
                return;
            mux->start_and_wait(tr, 10, mirn::at_ssl_strict);
            channel = mux->open_channel("ECHO", false);
        }
        ~client() { mux->disconnect(); }
        // Sends the numbered packets and waits for all of them to come back.
        bool echo(int first, int count, std::string &expected, int ms = 60000)
        {
            for (int i = first; i < first + count; ++i) {
                const std::string p = "n" + std::to_string(i) + ";";
                expected += p;
                mux->send(channel, netbuf::from_string(p), false);
            }
            return sink->wait_for([&] { return sink->echoed[channel].size() >= expected.size() || sink->has("broken"); }, ms) &&
                   sink->echoed[channel] == expected;
        }
        int broken_count()
        {
            std::lock_guard<std::mutex> l(sink->m);
            return int(std::count(sink->events.begin(), sink->events.end(), "broken"));
        }
    };

    // The relay log's lines of one event.
    static std::vector<std::string> events(relay_sim &relay, const std::string &event)
    {
        std::vector<std::string> out;
        std::istringstream in(relay.logged());
        for (std::string line; std::getline(in, line);)
            if (line.find("\"event\": \"" + event + "\"") != std::string::npos)
                out.push_back(line);
        return out;
    }
    static long long number(const std::string &line, const std::string &field)
    {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex("\"" + field + "\": (-?[0-9]+)")))
            return -1;
        return std::stoll(m[1]);
    }

    std::string dir;
};

TEST_F(ReconnectFilterE2E, NumberedPacketsCrossFiveLinkKillsOnceAndInOrder)
{
    relay_sim relay(dir, R"({"rq_kill_in": 40000, "rq_kill_out": 47000, "rq_kills": 5, "rq_ack_every": 64})");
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
    c.echo(0, 50, expected, 20000);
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
