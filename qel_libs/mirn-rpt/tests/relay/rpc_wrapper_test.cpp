#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_packet.h>

#include "memory_link.h"
#include "relay_test_support.h"
#include "../support/global_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::object;
using mirn::rpcWrapper;
using mirn::rpcWrapperSink;

netbuf nb(const std::string &s)
{
    return netbuf::from_string(s);
}

// Records every message sent through it; sends fail once it is closed.
class message_transport : public rptTransport {
public:
    void send(const netbuf &data) override
    {
        std::lock_guard<std::mutex> l(m);
        if (fail_sends)
            throw mirn::exception::function("send");
        sent.push_back(data.to_string());
        cv.notify_all();
    }
    void disconnect() override
    {
        std::lock_guard<std::mutex> l(m);
        ++disconnects;
    }
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string &, std::string &) override {}

    bool wait_sent(size_t count)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return sent.size() >= count; });
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> l(m);
        return sent;
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> sent;
    int disconnects = 0;
    bool fail_sends = false;
};

// Answers requests with a handler the test sets; counts breaks and
// keep-alives.
class test_sink : public rpcWrapperSink {
public:
    void func(const netbuf &request, object<reply> answer) override
    {
        {
            std::lock_guard<std::mutex> l(m);
            requests.push_back(request.to_string());
        }
        if (handler)
            handler(request, answer);
    }
    void rpc_broken() override
    {
        std::lock_guard<std::mutex> l(m);
        ++broken;
        cv.notify_all();
    }
    void rpc_keepalive() override
    {
        std::lock_guard<std::mutex> l(m);
        ++keepalives;
    }
    bool wait_broken()
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return broken > 0; });
    }

    std::function<void(const netbuf &, object<reply> &)> handler;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> requests;
    int broken = 0;
    int keepalives = 0;
};

struct rig {
    message_transport *tr = new message_transport;
    object<rptTransport> tr_h{tr};
    test_sink *sink = new test_sink;
    object<rpcWrapperSink> sink_h{sink};
    object<rpcWrapper> w{new rpcWrapper(tr_h, sink_h)};
};

std::string failure_text(const std::function<void()> &f)
{
    try {
        f();
    } catch (const mirn::exception &e) {
        return e.description();
    }
    return "<no exception>";
}

TEST(RpcWrapper, ParsesHeaderLines)
{
    struct parse_case {
        std::string message;
        bool is_result;
        uint32_t id;
        std::string word;
        std::string payload;
    };
    const std::vector<parse_case> cases = {
        {"result 7\nabc", true, 7, "result", "abc"},
        {"   result   12\n", true, 12, "result", ""},
        {"result 0\n", true, 0, "result", ""},
        {"result\nx", true, 0, "result", "x"},
        {"result x9\n", true, 0, "result", ""},
        {"result -1\n", true, 0, "result", ""},
        {"result 4294967295\n", true, 4294967295u, "result", ""},
        {"result 4294967296\n", true, 0, "result", ""},
        {"result 5 extra\nP\nQ", true, 5, "result", "P\nQ"},
        {"abc\nxyz", false, 0, "abc", "xyz"},
        {"abc", false, 0, "abc", ""},
        {"  17 more\n\n", false, 0, "17", "\n"},
        {"results 3\n", false, 0, "results", ""},
        {"\npayload", false, 0, "", "payload"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        rpcWrapper::parsed p = rpcWrapper::parse(nb(c.message));
        EXPECT_EQ(p.is_result, c.is_result);
        EXPECT_EQ(p.result_id, c.id);
        EXPECT_EQ(p.word, c.word);
        EXPECT_EQ(p.payload.to_string(), c.payload);
    }
}

TEST(RpcWrapper, NumbersCallsFromOneAndMatchesRepliesById)
{
    rig r;
    auto first = r.w->async_call(nb("A"));
    auto second = r.w->async_call(nb("B\nwith newline"));
    EXPECT_EQ(r.tr->taken(), (std::vector<std::string>{"1\nA", "2\nB\nwith newline"}));

    // The keep-alive completes nothing and is reported as such.
    r.w->received(nb("result 0\n"));
    EXPECT_EQ(r.sink->keepalives, 1);
    EXPECT_EQ(r.w->waiting_calls(), 2u);

    r.w->received(nb("result 2\nsecond"));
    long zero = 0;
    EXPECT_EQ(second->wait(&zero).to_string(), "second");
    // A second reply to the same id is dropped: no keep-alive, no effect.
    r.w->received(nb("result 2\nagain"));
    r.w->received(nb("result 99\nunknown"));
    EXPECT_EQ(r.sink->keepalives, 1);
    EXPECT_EQ(r.w->waiting_calls(), 1u);
    EXPECT_EQ(r.tr->disconnects, 0);

    r.w->received(nb("result 1\n"));
    EXPECT_EQ(first->wait(&zero).to_string(), "");
    EXPECT_EQ(r.w->waiting_calls(), 0u);
}

TEST(RpcWrapper, PingSendsKeepAliveUntilClosed)
{
    rig r;
    r.w->ping();
    EXPECT_EQ(r.tr->taken(), (std::vector<std::string>{"result 0\n"}));
    r.w->broken();
    EXPECT_NE(failure_text([&] { r.w->ping(); }).find("'ping'"), std::string::npos);
}

TEST(RpcWrapper, EveryRequestGetsExactlyOneReplyEchoingItsWord)
{
    struct reply_case {
        const char *name;
        std::function<void(const netbuf &, object<rpcWrapperSink::reply> &)> handler;
        std::string reply;
    };
    std::string second_send;
    const std::vector<reply_case> cases = {
        {"answered", [](const netbuf &req, object<rpcWrapperSink::reply> &a) { a->send(nb("re:" + req.to_string())); },
         "result abc\nre:xyz"},
        {"dropped", [](const netbuf &, object<rpcWrapperSink::reply> &) {}, "result abc\n"},
        {"answered twice",
         [&](const netbuf &, object<rpcWrapperSink::reply> &a) {
             a->send(nb("one"));
             second_send = failure_text([&] { a->send(nb("two")); });
         },
         "result abc\none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig r;
        r.sink->handler = c.handler;
        r.w->received(nb("abc\nxyz"));
        EXPECT_EQ(r.sink->requests, (std::vector<std::string>{"xyz"}));
        EXPECT_EQ(r.tr->taken(), (std::vector<std::string>{c.reply}));
        EXPECT_EQ(r.tr->disconnects, 0);
    }
    EXPECT_NE(second_send.find("'send'"), std::string::npos);
}

TEST(RpcWrapper, ReplyMayBeSentLaterFromAnotherThread)
{
    rig r;
    object<rpcWrapperSink::reply> kept;
    r.sink->handler = [&](const netbuf &, object<rpcWrapperSink::reply> &a) { kept = a; };
    r.w->received(nb("42\nslow"));
    EXPECT_TRUE(r.tr->taken().empty());
    std::thread answer([&] {
        kept->send(nb("done"));
        kept.reset();
    });
    answer.join();
    EXPECT_EQ(r.tr->taken(), (std::vector<std::string>{"result 42\ndone"}));
}

TEST(RpcWrapper, HandlerFailureAnswersEmptyAndDisconnects)
{
    rig r;
    r.sink->handler = [](const netbuf &, object<rpcWrapperSink::reply> &) {
        throw mirn::exception("handler fails");
    };
    r.w->received(nb("9\nboom"));
    EXPECT_EQ(r.tr->taken(), (std::vector<std::string>{"result 9\n"}));
    EXPECT_EQ(r.tr->disconnects, 1);
}

TEST(RpcWrapper, BrokenFailsWaitingCallsAndRefusesNewOnes)
{
    rig r;
    auto pending = r.w->async_call(nb("q"));
    object<rpcWrapperSink::reply> kept;
    r.sink->handler = [&](const netbuf &, object<rpcWrapperSink::reply> &a) { kept = a; };
    r.w->received(nb("7\nheld"));

    r.w->broken();
    EXPECT_EQ(r.sink->broken, 1);
    EXPECT_EQ(failure_text([&] { pending->wait(nullptr); }), "cleared");
    EXPECT_FALSE(r.w->get_rptTransport());
    EXPECT_NE(failure_text([&] { r.w->async_call(nb("late")); }).find("'async_call'"), std::string::npos);
    EXPECT_NE(failure_text([&] { r.w->call(nb("late"), nullptr); }).find("'async_call'"), std::string::npos);
    EXPECT_EQ(r.w->waiting_calls(), 0u);
    // A reply whose wrapper lost its transport fails and counts as sent.
    EXPECT_NE(failure_text([&] { kept->send(nb("x")); }).find("'get'"), std::string::npos);
    kept.reset();
    EXPECT_EQ(r.tr->taken(), (std::vector<std::string>{"1\nq"}));

    // Reopening the flag alone is not enough: the call fails in send and
    // leaves no entry behind.
    r.w->reset_closed();
    EXPECT_NE(failure_text([&] { r.w->async_call(nb("again")); }).find("'get'"), std::string::npos);
    EXPECT_EQ(r.w->waiting_calls(), 0u);
    // A second break finds no sink to tell.
    EXPECT_ANY_THROW(r.w->broken());
    EXPECT_EQ(r.sink->broken, 1);
}

TEST(RpcWrapper, FailedSendCancelsTheCall)
{
    rig r;
    r.tr->fail_sends = true;
    EXPECT_NE(failure_text([&] { r.w->async_call(nb("x")); }).find("'send'"), std::string::npos);
    EXPECT_EQ(r.w->waiting_calls(), 0u);
    r.tr->fail_sends = false;
    // The failed call used its id.
    r.w->async_call(nb("y"));
    EXPECT_EQ(r.tr->taken(), (std::vector<std::string>{"2\ny"}));
}

TEST(RpcWrapper, CallTimesOutAndDropsTheLateReply)
{
    rig r;
    long timeout = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NE(failure_text([&] { r.w->call(nb("slow"), &timeout); }).find("'wait'"), std::string::npos);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(r.w->waiting_calls(), 0u);
    r.w->received(nb("result 1\nlate"));
    EXPECT_EQ(r.sink->keepalives, 0);
    EXPECT_EQ(r.tr->disconnects, 0);
}

TEST(RpcWrapper, CallBlocksUntilTheReplyArrives)
{
    rig r;
    std::thread relay([&] {
        ASSERT_TRUE(r.tr->wait_sent(1));
        r.w->received(nb("result 1\npong"));
    });
    EXPECT_EQ(r.w->call(nb("ping"), nullptr).to_string(), "pong");
    relay.join();
}

TEST(RpcWrapper, DestroyingTheWrapperFailsWaitingCalls)
{
    rig r;
    auto pending = r.w->async_call(nb("q"));
    r.w.reset();
    EXPECT_EQ(failure_text([&] { pending->wait(nullptr); }), "cleared");
    EXPECT_EQ(r.sink->broken, 0);
}

// Two wrappers, each over a packet transport, joined by an in-memory link.
struct linked_pair {
    mirn::qexecutor ex_a{relay_test::link_pool().as_executor()};
    mirn::qexecutor ex_b{relay_test::link_pool().as_executor()};
    test_sink *sink_a = new test_sink;
    object<rpcWrapperSink> sink_a_h{sink_a};
    test_sink *sink_b = new test_sink;
    object<rpcWrapperSink> sink_b_h{sink_b};
    object<mirn::rptPacket> pkt_a{new mirn::rptPacket(ex_a)};
    object<mirn::rptPacket> pkt_b{new mirn::rptPacket(ex_b)};
    object<rpcWrapper> a{new rpcWrapper(pkt_a, sink_a_h)};
    object<rpcWrapper> b{new rpcWrapper(pkt_b, sink_b_h)};

    linked_pair()
    {
        auto [end_a, end_b] = relay_test::memory_link::make();
        end_a->set_sink(pkt_a);
        end_b->set_sink(pkt_b);
        pkt_a->set_sink(a);
        pkt_b->set_sink(b);
        pkt_a->start(end_a);
        pkt_b->start(end_b);
    }
    ~linked_pair()
    {
        pkt_a->disconnect();
        sink_a->wait_broken();
        sink_b->wait_broken();
    }
};

TEST(RpcWrapper, CallsBothWaysOverPacketTransports)
{
    linked_pair p;
    p.sink_a->handler = [](const netbuf &req, object<rpcWrapperSink::reply> &a) { a->send(nb("a:" + req.to_string())); };
    p.sink_b->handler = [](const netbuf &req, object<rpcWrapperSink::reply> &a) { a->send(nb("b:" + req.to_string())); };
    long timeout = 20;
    EXPECT_EQ(p.a->call(nb("one\ntwo"), &timeout).to_string(), "b:one\ntwo");
    EXPECT_EQ(p.b->call(nb(""), &timeout).to_string(), "a:");

    // Many callers at once each get their own answer.
    std::vector<std::thread> callers;
    std::atomic<int> right{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string q = std::to_string(t) + "/" + std::to_string(i);
                long limit = 20;
                if ((t % 2 ? p.a : p.b)->call(nb(q), &limit).to_string() == (t % 2 ? "b:" : "a:") + q)
                    ++right;
            }
        });
    }
    for (auto &c : callers)
        c.join();
    EXPECT_EQ(right.load(), 100);
    p.a->ping();
}

TEST(RpcWrapper, BreakOfTheLinkFailsCallsOnBothSides)
{
    linked_pair p;
    std::mutex m;
    std::condition_variable cv;
    bool asked = false;
    object<rpcWrapperSink::reply> kept;
    p.sink_b->handler = [&](const netbuf &, object<rpcWrapperSink::reply> &a) {
        std::lock_guard<std::mutex> l(m);
        kept = a;
        asked = true;
        cv.notify_all();
    };
    auto pending = p.a->async_call(nb("never answered"));
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return asked; }));
    }
    p.pkt_b->disconnect();
    ASSERT_TRUE(p.sink_a->wait_broken());
    ASSERT_TRUE(p.sink_b->wait_broken());
    EXPECT_EQ(failure_text([&] { pending->wait(nullptr); }), "cleared");
    kept.reset();
    EXPECT_EQ(p.sink_a->broken, 1);
    EXPECT_EQ(p.sink_b->broken, 1);
}

} // namespace

namespace {

// The RPC stack as the service multiplexer builds it, over a byte transport
// the test feeds as the relay would: rptPacket below, rpcWrapper on top.
struct packet_stack {
    mirn::qexecutor ex{relay_test::link_pool().as_executor()};
    message_transport *bytes = new message_transport;
    object<rptTransport> bytes_h{bytes};
    test_sink *sink = new test_sink;
    object<rpcWrapperSink> sink_h{sink};
    object<mirn::rptPacket> pkt{new mirn::rptPacket(ex)};
    object<rpcWrapper> w{new rpcWrapper(pkt, sink_h)};

    packet_stack()
    {
        pkt->set_sink(w);
        pkt->start(bytes_h);
    }
    ~packet_stack()
    {
        pkt->disconnect();
        sink->wait_broken();
    }
    // As the network adapter delivers: under the global lock.
    void from_relay(const std::string &chunk)
    {
        mirn::mirn_lock();
        pkt->received(nb(chunk));
        mirn::mirn_unlock();
    }
};

TEST(RpcWrapper, OverPacketsRepliesArriveInAnyChunkingAndBadFramingBreaks)
{
    struct framing_case {
        const char *name;
        std::vector<std::string> chunks;
        bool breaks;
    };
    const std::vector<framing_case> cases = {
        {"split with OK lines", {"OK\n1", "5\nresult 1\nan", "swer", "OK\n"}, false},
        {"byte by byte", {"1", "5", "\n", "result 1\n", "a", "n", "s", "w", "e", "r"}, false},
        {"negative length", {"-1\n"}, true},
        {"length line without newline", {std::string(20, '1')}, true},
        {"length past the bound", {"67108865\n"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        packet_stack s;
        auto pending = s.w->async_call(nb("q"));
        EXPECT_EQ(s.bytes->taken(), (std::vector<std::string>{"3\n1\nq"}));
        for (const std::string &chunk : c.chunks)
            s.from_relay(chunk);
        long timeout = 20;
        if (c.breaks) {
            EXPECT_EQ(failure_text([&] { pending->wait(&timeout); }), "cleared");
            EXPECT_TRUE(s.sink->wait_broken());
            EXPECT_EQ(s.bytes->disconnects, 1);
        } else {
            EXPECT_EQ(pending->wait(&timeout).to_string(), "answer");
            EXPECT_EQ(s.sink->broken, 0);
        }
    }
}

TEST(RpcWrapper, OverPacketsRelayRequestsAndKeepAlivesAreFramed)
{
    packet_stack s;
    s.sink->handler = [](const netbuf &req, object<rpcWrapperSink::reply> &a) { a->send(nb("R" + req.to_string())); };
    s.from_relay("5\nabc\nx9\nresult 0\n");
    ASSERT_TRUE(s.bytes->wait_sent(1));
    EXPECT_EQ(s.bytes->taken(), (std::vector<std::string>{"13\nresult abc\nRx"}));
    s.w->ping();
    EXPECT_EQ(s.bytes->taken().back(), "9\nresult 0\n");
    // The keep-alive from the relay reached the sink on the executor.
    auto probe = s.w->async_call(nb(""));
    s.from_relay("9\nresult 1\n");
    long timeout = 20;
    EXPECT_EQ(probe->wait(&timeout).to_string(), "");
    EXPECT_EQ(s.sink->keepalives, 1);
}

} // namespace
