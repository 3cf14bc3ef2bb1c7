/*
 * Tests the parts that carry data and callbacks between a transport and its users: the sink that
 * forwards callbacks to an executor, the connect-sink filter that applies settings, the queue of
 * buffers with their tokens, and the runnable and queued executor beneath them. Ownership is
 * watched through tokens that wrap a counted object and run a callback when the last reference
 * goes. The forwarding tests work across threads, so they wait on semaphores, then drop their
 * references and drain the serial executor before its pool goes away. The queue, join and filter
 * tests run entirely on the test's thread.
 */
#include "net_test_support.h"

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/thread.h>
#include <mirn-rpt/net/netmt_queue.h>
#include <mirn-rpt/net/netmt_transport.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Plumbing = net_test::counted;

// A counted object whose release is observed.
struct probe : mirn::refc_obj_class {
    std::function<void()> on_release;
    ~probe() override
    {
        // A probe without a callback is allowed; calling an empty std::function would throw out of
        // a destructor.
        if (on_release)
            on_release();
    }
};

// The local reference ends at the return, so from then on the token and its copies alone keep the
// probe alive. The callback runs on whichever thread drops the last of them.
mirn::netmt_packet_handled token_of(std::function<void()> on_release)
{
    mirn::refc_obj<probe> p(new probe);
    p->on_release = std::move(on_release);
    return mirn::make_packet_handled(p);
}

// Counts the tasks posted through it, then hands them on.
struct counting_executor {
    mirn::executor below;
    // The atomic makes this type impossible to copy, so an executor built from it refers to this
    // very object, which has to outlive it.
    std::atomic<int> posts{0};
    void execute(const mirn::runnable &r)
    {
        // Counted on the calling thread before the task is handed on, so the number is exact as
        // soon as a forwarding call returns, even if the task has not run yet.
        ++posts;
        below.post(r);
    }
};

// The target of a forwarding sink: records its callbacks and their threads.
class executor_recording_sink : public mirn::i_netmt_executor_sink {
public:
    explicit executor_recording_sink(mirn::executor ex) : m_ex(ex) {}

    mirn::executor get_executor() override { return m_ex; }
    void error(const mirn::exception &e) override
    {
        record("error:" + e.description());
        // Posted for errors alone and after the record. As an error is the last callback
        // forwarded, a waiter woken here finds the complete list of events.
        done.post();
    }
    void received(mirn::netbuf &data, mirn::netmt_packet_handled &) override
    {
        record("received:" + data.to_string());
        // Set as the last step before leaving, so a token callback that reads true knows that the
        // body of received() was finished.
        leaving_received = true;
        // The exception tests the forwarding as well: the callbacks after it must still arrive,
        // although every received() ends this way.
        throw mirn::exception("a throwing sink is dropped");
    }
    void queue_empty() override { record("queue_empty"); }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_events;
    }
    // Runs parallel to events(): entry i is the thread on which event i was recorded.
    std::vector<uint64_t> threads()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_threads;
    }

    mirn::semaphore done{10, 0};
    std::atomic<bool> leaving_received{false};

private:
    void record(const std::string &e)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_events.push_back(e);
        m_threads.push_back(mirn::get_current_thread_id());
    }
    mirn::executor m_ex;
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<uint64_t> m_threads;
};

// Returns once every task posted to the queue before has run and been
// deleted (the forwarded records release their target in their delete).
void drain(mirn::qexecutor &q)
{
    // ASSERT_TRUE returns from this helper only, so on a time-out the calling test records a
    // failure but goes on.
    mirn::semaphore done(1, 0);
    q.post([&] { done.post(); });
    ASSERT_TRUE(done.wait_ms(10000));
}

TEST_F(Plumbing, ForwardedCallbacksKeepOrderOnTheTargetsExecutorAndStopAfterError)
{
    mirn::thread_pool pool(4, 100);
    // The pool has four threads, so the expected order has to come from the serial executor on top
    // of it and not from having a single worker.
    mirn::qexecutor serial(pool.as_executor());
    counting_executor counting{serial};
    mirn::refc_obj<executor_recording_sink> target(
        new executor_recording_sink(mirn::executor_f<counting_executor>::of(counting)));
    mirn::refc_obj<mirn::i_netmt_sink> fwd = target->forward_to_executor();
    EXPECT_EQ(fwd->obj_tag(), "");

    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) {
        mirn::netbuf data = mirn::netbuf::from_string("p" + std::to_string(i));
        mirn::netmt_packet_handled none;
        fwd->received(data, none);
        EXPECT_TRUE(data.empty()); // the bytes travel with the task
        expected.push_back("received:p" + std::to_string(i));
        // True for i = 9, 19, 29, 39 and 49. That gives 50 buffers, 5 queue_empty calls and 1
        // error, so 56 tasks are expected below.
        if (i % 10 == 9) {
            fwd->queue_empty();
            expected.push_back("queue_empty");
        }
    }
    fwd->error(mirn::exception("remote closed"));
    expected.push_back("error:remote closed");
    const int posted = counting.posts.load();
    EXPECT_EQ(posted, static_cast<int>(expected.size()));

    // After the error nothing more is posted.
    mirn::netbuf late = mirn::netbuf::from_string("late");
    mirn::netmt_packet_handled none;
    fwd->received(late, none);
    fwd->queue_empty();
    fwd->error(mirn::exception("again"));
    // No wait is needed before this check, because a post would have been counted during the three
    // calls above.
    EXPECT_EQ(counting.posts.load(), posted);

    ASSERT_TRUE(target->done.wait_ms(10000));
    EXPECT_EQ(target->events(), expected);
    // The callbacks may be spread over several pool threads, so the check is only that none ran on
    // the test's own.
    for (uint64_t t : target->threads())
        EXPECT_NE(t, mirn::get_current_thread_id());
    // Once these two references are dropped, the target is held by the queued tasks at most.
    // Draining waits for their deletion while serial, counting and pool still exist.
    fwd.reset();
    target.reset();
    drain(serial);
}

TEST_F(Plumbing, ReceivedTokenIsReleasedOnTheTargetsThreadAfterItsReceivedReturned)
{
    mirn::thread_pool pool(1, 100);
    mirn::qexecutor serial(pool.as_executor());
    mirn::refc_obj<executor_recording_sink> target(new executor_recording_sink(serial));
    mirn::refc_obj<mirn::i_netmt_sink> fwd = target->forward_to_executor();

    mirn::semaphore released(1, 0);
    std::atomic<uint64_t> release_thread{0};
    std::atomic<bool> after_received{false};
    // The callback stores both results before it posts, so the test can read them once its wait
    // succeeds. It reads through the local target, which therefore must not be reset before that
    // wait.
    mirn::netmt_packet_handled token = token_of([&] {
        release_thread = mirn::get_current_thread_id();
        after_received = target->leaving_received.load();
        released.post();
    });
    mirn::netbuf data = mirn::netbuf::from_string("bytes");
    fwd->received(data, token);
    EXPECT_EQ(token.object, nullptr); // moved into the task, not released here
    ASSERT_TRUE(released.wait_ms(10000));
    EXPECT_NE(release_thread.load(), mirn::get_current_thread_id());
    EXPECT_TRUE(after_received.load());
    // Entry 0 belongs to the one received() call, so the token was released on the thread that ran
    // it.
    EXPECT_EQ(target->threads().at(0), release_thread.load());
    fwd.reset();
    target.reset();
    drain(serial);
}

// Does nothing; the filter test needs a transport only for its identity.
class inert_transport : public mirn::i_netmt_transport {
public:
    void ioctl(const std::string &, std::string &) override {}
    void send(mirn::netbuf &, mirn::netmt_packet_handled &) override {}
    void disconnect() override {}
    mirn::executor get_executor() override { return mirn::executor::immediate(); }
};

// Writes its log without a lock because the filter calls it directly on the test's thread. It
// keeps the transport it is given, so the test has to clear that reference between passes.
class recording_connect_sink : public mirn::i_netmt_connect_sink {
public:
    void failed(const mirn::exception &e) override { log += "failed:" + e.description() + ";"; }
    const std::string &obj_tag() override { return m_tag; }
    void connected(const mirn::refc_obj<mirn::i_netmt_transport> &t, mirn::refc_obj<mirn::i_netmt_sink> &) override
    {
        log += "connected;";
        transport = t;
    }
    std::string log;
    mirn::refc_obj<mirn::i_netmt_transport> transport;

private:
    std::string m_tag = "CS.1 ";
};

class settings : public mirn::i_netmt_connection_settings {
public:
    explicit settings(bool throws) : m_throws(throws) {}
    void apply(const mirn::refc_obj<mirn::i_netmt_transport> &t) override
    {
        // Stored before the throw, so the test can see that apply() ran in the refusing case too.
        // The raw pointer takes no ownership and serves for comparison only.
        applied_to = t.raw();
        if (m_throws)
            throw mirn::exception("setting refused");
    }
    mirn::i_netmt_transport *applied_to = nullptr;

private:
    bool m_throws;
};

TEST_F(Plumbing, ConnectSinkFilterAppliesSettingsAndAlwaysPassesConnectedOn)
{
    const int32_t accepts = mirn::g_netmt_accept_connection_counter;
    mirn::refc_obj<recording_connect_sink> sink(new recording_connect_sink);
    EXPECT_EQ(mirn::g_netmt_accept_connection_counter, accepts + 1);
    // A reference of the interface type, so that its raw pointer can be compared with the one the
    // factory returns.
    const mirn::refc_obj<mirn::i_netmt_connect_sink> as_connect(sink);

    // Empty settings: the very sink.
    EXPECT_EQ(mirn::i_netmt_connection_settings::create_netmt_connect_sink_filter(as_connect, {}).raw(),
              as_connect.raw());

    // In the second pass apply() throws. The filter must keep that exception to itself and still
    // hand the transport to the sink.
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws);
        sink->log.clear();
        mirn::refc_obj<settings> s(new settings(throws));
        mirn::refc_obj<mirn::i_netmt_connect_sink> filter =
            mirn::i_netmt_connection_settings::create_netmt_connect_sink_filter(as_connect, s);
        EXPECT_NE(filter.raw(), as_connect.raw());
        // One for the sink and one for the filter. The second pass expects the same sum, so the
        // first pass's filter must have been destroyed and counted off again.
        EXPECT_EQ(mirn::g_netmt_accept_connection_counter, accepts + 2);
        EXPECT_EQ(filter->obj_tag(), "CS.1 ");
        mirn::refc_obj<mirn::i_netmt_transport> t(new inert_transport);
        mirn::refc_obj<mirn::i_netmt_sink> out;
        filter->connected(t, out);
        EXPECT_EQ(s->applied_to, t.raw());
        EXPECT_EQ(sink->transport.raw(), t.raw());
        filter->failed(mirn::exception("refused"));
        EXPECT_EQ(sink->log, "connected;failed:refused;");
        sink->transport.reset();
    }
}

TEST_F(Plumbing, QueueAndJoinEdgeCases)
{
    // Declared first and so destroyed last: the queue and tokens below may still append to it when
    // they are released at the end of the test.
    std::string released;
    auto tok = [&](const char *name) { return token_of([&released, name] { released += name; }); };

    struct step {
        const char *what;
        std::function<void()> run;
    };
    mirn::refc_obj<mirn::i_netmt_queue> q = mirn::i_netmt_queue::create();
    mirn::netbuf out;
    mirn::netmt_packet_handled out_token;
    // The steps run in order on the same q, out, out_token and released, so they are not
    // independent. A step has to leave the queue empty, and released cleared if another follows.
    const std::vector<step> steps = {
        {"pop on an empty queue is false and leaves the arguments",
         [&] {
             mirn::netbuf keep = mirn::netbuf::from_string("keep");
             mirn::netmt_packet_handled t = tok("K");
             EXPECT_FALSE(q->pop(keep, t, false));
             EXPECT_EQ(keep.to_string(), "keep");
             EXPECT_NE(t.object, nullptr);
             EXPECT_FALSE(q->not_empty());
             t.reset();
             EXPECT_EQ(released, "K");
             released.clear();
         }},
        {"an empty buffer adds a pair and no bytes",
         [&] {
             // A pair counts even with no bytes and no token, so not_empty() and byte_count()
             // answer different questions.
             mirn::netbuf empty;
             mirn::netmt_packet_handled none;
             q->push(empty, none, true);
             EXPECT_TRUE(q->not_empty());
             EXPECT_EQ(q->byte_count(), 0);
             EXPECT_TRUE(q->pop(out, out_token, false));
             EXPECT_TRUE(out.empty());
             EXPECT_EQ(out_token.object, nullptr);
         }},
        {"push takes bytes and token; front and back",
         [&] {
             mirn::netbuf a = mirn::netbuf::from_string("aa"), b = mirn::netbuf::from_string("bbb");
             mirn::netmt_packet_handled ta = tok("A"), tb = tok("B");
             // The flag names an end of the queue: a goes in at the true end and b at the false
             // end, 2 + 3 = 5 bytes. Popping at the true end gives back "aa" and leaves 3.
             q->push(a, ta, true);
             q->push(b, tb, false);
             EXPECT_TRUE(a.empty());
             EXPECT_EQ(ta.object, nullptr);
             EXPECT_EQ(q->byte_count(), 5);
             EXPECT_TRUE(q->pop(out, out_token, true));
             EXPECT_EQ(out.to_string(), "aa");
             EXPECT_EQ(q->byte_count(), 3);
             out_token.reset();
             EXPECT_EQ(released, "A");
             // A token-less pair resets the caller's token argument.
             mirn::netbuf c = mirn::netbuf::from_string("c");
             mirn::netmt_packet_handled none;
             // Now "c" enters at the true end behind "bbb", so two pops at the false end return
             // "bbb" and then "c".
             q->push(c, none, true);
             EXPECT_TRUE(q->pop(out, out_token, false));
             EXPECT_EQ(out.to_string(), "bbb");
             mirn::netmt_packet_handled held = tok("H");
             // Token B is still held in out_token, so overwriting held releases H first, giving
             // "AH"; resetting out_token then makes it "AHB".
             EXPECT_TRUE(q->pop(out, held, false));
             EXPECT_EQ(held.object, nullptr);
             EXPECT_EQ(released, "AH");
             out_token.reset();
             EXPECT_EQ(released, "AHB");
             released.clear();
         }},
        {"destroying a queue releases what it holds",
         [&] {
             mirn::refc_obj<mirn::i_netmt_queue> q2 = mirn::i_netmt_queue::create();
             mirn::netbuf a = mirn::netbuf::from_string("x");
             mirn::netmt_packet_handled t = tok("Q");
             q2->push(a, t, true);
             q2.reset();
             EXPECT_EQ(released, "Q");
             released.clear();
         }},
        {"join ignores empty tokens and releases in the order added",
         [&] {
             mirn::refc_obj<mirn::i_netmt_join_packet_handled> j = mirn::i_netmt_join_packet_handled::create();
             mirn::netmt_packet_handled empty;
             // An empty token must add nothing, since the releases expected at the end are exactly
             // "123".
             j->add(empty);
             for (const char *n : {"1", "2", "3"}) {
                 mirn::netmt_packet_handled t = tok(n);
                 j->add(t);
                 EXPECT_EQ(t.object, nullptr);
             }
             EXPECT_EQ(released, "");
             j.reset();
             EXPECT_EQ(released, "123");
             released.clear();
         }},
        {"joining a queue gives one buffer and one token for all",
         [&] {
             for (const char *n : {"x", "y", "z"}) {
                 mirn::netbuf b = mirn::netbuf::from_string(n);
                 mirn::netmt_packet_handled t = tok(n);
                 q->push(b, t, true);
             }
             // Starts with ">" to show that join_queue appends to what the buffer already holds.
             mirn::netbuf joined = mirn::netbuf::from_string(">");
             mirn::netmt_packet_handled all;
             mirn::join_queue(*q, joined, all);
             EXPECT_EQ(joined.to_string(), ">xyz");
             EXPECT_FALSE(q->not_empty());
             EXPECT_EQ(q->byte_count(), 0);
             // One token now stands for all three pairs. Dropping one of its two copies releases
             // nothing; dropping the second releases x, y and z in queue order.
             mirn::netmt_packet_handled copy = all;
             all.reset();
             EXPECT_EQ(released, "");
             copy.reset();
             EXPECT_EQ(released, "xyz");
         }},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        s.run();
    }
}

TEST(Executors, RunnableFRunsTheObjectAndDeletesIt)
{
    // Static because the members of a local struct cannot use automatic variables of the enclosing
    // function.
    static int runs = 0, deletes = 0;
    struct task {
        bool throws;
        void run()
        {
            ++runs;
            if (throws)
                throw mirn::exception("dropped");
        }
        ~task() { ++deletes; }
    };
    mirn::runnable_f<task>::of(new task{false}).run_and_delete();
    // Here run and del are called by hand to show that they are separate steps: after a throwing
    // run the object still exists and del must delete it.
    mirn::runnable r = mirn::runnable_f<task>::of(new task{true});
    r.run(r.data); // the exception does not leave run
    r.del(r.data);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(deletes, 2);
}

TEST(Executors, QexecutorIsEmptyOrAQueuedExecutorSharedByCopies)
{
    mirn::qexecutor none;
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(static_cast<bool>(static_cast<const mirn::executor &>(none)));

    mirn::thread_pool pool(4, 100);
    std::vector<int> order;
    mirn::semaphore done(1, 0);
    mirn::qexecutor q(pool.as_executor());
    // The tasks write to order without a lock although the pool has four threads: the queued
    // executor runs them one at a time. The final task posts done, so the vector is read after all
    // 100 have finished.
    for (int i = 0; i < 100; ++i)
        q.post([&order, i] { order.push_back(i); });
    q.post([&] { done.post(); });
    ASSERT_TRUE(done.wait_ms(10000));
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
}

} // namespace
