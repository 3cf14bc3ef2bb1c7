#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/timebase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using mirn::exception;
using mirn::fut;

std::string failure_of(const fut<int> &f)
{
    try {
        f.get();
    } catch (const exception &e) {
        return e.description();
    }
    return "<no failure>";
}

int g_calls = 0;
void count_call(void *) { ++g_calls; }
void count_exception(void *, const char *) { ++g_calls; }

TEST(Fut, CompletesOnceAndNotifiesEachRegistrationOnce)
{
    fut<int> f;
    g_calls = 0;
    bool failed = false;
    const mirn::xapi_fut_notify n{&g_calls, &count_call, &count_exception};
    int counted = 0;
    auto inc = [](void *c) { ++*static_cast<int *>(c); };
    f.add_notify(n, inc, &counted, failed);
    f.add_notify(n, inc, &counted, failed);
    EXPECT_EQ(counted, 1);
    EXPECT_THROW(f.get(), exception);
    f.set(7);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(f.get(), 7);
    try {
        f.set(8);
        FAIL();
    } catch (const exception &e) {
        EXPECT_EQ(e.description(), ":Error in 'set'");
    }
    EXPECT_THROW(f.set_exception(exception("x")), exception);
    EXPECT_EQ(f.get(), 7);
    // A completed future takes no registration and reports no failure.
    f.add_notify(mirn::xapi_fut_notify{&counted, &count_call, &count_exception}, inc, &counted, failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(counted, 1);

    fut<int> bad;
    bad.set_exception(exception("broken"));
    EXPECT_EQ(failure_of(bad), "broken");
    EXPECT_EQ(failure_of(bad), "broken"); // every read rethrows
    bad.add_notify(n, inc, &counted, failed);
    EXPECT_TRUE(failed);
    ASSERT_NE(bad.try_exception(), nullptr);
    EXPECT_FALSE(bad.remove_notify(n));
}

TEST(Fut, SyncWaitsOrTimesOutAsAsked)
{
    fut<int> f;
    std::thread t([f] { f.set(42); });
    EXPECT_EQ(f.sync(-1, false), 42);
    t.join();

    fut<int> p;
    try {
        p.sync(0, false);
        FAIL();
    } catch (const exception &e) {
        EXPECT_EQ(e.description(), "/timeout");
    }
    EXPECT_TRUE(p.pending());
    p.set(1); // the removed waiter is not called

    fut<int> q;
    EXPECT_THROW(q.sync(0, true), exception);
    EXPECT_EQ(failure_of(q), "/timeout");
}

int add3(int a, int b, int c) { return a + b + c; }

TEST(Task, WaitsForFutureArgumentsAndPassesFailures)
{
    const mirn::executor now = mirn::executor::immediate();
    fut<int> a, b;
    fut<int> r = mirn::pcall_(now, &add3, a, 10, b);
    EXPECT_TRUE(r.pending());
    a.set(1);
    EXPECT_TRUE(r.pending());
    b.set(100);
    EXPECT_EQ(r.get(), 111);

    // Second argument already failed: the function is never called even
    // though the first never completes.
    int called = 0;
    fut<int> never, failed;
    failed.set_exception(exception("dep failed"));
    fut<int> r2 = mirn::pcall_(now, [&called](int, int) { return ++called; }, never, failed);
    EXPECT_EQ(failure_of(r2), "dep failed");
    EXPECT_EQ(called, 0);
    never.set(1); // its registration was removed
    EXPECT_EQ(called, 0);

    // A failing dependency later on, and exceptions thrown by the function.
    fut<int> later;
    fut<int> r3 = mirn::pcall_(now, [](int x) { return x; }, later);
    later.set_exception(exception("late"));
    EXPECT_EQ(failure_of(r3), "late");
    EXPECT_EQ(failure_of(mirn::pcall_(now, []() -> int { throw exception("own"); })), "own");
    EXPECT_EQ(failure_of(mirn::pcall_(now, []() -> int { throw 5; })), ":");
    // void functions give 1; five arguments are accepted.
    EXPECT_EQ(mirn::pcall_(now, []() {}).get(), 1);
    EXPECT_EQ(mirn::pcall_(now, [](int a1, int a2, int a3, int a4, int a5) { return a1 + a2 + a3 + a4 + a5; }, 1,
                           2, 3, 4, fut<int>(5))
                  .get(),
              15);
}

struct counter_obj : mirn::refc_obj_class {
    int add(int x) { return total += x; }
    int total = 0;
};

TEST(Task, MemberCallsRunOnTheExecutorThroughTheHandle)
{
    mirn::thread_pool pool(2, 1000);
    mirn::refc_obj<counter_obj> obj(new counter_obj);
    fut<int> x;
    fut<int> r = mirn::pcallm_(pool.as_executor(), obj, &counter_obj::add, x);
    x.set(5);
    EXPECT_EQ(r.sync(5000, false), 5);
    mirn::refc_obj<counter_obj> empty;
    EXPECT_EQ(failure_of(mirn::pcallm_(mirn::executor::immediate(), empty, &counter_obj::add, 1)),
              ":Error in 'get'");
}

TEST(Task, CatchUnwrapAndCrossCopyForms)
{
    const mirn::executor now = mirn::executor::immediate();
    fut<int> bad;
    bad.set_exception(exception("gone"));
    auto c = mirn::pcatch(now, bad);
    ASSERT_EQ(c.get().tag(), 2);
    EXPECT_EQ(c.get().get<2>().description(), "gone");
    EXPECT_EQ(mirn::pcatch(now, fut<int>(3)).get().get<1>(), 3);

    fut<fut<int>> outer;
    fut<int> inner;
    fut<int> u = mirn::punwrap(now, outer);
    outer.set(inner);
    EXPECT_TRUE(u.pending());
    inner.set(9);
    EXPECT_EQ(u.get(), 9);
    fut<fut<int>> outer_bad;
    outer_bad.set_exception(exception("outer"));
    EXPECT_EQ(failure_of(mirn::punwrap(now, outer_bad)), "outer");

    // A future seen through its table: completion, copy_into and px.
    fut<int> target;
    auto x = mirn::xapi_fut<int>::from(target);
    EXPECT_EQ(x.table->version, 2);
    fut<int> src(4);
    auto xs = mirn::xapi_fut<int>::from(src);
    xs.copy_into(x);
    EXPECT_EQ(target.get(), 4);
    int out = 0;
    EXPECT_EQ(xs.table->xapi_get_deprecated(xs.context, xapi_out<int>::from(&out)), nullptr);
    EXPECT_EQ(out, 4);
    auto pending = mirn::xapi_fut<int>::from(fut<int>());
    EXPECT_STREQ(x.table->xapi_get_deprecated(pending.context, xapi_out<int>::from(&out)), "");
    pending.del();
    fut<int> t2, s2;
    auto xt2 = mirn::xapi_fut<int>::from(t2);
    mirn::px(now, xt2, s2);
    s2.set_exception(exception("relay"));
    EXPECT_EQ(failure_of(t2), "relay");
    EXPECT_STREQ(xt2.table->xapi_try_exception(xt2.context), "relay");
    x.del();
    xs.del();
    xt2.del();
}

TEST(Task, TimersAndCatchWithTimeout)
{
    const mirn::executor now = mirn::executor::immediate();
    int64_t id = 0;
    fut<int> fired = mirn::ptimer(mirn::relative_time(), &id);
    EXPECT_EQ(fired.sync(5000, false), 1);
    fut<int> cancelled = mirn::ptimer(mirn::relative_time() + 3600000, &id);
    EXPECT_GT(id, 0);
    mirn::cancel_task(id);
    EXPECT_EQ(failure_of(cancelled), ":");

    fut<int> slow;
    auto r = mirn::pcatch_timeout(now, slow, 50);
    auto &v = r.sync(5000, false);
    ASSERT_EQ(v.tag(), 2);
    EXPECT_EQ(v.get<2>().description(), "/timeout");
    EXPECT_EQ(failure_of(slow), "/timeout");

    fut<int> quick;
    auto r2 = mirn::pcatch_timeout(now, quick, 3600000);
    quick.set(6);
    EXPECT_EQ(r2.sync(5000, false).get<1>(), 6);
    EXPECT_EQ(quick.get(), 6);
}

TEST(RpcCall, NumbersCallsAndMatchesReplies)
{
    mirn::rec_mutex lock;
    auto *rpc = new mirn::rpc_call(&lock);
    mirn::netbuf req1 = mirn::netbuf::from_string("a"), req2 = mirn::netbuf::from_string("b");
    fut<mirn::netbuf> f1 = rpc->add(req1);
    fut<mirn::netbuf> f2 = rpc->add(req2);
    unsigned long long id = 0;
    mirn::rpc_call::pop(req2, id);
    EXPECT_EQ(id, 2u);
    mirn::rpc_call::pop(req1, id);
    EXPECT_EQ(id, 1u);

    mirn::netbuf reply = mirn::netbuf::from_string("answer");
    mirn_packet<unsigned long long>::push(reply, 1ull);
    rpc->received(reply);
    EXPECT_EQ(f1.get().size(), 6);
    mirn::netbuf unknown = mirn::netbuf::from_string("x");
    mirn_packet<unsigned long long>::push(unknown, 99ull);
    rpc->received(unknown); // dropped
    fut<mirn::netbuf> f3 = rpc->add(req1);
    mirn::netbuf empty;
    mirn_packet<unsigned long long>::push(empty, 3ull);
    rpc->received(empty);
    EXPECT_EQ(f3.try_exception()->description(), ":");
    delete rpc; // fails what is left with "clearing"
    EXPECT_EQ(f2.try_exception()->description(), "clearing");
}

} // namespace
