/*
 * Drives a real socket event listener, with its own thread, through wake-ups, queued tasks,
 * descriptor events, registration lifetime and poll failures. A test hands a lambda to the
 * listener thread, mostly through on_listener, and learns the outcome through semaphores and
 * atomics. Registrations are made, changed and dropped only inside such lambdas or sinks, because
 * the same calls from another thread end the process, as the death tests show. The two replacement
 * poll functions talk to the tests through file-level atomics, so the failure settings have to be
 * in place before create() starts the polling thread.
 */
#include "net_test_support.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/thread.h>
#include <mirn-rpt/net/socket_event_listener.h>

#include "../support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using listener_t = mirn::refc_obj<mirn::i_socket_event_listener>;
using registration_t = mirn::refc_obj<mirn::i_socket_event_listener::i_registration>;

// Lets a test write its event handler as a lambda. The handler runs on the listener thread, so
// whatever it captures by reference has to live until the registration is gone.
class fn_sink : public mirn::i_socket_event_listener::i_sink {
public:
    explicit fn_sink(std::function<void()> f) : m_f(std::move(f)) {}
    void on_event() override { m_f(); }

private:
    std::function<void()> m_f;
};

mirn::refc_obj<mirn::i_socket_event_listener::i_sink> sink_of(std::function<void()> f)
{
    return mirn::refc_obj<mirn::i_socket_event_listener::i_sink>(new fn_sink(std::move(f)));
}

// Runs f on the listener thread and waits for it.
void on_listener(const listener_t &l, std::function<void()> f)
{
    // Starts with nothing to take, so the wait below can only end through the post that follows
    // f().
    mirn::semaphore done(1, 0);
    l->execute(mirn::runnable::make([&] {
        f();
        done.post();
    }));
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(done.wait_ms(10000));
}

// Two connected non-blocking stream sockets: tests watch fd[0] and write to fd[1]. The destructor
// closes both numbers, so a registration on fd[0] should be released before the pair goes away.
struct socket_pair {
    int fd[2] = {-1, -1};
    socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~socket_pair()
    {
        close(fd[0]);
        close(fd[1]);
    }
    // The byte is never read back in these tests, so fd[0] stays readable from then on and a read
    // watch fires in each later cycle.
    void make_readable() { EXPECT_EQ(write(fd[1], "r", 1), 1); }
};

// A poll that counts its calls and remembers the wake-up pipe (entry 0).
std::atomic<int> g_polls{0};
// Holds the pipe of whichever counting listener polled last; -1 until the first poll.
std::atomic<int> g_pipe_fd{-1};
int counting_poll(pollfd *fds, unsigned long n, int timeout)
{
    g_pipe_fd = fds[0].fd;
    ++g_polls;
    return ::poll(fds, n, timeout);
}

TEST(SocketEventListener, ExecuteFromAnotherThreadWakesPollWithinOneCycle)
{
    listener_t l = mirn::i_socket_event_listener::create(&counting_poll);
    for (int i = 0; i < 20; ++i) {
        on_listener(l, [] {});
        // Suppose 7 polls are counted here. If the thread is already waiting in the seventh, the
        // task sees 7; if it is still on its way back, it enters the eighth and the task sees 8. A
        // 9 would mean that a whole cycle went by with the task left in the queue.
        const int before = g_polls.load();
        std::atomic<int> seen{-1};
        std::atomic<uint64_t> thread{0};
        on_listener(l, [&] {
            seen = g_polls.load();
            thread = mirn::get_current_thread_id();
        });
        // The thread may still be on its way back into poll when the
        // count is read: the task runs after that poll at the latest.
        EXPECT_LE(seen.load(), before + 1);
        // Shows that the task really ran on the listener's thread and not inside execute() on the
        // caller's.
        EXPECT_NE(thread.load(), mirn::get_current_thread_id());
    }
}

TEST(SocketEventListener, ExecuteOnTheListenerThreadWritesNothingAndStillRuns)
{
    listener_t l = mirn::i_socket_event_listener::create(&counting_poll);
    mirn::semaphore inner_ran(1, 0);
    // The -1 survives if the ioctl fails, and the check for a value of at least 0 then reports it.
    int pending_before = -1, pending_after = -1;
    on_listener(l, [&] {
        // FIONREAD gives the number of unread bytes in the pipe. The test compares the counts
        // around the inner execute() instead of expecting zero, so it does not depend on whether
        // earlier wake-up bytes have been drained.
        ioctl(g_pipe_fd.load(), FIONREAD, &pending_before);
        l->execute(mirn::runnable::make([&] { inner_ran.post(); }));
        ioctl(g_pipe_fd.load(), FIONREAD, &pending_after);
    });
    EXPECT_GE(pending_before, 0);
    EXPECT_EQ(pending_after, pending_before);
    // Waits on the test thread: without a wake-up byte the inner task must still be run, not left
    // until some other event arrives.
    EXPECT_TRUE(inner_ran.wait_ms(10000));
}

TEST(SocketEventListener, AFullWakeUpPipeLosesNoTask)
{
    listener_t l = mirn::i_socket_event_listener::create();
    mirn::semaphore blocked(1, 0), release(1, 0), all_ran(1, 0);
    l->execute(mirn::runnable::make([&] {
        // Once this is posted the thread is inside the task and away from poll, so nothing reads
        // the pipe until release is posted.
        blocked.post();
        release.wait();
    }));
    ASSERT_TRUE(blocked.wait_ms(10000));
    // More one-byte wake-ups than the pipe holds while the thread is busy.
    const int tasks = 100000;
    std::atomic<int> ran{0};
    for (int i = 0; i < tasks; ++i)
        l->execute(mirn::runnable::make([&] {
            // The increment and the comparison are one atomic step, so exactly one task, the last,
            // sees 100000 and posts. If a single task were lost, the count would stop short and
            // the wait below would time out.
            if (++ran == tasks)
                all_ran.post();
        }));
    release.post();
    ASSERT_TRUE(all_ran.wait_ms(30000));
    on_listener(l, [] {}); // and it still wakes afterwards
}

// Posts that skip their wake-up byte because one is already due must still
// run: several threads post one task at a time and each waits for its own,
// so most posts land while the thread is between its poll and its queue.
TEST(SocketEventListener, ConcurrentPostsWithOneWakeUpByteLoseNoTask)
{
    listener_t l = mirn::i_socket_event_listener::create();
    const int posters = 4, rounds = 2000;
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
        threads.emplace_back([&] {
            // The check of lost stops all the posters soon after the first loss; otherwise a
            // broken listener could cost 5 seconds for each of the 2000 rounds.
            for (int i = 0; i < rounds && lost == 0; ++i) {
                mirn::semaphore ran(1, 0);
                l->execute(mirn::runnable::make([&] { ran.post(); }));
                if (!ran.wait_ms(5000))
                    ++lost;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(lost.load(), 0);
}

TEST(SocketEventListener, ReadyDescriptorsAreServedInAShuffledOrder)
{
    listener_t l = mirn::i_socket_event_listener::create();
    const int n = 8, cycles = 30;
    // Sized once and never grown: growing would copy the pairs, and the destructors of the old
    // ones would close descriptors still in use.
    std::vector<socket_pair> pairs(n);
    std::vector<registration_t> regs;
    std::vector<int> calls;
    mirn::semaphore done(1, 0);
    // All eight watches are added in one task on the listener thread, so no poll can happen with
    // only some of them in place.
    on_listener(l, [&] {
        for (int i = 0; i < n; ++i) {
            pairs[i].make_readable(); // stays readable: served every cycle
            regs.push_back(l->listen(sink_of([&, i] {
                                         calls.push_back(i);
                                         // With 8 descriptors over 30 cycles this is the 240th
                                         // call, the last one of the last cycle, so calls holds
                                         // whole cycles only.
                                         if (calls.size() == static_cast<size_t>(n * cycles)) {
                                             // Dropping the watches here is allowed because sinks
                                             // run on the listener thread. It also ends the writes
                                             // to calls, which the test thread reads without a
                                             // lock once done is posted.
                                             regs.clear();
                                             done.post();
                                         }
                                     }),
                                     pairs[i].fd[0], mirn::i_socket_event_listener::event_read));
        }
    });
    ASSERT_TRUE(done.wait_ms(10000));
    std::set<std::vector<int>> orders;
    for (int c = 0; c < cycles; ++c) {
        // Cuts out one cycle: c = 1 takes calls 8 to 15. Eight distinct values in it prove that
        // each descriptor was served once in that cycle, whatever the order.
        std::vector<int> order(calls.begin() + c * n, calls.begin() + (c + 1) * n);
        EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), static_cast<size_t>(n));
        orders.insert(order);
    }
    // Two different orders are enough. A fixed order would leave a single entry in the set.
    EXPECT_GT(orders.size(), 1u);
}

TEST(SocketEventListener, ASinkReleasedEarlierInTheSameCycleIsNotCalled)
{
    listener_t l = mirn::i_socket_event_listener::create();
    socket_pair a, b;
    registration_t ra, rb;
    std::vector<char> called;
    mirn::semaphore first(1, 0);
    on_listener(l, [&] {
        // Both sockets are readable before either is watched, and both watches are added in this
        // one task, so the next poll reports the two together.
        a.make_readable();
        b.make_readable();
        ra = l->listen(sink_of([&] {
                           called.push_back('a');
                           // The serving order is shuffled, so either sink may come first. Both
                           // therefore do the same: release the other, then themselves.
                           rb.reset();
                           // Releases the sink that is running. The post after it still goes
                           // through a capture, so the listener has to keep the sink alive until
                           // on_event returns.
                           ra.reset();
                           first.post();
                       }),
                       a.fd[0], mirn::i_socket_event_listener::event_read);
        rb = l->listen(sink_of([&] {
                           called.push_back('b');
                           ra.reset();
                           rb.reset();
                           first.post();
                       }),
                       b.fd[0], mirn::i_socket_event_listener::event_read);
    });
    ASSERT_TRUE(first.wait_ms(10000));
    on_listener(l, [] {}); // the rest of that cycle is over
    ASSERT_EQ(called.size(), 1u);
}

TEST(SocketEventListener, ListenTwiceThrowsAndKeepsTheFirstWatch)
{
    listener_t l = mirn::i_socket_event_listener::create();
    socket_pair p;
    registration_t r;
    std::atomic<int> first{0}, second{0};
    mirn::semaphore got(1, 0);
    on_listener(l, [&] {
        r = l->listen(sink_of([&] {
                          // Posts for the first call only, however often the sink is called.
                          if (first++ == 0)
                              got.post();
                          // The byte is never read, so without this the sink would be called again
                          // in each cycle. event_none no longer asks for POLLIN.
                          r->set_mode(mirn::i_socket_event_listener::event_none);
                      }),
                      p.fd[0], mirn::i_socket_event_listener::event_read);
        try {
            l->listen(sink_of([&] { ++second; }), p.fd[0], mirn::i_socket_event_listener::event_read);
            ADD_FAILURE() << "no exception";
        } catch (const mirn::exception &e) {
            EXPECT_EQ(e.description(), ":Error in 'listen'");
        }
        // Written only after the refused second listen, so a call of the first sink shows that its
        // watch survived the exception.
        p.make_readable();
    });
    ASSERT_TRUE(got.wait_ms(10000));
    // The release has to happen on the listener thread, and waiting for it also means no further
    // sink call can change the counters read below.
    on_listener(l, [&] { r.reset(); });
    EXPECT_EQ(second.load(), 0);
}

TEST(SocketEventListener, ModesAskForTheirPollEvents)
{
    using L = mirn::i_socket_event_listener;
    EXPECT_EQ(L::events_of(L::event_read), POLLIN);
    EXPECT_EQ(L::events_of(L::event_read_write), POLLIN | POLLOUT);
    EXPECT_EQ(L::events_of(L::event_write), POLLOUT);
    // poll reports errors whether asked to or not, so this mode wakes for neither reading nor
    // writing.
    EXPECT_EQ(L::events_of(L::event_none), POLLERR);
    EXPECT_EQ(L::events_of(L::event_connect), POLLOUT);
    EXPECT_EQ(L::events_of(L::event_accept), POLLIN);
    // A number that is no mode asks for nothing; it does not throw.
    EXPECT_EQ(L::events_of(6), 0);
    EXPECT_EQ(L::events_of(-1), 0);
}

using SocketEventListenerDeathTest = ::testing::Test;

TEST_F(SocketEventListenerDeathTest, RegistrationCallsOffTheListenerThreadStopTheProcess)
{
    // The threadsafe style starts the test program afresh for each death check, instead of going
    // on in a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts any output, so only the end of the process is checked. Here
    // listen() itself is called on the wrong thread.
    EXPECT_DEATH(
        {
            listener_t l = mirn::i_socket_event_listener::create();
            socket_pair p;
            l->listen(sink_of([] {}), p.fd[0], 0);
        },
        "");
    // The registration is made properly on the listener thread, which leaves set_mode as the
    // offending call.
    EXPECT_DEATH(
        {
            listener_t l = mirn::i_socket_event_listener::create();
            socket_pair p;
            registration_t r;
            on_listener(l, [&] { r = l->listen(sink_of([] {}), p.fd[0], 0); });
            r->set_mode(1);
        },
        "");
    // Releasing a registration counts as a call on it too, so even dropping the last handle has to
    // be done on the listener thread.
    EXPECT_DEATH(
        {
            listener_t l = mirn::i_socket_event_listener::create();
            socket_pair p;
            registration_t r;
            on_listener(l, [&] { r = l->listen(sink_of([] {}), p.fd[0], 0); });
            r.reset();
        },
        "");
}

TEST(SocketEventListener, TheThreadEndsAfterTheLastRegistrationAndTheListenerHandle)
{
    const int32_t base = net_test::settled_thread_count();
    // Runs both orders of letting go: registration first, then the handle, and the other way
    // round. The thread may end only after the second release.
    for (bool registration_last : {false, true}) {
        SCOPED_TRACE(registration_last);
        listener_t l = mirn::i_socket_event_listener::create();
        EXPECT_EQ(mirn::running_threads(), base + 1);
        socket_pair p;
        registration_t r;
        on_listener(l, [&] { r = l->listen(sink_of([] {}), p.fd[0], 0); });
        // Stays usable after l.reset() because the registration still holds the listener.
        mirn::i_socket_event_listener *raw = l.raw();
        if (registration_last) {
            l.reset();
            // The registration keeps the listener, and its thread, going.
            mirn::semaphore alive(1, 0);
            raw->execute(mirn::runnable::make([&] { alive.post(); }));
            ASSERT_TRUE(alive.wait_ms(10000));
            EXPECT_EQ(mirn::running_threads(), base + 1);
            // The last reference now goes away on the listener's own thread, so the thread has to
            // finish from within one of its own tasks.
            raw->execute(mirn::runnable::make([&] { r.reset(); }));
        } else {
            on_listener(l, [&] { r.reset(); });
            EXPECT_EQ(mirn::running_threads(), base + 1);
            l.reset();
        }
        // The thread ends some time after the release, hence the repeated check.
        EXPECT_TRUE(net_test::eventually([&] { return mirn::running_threads() == base; }));
    }
}

// A poll that fails a few times with a given errno, then works.
std::atomic<int> g_failures_left{0};
std::atomic<int> g_failure_errno{0};
int failing_poll(pollfd *fds, unsigned long n, int timeout)
{
    // fetch_sub returns the value before the subtraction: starting from 3, the calls see 3, 2 and
    // 1 and fail, and the fourth sees 0 and really polls. The counter then runs on below zero, so
    // it must be set again before each use.
    if (g_failures_left.fetch_sub(1) > 0) {
        errno = g_failure_errno.load();
        return -1;
    }
    return ::poll(fds, n, timeout);
}

TEST(SocketEventListener, TransientPollFailuresAreLoggedAndRetriedOthersEndTheLoop)
{
    const std::string dir = mirn_test::make_temp_dir("listener-log");
    ASSERT_FALSE(dir.empty());
    mirn::errlog::set_log_file(dir + "/log");
    mirn::errlog::set_vlevel(10);

    g_failure_errno = ENOMEM;
    g_failures_left = 3;
    {
        // The inner scope ends this listener before the log is read and the threads are counted.
        listener_t l = mirn::i_socket_event_listener::create(&failing_poll);
        on_listener(l, [] {}); // still serving after the failures
    }
    mirn::errlog::wait_for_flush();
    std::ifstream in(dir + "/log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("NetMT UNIX: poll failed: 12, Cannot allocate memory"), std::string::npos)
        << text.str();

    const int32_t base = net_test::settled_thread_count();
    g_failure_errno = EINVAL;
    // One failure only: had the loop retried, the second poll would have worked and the thread
    // would have stayed.
    g_failures_left = 1;
    listener_t l = mirn::i_socket_event_listener::create(&failing_poll);
    // The count falls back while l is still held, so it is the EINVAL that ended the thread and
    // not a release.
    EXPECT_TRUE(net_test::eventually([&] { return mirn::running_threads() == base; }));
    l.reset();
    mirn_test::remove_temp_dir(dir);
}

} // namespace
