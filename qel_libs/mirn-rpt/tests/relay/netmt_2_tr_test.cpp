// The relay adapter over a scripted network transport: where callbacks run,
// the ownership cut, the control requests, the connect sink, the connection
// executors, the MTU setting and the proxy-credential provider.
#include "relay_test_support.h"

#include "../net/net_test_support.h"

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/netmt_2_tr.h>
#include <mirn-rpt/relay/rpt_httpt_password.h>
#include <mirn-rpt/relay/tcp_socket_csettings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>

namespace {

using relay_test::recording_sink;

// A network transport that records what the adapter asks of it. With `tcp`
// it answers the TCP control requests as a TCP transport would.
class fake_transport : public mirn::i_netmt_transport {
public:
    explicit fake_transport(bool tcp_ = true) : tcp(tcp_) {}

    // Every request is recorded before the tcp check, so a plain transport still shows what it was
    // asked. It leaves the answer as it came, which the adapter takes as having no TCP control
    // interface.
    void ioctl(const std::string &request, std::string &answer) override
    {
        std::lock_guard<std::mutex> l(m);
        requests.push_back(request);
        if (!tcp)
            return;
        if (request == "tcpip::tcp") {
            // The bare name is the probe for a TCP interface and is matched whole; the requests
            // below carry more after it and are matched by prefix.
            answer = "1";
        } else if (request.rfind("tcpip::tcp::get_remote_address::", 0) == 0) {
            // Addresses are answered as a packed string, unlike the plain "1" given to the probe
            // and the setters.
            mirn_packet<std::string>::push(answer, std::string("10.1.2.3:443"));
        } else if (request.rfind("tcpip::tcp::get_local_address::", 0) == 0) {
            mirn_packet<std::string>::push(answer, std::string("192.168.0.9:50123"));
        } else if (request.rfind("tcpip::tcp::set_", 0) == 0) {
            answer = "1";
        }
    }
    void send(mirn::netbuf &data, mirn::netmt_packet_handled &) override
    {
        std::lock_guard<std::mutex> l(m);
        // Chunks are appended without a separator, so sent shows the bytes and their order but not
        // where one send ended. Clearing data marks it as taken.
        sent += data.to_string();
        data.clear();
    }
    void disconnect() override
    {
        // The sink is moved out under the lock and called after it is released. Calling it inside
        // would deadlock if it came back into this transport, as the mutex is not recursive. A
        // further disconnect finds no sink but is still counted.
        mirn::refc_obj<mirn::i_netmt_sink> s;
        {
            std::lock_guard<std::mutex> l(m);
            ++disconnects;
            s = std::move(sink);
        }
        // As TCP does: the sink hears the end, and is let go.
        if (s)
            s->error(mirn::exception("disconnect"));
    }
    // Work on this executor runs on the caller's thread, so a change of thread seen by a test
    // comes from the adapter.
    mirn::executor get_executor() override { return mirn::executor::immediate(); }

    std::vector<std::string> setting_requests()
    {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> out;
        // The probe and the address queries are left out, so that tests can compare the settings
        // alone.
        for (const std::string &r : requests)
            if (r.rfind("tcpip::tcp::set_", 0) == 0)
                out.push_back(r);
        return out;
    }

    // The adapter may already be cutting the connection on its executor's
    // thread (disconnect() takes the sink under the lock).
    void attach(const mirn::refc_obj<mirn::i_netmt_sink> &s)
    {
        std::lock_guard<std::mutex> l(m);
        sink = s;
    }

    // Adapters disconnect on their executor's thread: read the count under the lock.
    int disconnect_count()
    {
        std::lock_guard<std::mutex> l(m);
        return disconnects;
    }

    std::mutex m;
    bool tcp;
    std::vector<std::string> requests;
    std::string sent;
    int disconnects = 0;
    mirn::refc_obj<mirn::i_netmt_sink> sink;
};

// Returns the text of the mirn exception that call throws, or "nothing" when it returns normally,
// so one comparison checks both that it failed and why. Exceptions of other types pass through.
std::string description(const std::function<void()> &call)
{
    try {
        call();
    } catch (const mirn::exception &e) {
        return e.description();
    }
    return "nothing";
}

class RelayAdapter : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        counted::SetUp();
    }
};

// One connection over a fake transport: the network's side (the sink the
// adapter handed over) and the user's side (the adapter).
struct connection {
    // Members are built in the order they are declared: cs needs ex, and sink takes over the
    // object that sink_raw points to. sink_raw is kept just for looking inside and must not be
    // deleted.
    mirn::qexecutor ex{mirn::scheduler_pool()};
    mirn::refc_obj<fake_transport> net{new fake_transport};
    recording_sink *sink_raw = new recording_sink;
    mirn::object<rptTransportSink> sink{sink_raw};
    mirn::refc_obj<mirn::rpt_netmt_connect_sink> cs = mirn::rpt_netmt_connect_sink::create("test", ex);
    mirn::object<rptTransport> tr;

    connection()
    {
        // The connect sink wraps the user's sink, connected() hands back the network-facing sink
        // in out, and the transport gets that sink afterwards because it does not exist earlier.
        // By the time of wait_transport() the outcome is already there.
        mirn::refc_obj<mirn::i_netmt_connect_sink> ns = cs->make_connect_sink(sink);
        mirn::refc_obj<mirn::i_netmt_sink> out;
        ns->connected(net, out);
        net->attach(out);
        tr = cs->wait_transport();
    }
    ~connection()
    {
        // Tests that have disconnected already may come through here again, since the adapter
        // passes just the first disconnect on to the transport.
        if (tr)
            tr->disconnect();
    }
    // The network delivers a chunk with a token; true once the token came
    // back.
    bool deliver(const std::string &bytes)
    {
        // The token's destructor posts the semaphore, so the post tells that the last holder has
        // let go of the chunk.
        struct token : mirn::refc_obj_class {
            mirn::semaphore *done;
            explicit token(mirn::semaphore *d) : done(d) {}
            ~token() override { done->post(); }
        };
        mirn::semaphore released(10, 0);
        mirn::netbuf data = mirn::netbuf::from_string(bytes);
        mirn::netmt_packet_handled t = mirn::make_packet_handled(mirn::refc_obj<token>(new token(&released)));
        // A reference of its own keeps the sink alive through the call, even if a disconnect
        // empties net->sink meanwhile.
        mirn::refc_obj<mirn::i_netmt_sink> s = net->sink;
        s->received(data, t);
        // This function's own reference has to go first. Otherwise the token would live until the
        // return and the wait below would run its full ten seconds and fail.
        t.reset();
        return released.wait_ms(10000);
    }
};

TEST_F(RelayAdapter, ChunksReachTheSinkOnTheConnectionExecutorUnderTheGlobalLock)
{
    connection c;
    // Set before the first chunk, so that both deliveries are checked for the lock.
    c.sink_raw->check_lock = true;
    const int64_t created = c.tr->last_received();
    ASSERT_TRUE(c.deliver("first"));
    ASSERT_TRUE(c.deliver("second chunk"));
    ASSERT_TRUE(c.sink_raw->wait_for([&] { return c.sink_raw->chunks.size() == 2; }));
    EXPECT_EQ(c.sink_raw->chunks, (std::vector<std::string>{"first", "second chunk"}));
    EXPECT_TRUE(c.sink_raw->all_locked);
    // deliver() called received() on the test's own thread, so a different thread here shows that
    // the adapter moved the chunk to the connection executor.
    EXPECT_NE(c.sink_raw->threads[0], std::this_thread::get_id());
    EXPECT_GE(c.tr->last_received(), created);

    c.tr->send(mirn::netbuf::from_string("out"));
    // No wait is needed: send() hands the data to the transport before it returns.
    EXPECT_EQ(c.net->sent, "out");

    mirn::refc_obj<mirn::i_netmt_sink>(c.net->sink)->queue_empty();
    EXPECT_TRUE(c.sink_raw->wait_for([&] { return c.sink_raw->drained == 1; }));
}

TEST_F(RelayAdapter, LastReceivedMovesWithEachChunk)
{
    connection c;
    const int64_t created = c.tr->last_received();
    // Wait for the clock to move past creation, on the clock itself.
    ASSERT_TRUE(net_test::eventually([&] { return mirn::relative_time() > created; }));
    ASSERT_TRUE(c.deliver("x"));
    // The clock is known to have passed the creation time, so the comparison can be strict;
    // without that wait both readings could fall on the same tick.
    EXPECT_GT(c.tr->last_received(), created);
}

TEST_F(RelayAdapter, AThrowingSinkStillGetsTheNextChunk)
{
    connection c;
    c.sink_raw->throw_on_received = true;
    // deliver() returning true also shows that the token is given back although the sink threw; a
    // network side that counts tokens would stall otherwise.
    ASSERT_TRUE(c.deliver("a"));
    ASSERT_TRUE(c.deliver("b"));
    ASSERT_TRUE(c.sink_raw->wait_for([&] { return c.sink_raw->chunks.size() == 2; }));
    EXPECT_EQ(c.sink_raw->bytes, "ab");
}

TEST_F(RelayAdapter, OneBrokenWhateverEndsTheConnection)
{
    {
        SCOPED_TRACE("two disconnects");
        connection c;
        c.tr->disconnect();
        c.tr->disconnect();
        // The fake counts every call it gets, so 1 means that the second disconnect stopped in the
        // adapter.
        EXPECT_EQ(c.net->disconnect_count(), 1);
        ASSERT_TRUE(c.sink_raw->wait_for([&] { return c.sink_raw->broken_count == 1; }));
        for (auto call : std::vector<std::function<void()>>{
                 [&] { c.tr->send(mirn::netbuf::from_string("x")); },
                 [&] { c.tr->no_delay(); },
                 [&] {
                     std::string request, answer;
                     // The request is well formed, so the error can come from the missing
                     // transport and not from unpacking the command.
                     mirn_packet<std::string>::push(request, std::string("get_dst"));
                     c.tr->ioctl(request, answer);
                 },
             })
            EXPECT_EQ(description(call), ":Error in 'get'");
        // Letting go of the sink must still work after the end, so unlike the three calls above
        // this one does not throw.
        EXPECT_NO_THROW(c.tr->set_sink(mirn::object<rptTransportSink>()));
    }
    {
        SCOPED_TRACE("a network error, then a disconnect");
        relay_test::log_capture log;
        connection c;
        // The sink is moved out of the transport, as when the network itself ends the connection.
        // When the adapter then disconnects, the fake has no sink left to tell, and the error is
        // reported once.
        mirn::refc_obj<mirn::i_netmt_sink> s = std::move(c.net->sink);
        s->error(mirn::exception("remote closed"));
        ASSERT_TRUE(c.sink_raw->wait_for([&] { return c.sink_raw->broken_count == 1; }));
        c.tr->disconnect();
        EXPECT_EQ(c.net->disconnect_count(), 1) << "the error closed the transport";
        EXPECT_EQ(c.sink_raw->broken_count, 1);
        EXPECT_TRUE(log.has("netmt sink: transport broken: remote closed"));
    }
}

TEST_F(RelayAdapter, ControlRequests)
{
    connection c;
    // number is null for commands that take no argument.
    auto ask = [&](const std::string &command, const int *number) {
        // Values come off the end: the command is pushed last.
        std::string request, answer;
        if (number)
            mirn_packet<int>::push(request, *number);
        mirn_packet<std::string>::push(request, command);
        c.tr->ioctl(request, answer);
        return answer;
    };
    // The ip is pushed first and the port second, the layout expected in the adapter's answer.
    auto address = [](uint32_t ip, uint16_t port) {
        std::string packet;
        mirn_packet<unsigned int>::push(packet, ip);
        mirn_packet<unsigned short>::push(packet, port);
        return packet;
    };
    EXPECT_EQ(ask("get_dst", nullptr), address(0x0a010203, 443));
    EXPECT_EQ(ask("get_src", nullptr), address(0xc0a80009, 50123));
    // The packet form read back the way a relay layer reads it.
    std::string answer = ask("get_dst", nullptr);
    unsigned short port = 0;
    unsigned int ip = 0;
    // The port was pushed last and so comes off first; popping the ip first would mix bytes of
    // both values.
    mirn_packet<unsigned short>::pop(answer, port);
    mirn_packet<unsigned int>::pop(answer, ip);
    EXPECT_EQ(ip, 0x0a010203u);
    EXPECT_EQ(port, 443);
    EXPECT_TRUE(answer.empty());

    const int size = 9000;
    // The transport answers "1", but the caller gets an empty answer: the adapter does not pass
    // the setter's reply on.
    EXPECT_EQ(ask("set_sndbuf", &size), "");
    EXPECT_EQ(c.net->setting_requests(), (std::vector<std::string>{"tcpip::tcp::set_send_buffer::9000"}));
    EXPECT_EQ(description([&] { ask("get_peer", nullptr); }), ":Error in 'ioctl'");

    c.tr->no_delay();
    EXPECT_EQ(c.net->setting_requests().back(), "tcpip::tcp::set_no_delay::1");

    // Below a connection without a TCP control interface.
    c.net->tcp = false;
    // The same adapter answered this request a moment ago, so the interface is asked for at each
    // request and not remembered from the connect.
    EXPECT_EQ(description([&] { ask("get_dst", nullptr); }), ":Error in 'get_tcp_socket_interface'");
    EXPECT_EQ(description([&] { c.tr->no_delay(); }), ":Error in 'get_tcp_socket_interface'");
}

TEST_F(RelayAdapter, ConnectSinkOutcomes)
{
    mirn::qexecutor ex(mirn::scheduler_pool());
    auto sink = mirn::object<rptTransportSink>(new recording_sink);
    {
        SCOPED_TRACE("failed");
        auto cs = mirn::rpt_netmt_connect_sink::create("t", ex);
        auto ns = cs->make_connect_sink(sink);
        EXPECT_EQ(ns->obj_tag(), "t");
        ns->failed(mirn::exception("refused"));
        EXPECT_EQ(description([&] { cs->wait_transport(); }), "refused");
    }
    {
        SCOPED_TRACE("connected, then failed: the failure wins and the adapter is cut");
        auto cs = mirn::rpt_netmt_connect_sink::create("t", ex);
        auto ns = cs->make_connect_sink(sink);
        mirn::refc_obj<fake_transport> net(new fake_transport);
        mirn::refc_obj<mirn::i_netmt_sink> out;
        ns->connected(net, out);
        net->attach(out);
        ns->failed(mirn::exception("late failure"));
        // The adapter made by connected() is not returned. It is cut on the executor's thread,
        // hence the bounded wait for the disconnect count.
        EXPECT_EQ(description([&] { cs->wait_transport(); }), "late failure");
        EXPECT_TRUE(net_test::eventually([&] { return net->disconnect_count() == 1; }));
    }
    {
        SCOPED_TRACE("failed, then connected: the new adapter loses");
        auto cs = mirn::rpt_netmt_connect_sink::create("t", ex);
        auto ns = cs->make_connect_sink(sink);
        ns->failed(mirn::exception("first failure"));
        mirn::refc_obj<fake_transport> net(new fake_transport);
        mirn::refc_obj<mirn::i_netmt_sink> out;
        // connected() still fills out after a failure, but the first failure stands as the result
        // and the transport is disconnected.
        ns->connected(net, out);
        net->attach(out);
        EXPECT_EQ(description([&] { cs->wait_transport(); }), "first failure");
        EXPECT_TRUE(net_test::eventually([&] { return net->disconnect_count() == 1; }));
    }
    {
        SCOPED_TRACE("connected twice: the replaced adapter is cut");
        auto cs = mirn::rpt_netmt_connect_sink::create("t", ex);
        auto ns = cs->make_connect_sink(sink);
        mirn::refc_obj<fake_transport> first(new fake_transport), second(new fake_transport);
        mirn::refc_obj<mirn::i_netmt_sink> out1, out2;
        ns->connected(first, out1);
        first->attach(out1);
        ns->connected(second, out2);
        second->attach(out2);
        mirn::object<rptTransport> tr = cs->wait_transport();
        EXPECT_TRUE(net_test::eventually([&] { return first->disconnect_count() == 1; }));
        // The send tells which adapter wait_transport() returned: the bytes arrive at the second
        // transport, which has not been disconnected.
        tr->send(mirn::netbuf::from_string("to the second"));
        EXPECT_EQ(second->sent, "to the second");
        EXPECT_EQ(second->disconnect_count(), 0);
        tr->disconnect();
    }
}

TEST_F(RelayAdapter, DroppingTheAdapterDisconnects)
{
    mirn::refc_obj<fake_transport> net;
    {
        connection c;
        // This reference keeps the transport alive past the block, so the count can be read after
        // the connection's destructor has called disconnect() once more.
        net = c.net;
        c.tr->disconnect();
    }
    EXPECT_EQ(net->disconnect_count(), 1);
}

TEST(ConnectionPool, RoundRobinFromTheFirst)
{
    mirn::connection_pool pool(4, mirn::executor::immediate());
    std::vector<void *> order;
    // Nine draws from four executors are two full rounds and one more: 0 1 2 3 0 1 2 3 0. The
    // context pointer serves as an executor's identity.
    for (int i = 0; i < 9; ++i)
        order.push_back(pool.next().context);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(order[size_t(i)], pool.at(i % 4).context) << i;
    EXPECT_EQ(std::set<void *>(order.begin(), order.end()).size(), 4u);

    mirn::connection_pool empty(0, mirn::executor::immediate());
    EXPECT_EQ(description([&] { empty.next(); }), ":Error in 'conn_pool_next_queued'");
}

TEST(ConnectionPool, TheProcessPoolIsSerialAndSharedOut)
{
    net_test::library();
    std::set<void *> seen;
    const int n = 64;
    for (int i = 0; i < n; ++i)
        seen.insert(mirn::conn_pool_next_queued().context);
    // With 8 hardware threads the 64 draws meet 8 executors; with 128 they meet 64 different ones,
    // as no round is completed.
    EXPECT_EQ(int(seen.size()), std::min(n, mirn::hardware_threads()));

    // Tasks of one executor never overlap and keep their order.
    mirn::executor ex = mirn::conn_pool_next_queued();
    // A task that finds running above zero on entry has met another one still inside. ran has its
    // own mutex, so an overlap shows up as a count and not as a damaged vector.
    std::atomic<int> running{0}, overlaps{0};
    std::vector<int> ran;
    std::mutex m;
    mirn::semaphore done(100, 0);
    for (int i = 0; i < 50; ++i)
        ex.post([&, i] {
            if (running.fetch_add(1) != 0)
                ++overlaps;
            {
                std::lock_guard<std::mutex> l(m);
                ran.push_back(i);
            }
            running.fetch_sub(1);
            done.post();
        });
    // All fifty tasks have to finish before ran is read without the lock, and before the locals
    // they hold by reference go away.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(done.wait_ms(10000));
    EXPECT_EQ(overlaps.load(), 0);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(ran[size_t(i)], i);
}

TEST_F(RelayAdapter, MtuSetting)
{
    // Requests are compared in full and in order. Log lines just have to be present, so a row may
    // name a few of them.
    struct row {
        int mtu;
        std::vector<std::string> requests;
        std::vector<std::string> log;
    };
    // Asking for nothing yields the smallest size the system holds, which bounds the expected
    // values from below.
    const int floor = mirn::held_send_buffer(0);
    EXPECT_EQ(floor % 2, 0);
    EXPECT_GE(floor, 2);
    // The send buffer is one and a half times the MTU, rounded down: 1000 gives 1500, and 4001
    // gives 6001, held as the even 6000. The first row computes its value because the system's
    // minimum may exceed 1500. Zero and negative values request and log nothing.
    for (const row &r : std::vector<row>{
             {1000,
              {"tcpip::tcp::set_max_send::1000", "tcpip::tcp::set_send_buffer::" + std::to_string(mirn::held_send_buffer(1500))},
              {"AutoTransport: setting MTU 1000 on TCP socket", "AutoTransport: ... max send = 1000",
               "AutoTransport: ... send buffer = 1500", "AutoTransport: ... done"}},
             {4001,
              {"tcpip::tcp::set_max_send::4001", "tcpip::tcp::set_send_buffer::6000"},
              {"AutoTransport: ... send buffer = 6001", "AutoTransport: ... send buffer 6001 is not held by this system, using 6000"}},
             {0, {}, {}},
             {-5, {}, {}},
         }) {
        SCOPED_TRACE(r.mtu);
        relay_test::log_capture log;
        mirn::refc_obj<fake_transport> net(new fake_transport);
        mirn::create_tcp_socket_csettings(r.mtu)->apply(net);
        EXPECT_EQ(net->setting_requests(), r.requests);
        std::vector<std::string> lines;
        for (const std::string &line : log.taken())
            if (line.find("AutoTransport:") == 0)
                lines.push_back(line);
        for (const std::string &want : r.log)
            EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
        // The loop above checks nothing for an empty list, so silence needs a check of its own.
        if (r.log.empty()) {
            EXPECT_TRUE(lines.empty());
        }
    }
    EXPECT_EQ(mirn::held_send_buffer(1500), std::max(1500, floor));

    relay_test::log_capture log;
    mirn::refc_obj<fake_transport> plain(new fake_transport(false));
    // A transport without TCP control costs the setting, not the connection: the failure is logged
    // and apply() returns normally.
    EXPECT_NO_THROW(mirn::create_tcp_socket_csettings(1000)->apply(plain));
    EXPECT_TRUE(log.has("AutoTransport: ... failed!"));
}

class answering_password : public mirn::httpt_password {
public:
    void ask(bool again, std::string proxy, std::string &user, std::string &password) override
    {
        // Throwing before anything is recorded leaves asked as the earlier question set it.
        if (proxy == "refuse:1")
            throw mirn::exception("no credentials");
        asked = proxy + (again ? " again" : "");
        thread = std::this_thread::get_id();
        user = "alice";
        password = "secret";
    }
    std::string asked;
    std::thread::id thread;
};

TEST(RptHttptPassword, AsksTheApplicationOnTheSchedulerPool)
{
    net_test::library();
    auto *app = new answering_password;
    mirn::object<mirn::httpt_password> provider(app);
    auto p = mirn::rpt_httpt_password(provider);
    const mirn::executor ex = p->get_executor();
    // Function and context together identify an executor; two pools could share the same execute
    // function.
    EXPECT_EQ(ex.execute, mirn::scheduler_pool().execute);
    EXPECT_EQ(ex.context, mirn::scheduler_pool().context);

    // As an HTTP connection uses it: the question runs on that executor.
    mirn::semaphore done(10, 0);
    std::string user, password, error;
    ex.post([&] {
        try {
            // The second question throws, so user, password and asked still show the first answer
            // when they are checked, while error shows that the application's exception reached
            // the caller.
            p->get_credentials(true, "proxy:3128", user, password);
            p->get_credentials(false, "refuse:1", user, password);
        } catch (const mirn::exception &e) {
            error = e.description();
        }
        done.post();
    });
    // The posted task writes to locals of this test, so nothing is read until it has signalled its
    // end.
    ASSERT_TRUE(done.wait_ms(10000));
    EXPECT_EQ(app->asked, "proxy:3128 again");
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, "secret");
    EXPECT_NE(app->thread, std::this_thread::get_id());
    EXPECT_EQ(error, "no credentials");
}

} // namespace
