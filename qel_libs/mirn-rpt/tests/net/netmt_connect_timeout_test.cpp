/*
 * Tests the sinks that limit how long a connection attempt may take. The plain form wraps the
 * caller's sink, while the staged form starts its timer when a lower connection reports success.
 * The tests pass a recording sink in as the caller and drive the time-out sink as a connector
 * would. Where an outcome comes from another thread, they wait on the recorder's semaphore before
 * reading it. Counting transports show which connections a time-out closes. The central rule is
 * that the caller hears exactly one outcome, whether the timer or the connector comes first.
 */
#include "net_test_support.h"

#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/net/netmt_connect_timeout.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Turns outcomes into text and keeps no reference to the transport or sink it is handed. The
// staged test depends on this when it expects the reference count of its lower connection to fall
// to 1.
class timeout_outcome_sink : public mirn::i_netmt_connect_sink {
public:
    void failed(const mirn::exception &e) override
    {
        record("failed:" + e.description());
    }
    void connected(const mirn::refc_obj<mirn::i_netmt_transport> &, mirn::refc_obj<mirn::i_netmt_sink> &) override
    {
        record("connected");
    }
    const std::string &obj_tag() override { return m_tag; }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> l(m);
        return outcomes;
    }
    mirn::semaphore told{1000, 0};

private:
    void record(const std::string &o)
    {
        {
            std::lock_guard<std::mutex> l(m);
            outcomes.push_back(o);
        }
        // Posted after the outcome is stored and the lock released, so a waiter woken here finds
        // it in seen(). There is one post per outcome, which lets a second wait detect a second
        // outcome.
        told.post();
    }
    std::mutex m;
    std::vector<std::string> outcomes;
    std::string m_tag = "CALLER.1 ";
};

class fake_transport : public mirn::i_netmt_transport {
public:
    void ioctl(const std::string &, std::string &) override {}
    void send(mirn::netbuf &, mirn::netmt_packet_handled &) override {}
    void disconnect() override { ++disconnects; }
    mirn::executor get_executor() override { return mirn::executor::immediate(); }
    // Atomic because a close can come from a pool thread or the connector thread while the test
    // thread reads the count.
    std::atomic<int> disconnects{0};
};

using ConnectTimeout = net_test::counted;

TEST_F(ConnectTimeout, TimerAndConnectorRacingGiveOneOutcome)
{
    net_test::library();
    mirn::thread_pool pool(2, 100);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        mirn::refc_obj<timeout_outcome_sink> caller(new timeout_outcome_sink);
        mirn::refc_obj<fake_transport> t(new fake_transport);
        // The staged form's lower connection (TCP under a TLS handshake).
        mirn::refc_obj<fake_transport> lower(new fake_transport);
        // The rounds cycle through four cases, since round % 4 < 2 below picks success: 0 is plain
        // and connected, 1 staged and connected, 2 plain and failed, 3 staged and failed.
        const bool staged = round % 2 == 1;
        mirn::refc_obj<mirn::i_netmt_connect_sink> front;
        if (staged) {
            mirn::refc_obj<mirn::i_netmt_connect_sink_frontend> frontend;
            // Fills frontend, whose wrap() goes around the stage's own sink, and returns the sink
            // to which the stage reports its final result.
            front = mirn::create_netmt_connect_timeout_wrapped(frontend, pool.as_executor(), caller, 1);
            // The lower stage connects: that arms the timer; the handshake
            // (here the racing thread) then reports to the time-out sink.
            mirn::refc_obj<timeout_outcome_sink> handshake(new timeout_outcome_sink);
            mirn::refc_obj<mirn::i_netmt_sink> out;
            frontend->wrap(handshake)->connected(lower, out);
        } else {
            front = mirn::create_netmt_connect_timeout(pool.as_executor(), caller, 1);
        }
        // The connector answers from another thread about when the timer runs.
        std::thread connector([&] {
            std::this_thread::yield();
            mirn::refc_obj<mirn::i_netmt_sink> out;
            if (round % 4 < 2)
                front->connected(t, out);
            else
                front->failed(mirn::exception("refused"));
        });
        // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
        // joinable std::thread ends the process. The lambda also refers to locals of this round.
        connector.join();
        ASSERT_TRUE(caller->told.wait_ms(10000));
        // A second outcome would come from the timer within its millisecond.
        EXPECT_FALSE(caller->told.wait_ms(20));
        const std::vector<std::string> seen = caller->seen();
        ASSERT_EQ(seen.size(), 1u);
        // In the other rounds the connector failed and never handed over t, so there was nothing
        // to close.
        if (seen[0] == "failed:connection timeout" && round % 4 < 2) {
            EXPECT_EQ(t->disconnects.load(), 1); // the late success was closed
        }
        if (seen[0] == "connected") {
            EXPECT_EQ(t->disconnects.load(), 0);
        }
        // Only a time-out closes the lower connection; a failure reported
        // from above has closed it itself, a success runs over it.
        EXPECT_EQ(lower->disconnects.load(), seen[0] == "failed:connection timeout" && staged ? 1 : 0);
    }
}

TEST_F(ConnectTimeout, StagedTimeOutClosesTheLowerConnectionOfAStageThatNeverAnswers)
{
    net_test::library();
    mirn::thread_pool pool(1, 100);
    mirn::refc_obj<timeout_outcome_sink> caller(new timeout_outcome_sink);
    mirn::refc_obj<mirn::i_netmt_connect_sink_frontend> frontend;
    mirn::refc_obj<mirn::i_netmt_connect_sink> timeout =
        mirn::create_netmt_connect_timeout_wrapped(frontend, pool.as_executor(), caller, 20);
    // The handshake stage takes the connection and never reports.
    mirn::refc_obj<timeout_outcome_sink> handshake(new timeout_outcome_sink);
    mirn::refc_obj<fake_transport> lower(new fake_transport);
    mirn::refc_obj<mirn::i_netmt_sink> out;
    // This one call arms the 20 ms timer and also reaches the handshake recorder, whose
    // "connected" is checked below.
    frontend->wrap(handshake)->connected(lower, out);
    ASSERT_TRUE(caller->told.wait_ms(10000));
    EXPECT_EQ(caller->seen(), std::vector<std::string>{"failed:connection timeout"});
    EXPECT_EQ(lower->disconnects.load(), 1);
    EXPECT_EQ(handshake->seen(), std::vector<std::string>{"connected"});
    // The stage's late report changes nothing.
    timeout->failed(mirn::exception("SSL connection closed"));
    EXPECT_EQ(caller->seen().size(), 1u);
    EXPECT_EQ(lower->disconnects.load(), 1);
    // The time-out sink let go of the connection: only this test holds it.
    EXPECT_TRUE(net_test::eventually([&] { return lower.raw()->reference_count() == 1; }));
}

TEST_F(ConnectTimeout, StagedFormRunsOnlyFromTheLowerStagesSuccess)
{
    net_test::library();
    mirn::thread_pool pool(1, 100);
    mirn::refc_obj<timeout_outcome_sink> caller(new timeout_outcome_sink);
    mirn::refc_obj<mirn::i_netmt_connect_sink_frontend> frontend;
    mirn::refc_obj<mirn::i_netmt_connect_sink> timeout =
        mirn::create_netmt_connect_timeout_wrapped(frontend, pool.as_executor(), caller, 50);
    // The time-out sink is itself the wrapped target here, so a failure of the lower stage passes
    // through it to the caller. The waits of 200 ms are four times the limit of 50 ms, long enough
    // for a wrongly armed timer to show.
    mirn::refc_obj<mirn::i_netmt_connect_sink> stage = frontend->wrap(timeout);
    // Not armed: nothing happens however long the lower stage takes.
    EXPECT_FALSE(caller->told.wait_ms(200));
    stage->failed(mirn::exception("tcp refused"));
    ASSERT_TRUE(caller->told.wait_ms(10000));
    EXPECT_FALSE(caller->told.wait_ms(200)); // and no timer ever fires
    EXPECT_EQ(caller->seen(), std::vector<std::string>{"failed:tcp refused"});
}

TEST_F(ConnectTimeout, ObjTagFollowsTheCopyFlag)
{
    net_test::library();
    mirn::thread_pool pool(1, 100);
    // The flag is a global function pointer, so its old value is put back after the loop. The
    // checks in between use EXPECT and ADD_FAILURE, which do not return early as ASSERT would.
    auto *saved = mirn_rpt_flag_2018_11_12_copy_obj_tag_string;
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        // The unary plus turns each lambda into a function pointer; without it the two arms of ?:
        // would have unrelated closure types.
        mirn_rpt_flag_2018_11_12_copy_obj_tag_string = copy ? +[] { return true; } : +[] { return false; };
        mirn::refc_obj<timeout_outcome_sink> caller(new timeout_outcome_sink);
        // With a limit of 60 s the timer stays out of the way, and failed() below supplies the
        // outcome.
        mirn::refc_obj<mirn::i_netmt_connect_sink> t =
            mirn::create_netmt_connect_timeout(pool.as_executor(), caller, 60000);
        EXPECT_EQ(t->obj_tag(), "CALLER.1 ");
        t->failed(mirn::exception("refused"));
        // Before the outcome both settings give the caller's tag. Afterwards it can still be read
        // with the copy flag on, while with the flag off obj_tag() throws.
        if (copy) {
            EXPECT_EQ(t->obj_tag(), "CALLER.1 ");
        } else {
            try {
                t->obj_tag();
                ADD_FAILURE() << "no exception";
            } catch (const mirn::exception &e) {
                EXPECT_EQ(e.description(), ":Error in 'get'");
            }
        }
    }
    mirn_rpt_flag_2018_11_12_copy_obj_tag_string = saved;
}

} // namespace
