// The service multiplexer against the in-process loopback relay, reached
// through the automatic transport in the internal mode: the start and its
// failures, the service table, the one-service-breaks-all rule and the
// owner's service-address report.
#include "../net/net_test_support.h"
#include "../support/loopback_relay.h"
#include "../support/temp_dir.h"
#include "relay_test_support.h"

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_msg.h>
#include <mirn-rpt/relay/rpt_srmux.h>
#include <mirn-rpt/relay/sr_downloader.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::object;
using mirn_test::loopback_relay;

// Answers the relay's requests with "re:" + the request, or with what
// `answer_with` makes of it (a handler that may itself call the relay).
class rpc_sink : public mirn::rpcWrapperSink {
public:
    void func(const netbuf &request, object<reply> answer) override
    {
        if (answer_with) {
            answer->send(netbuf::from_string(answer_with(request.to_string())));
            return;
        }
        answer->send(netbuf::from_string("re:" + request.to_string()));
    }
    std::function<std::string(const std::string &)> answer_with;
    void rpc_broken() override { ++broken; }
    void rpc_keepalive() override { ++keepalives; }
    std::atomic<int> broken{0};
    std::atomic<int> keepalives{0};
};

// A service sink that writes its name into a shared list on broken().
class order_sink : public relay_test::recording_sink {
public:
    order_sink(std::string n, std::vector<std::string> *order) : name(std::move(n)), order(order) {}
    void broken() override
    {
        {
            std::lock_guard<std::mutex> l(m);
            order->push_back(name);
        }
        relay_test::recording_sink::broken();
    }
    std::string name;
    std::vector<std::string> *order;
};

class owner_sink : public mirn::rptSRMuxSink {
public:
    void service_address(const std::string &address, const std::string &ports, int &) override
    {
        calls.push_back(address + " " + ports);
    }
    std::vector<std::string> calls;
};

// Sits between the multiplexer and its link. Once armed, the next send made
// by the arming thread (the request that opens a service) runs the armed
// step before it returns: what the step hands to the multiplexer arrives as
// a relay's answer would that came before open_channel's caller went on.
class in_send_filter : public mirn::AutoTransportFilter {
public:
    struct hook {
        std::mutex m;
        std::thread::id thread;
        std::function<void()> step;
        void run_if_armed()
        {
            std::function<void()> f;
            {
                std::lock_guard<std::mutex> l(m);
                if (!step || thread != std::this_thread::get_id())
                    return;
                f = std::exchange(step, {});
            }
            f();
        }
    };
    class gate : public rptTransport {
    public:
        gate(object<rptTransport> inner, std::shared_ptr<hook> h) : m_inner(std::move(inner)), m_hook(std::move(h)) {}
        void send(const netbuf &data) override
        {
            m_inner->send(data);
            m_hook->run_if_armed();
        }
        void disconnect() override { m_inner->disconnect(); }
        void set_sink(object<rptTransportSink> sink) override { m_inner->set_sink(std::move(sink)); }
        void no_delay() override { m_inner->no_delay(); }
        int64_t last_received() override { return m_inner->last_received(); }
        void ioctl(const std::string &request, std::string &answer) override { m_inner->ioctl(request, answer); }

    private:
        object<rptTransport> m_inner;
        std::shared_ptr<hook> m_hook;
    };
    class sink : public Sink {
    public:
        sink(object<rptTransportSink> inner, std::shared_ptr<hook> h) : m_inner(std::move(inner)), m_hook(std::move(h)) {}
        void received(const netbuf &data) override { m_inner->received(data); }
        void broken() override { m_inner->broken(); }
        void queue_empty() override { m_inner->queue_empty(); }
        void attach(object<rptTransport> &out, object<rptTransport> transport, long, mirn::string_map *) override
        {
            out = object<rptTransport>(new gate(std::move(transport), m_hook));
        }

    private:
        object<rptTransportSink> m_inner;
        std::shared_ptr<hook> m_hook;
    };

    void configure(const mirn::string_map &, std::string &, void (*)(void *, std::string), void *,
                   object<mirn::httpt_password>) override
    {}
    object<Sink> wrap_sink(object<rptTransportSink> inner) override { return object<Sink>(new sink(std::move(inner), m_hook)); }
    void arm(std::function<void()> step)
    {
        std::lock_guard<std::mutex> l(m_hook->m);
        m_hook->thread = std::this_thread::get_id();
        m_hook->step = std::move(step);
    }

private:
    std::shared_ptr<hook> m_hook = std::make_shared<hook>();
};

int unbound_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class SRMux : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("srmux");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", root.c_str(), 1);
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        ASSERT_FALSE(loopback_relay::certificate().empty());
        counted::SetUp();
    }
    void TearDown() override
    {
        if (srmux.raw())
            srmux->disconnect();
        srmux = {};
        relay.reset();
        counted::TearDown();
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("HOME", old_home.c_str(), 1);
        mirn_test::remove_temp_dir(root);
    }
    loopback_relay &make_relay()
    {
        relay = std::make_unique<loopback_relay>();
        EXPECT_GT(relay->port(), 0);
        return *relay;
    }
    // A new service multiplexer started against `port`.
    bool start(int port, const std::string &target = "relay.test", bool geo = false)
    {
        srmux = object<mirn::rptSRMux>(new mirn::rptSRMux("test"));
        if (owner)
            srmux->sink = owner;
        at = std::make_unique<mirn::AutoTransport>(
            mirn::string_map{{"connect", "127.0.0.1:" + std::to_string(port)}, {"force", "direct"},
                             {"retry", "1"}, {"retry_interval", "1"}},
            last, mirn::qexecutor{}, "test");
        if (filter)
            at->set_filter(filter);
        return srmux->start_and_wait(5, delivery.execute ? delivery : mirn::conn_pool_next_queued(), *at,
                                     object<mirn::rpcWrapperSink>(rpc), geo, "relay.test", target, "", "");
    }
    object<order_sink> service(const std::string &service_name, const std::string &sink_name, bool secure = true)
    {
        object<order_sink> s(new order_sink(sink_name, &order));
        transports.push_back(srmux->get_transport(service_name, object<rptTransportSink>(s), secure));
        return s;
    }

    std::string root, old_home, last;
    std::unique_ptr<loopback_relay> relay;
    std::unique_ptr<mirn::AutoTransport> at;
    object<rpc_sink> rpc{new rpc_sink};
    // Where the RPC service delivers; empty: a connection executor.
    mirn::executor delivery{};
    mirn::refc_obj<owner_sink> owner;
    object<mirn::AutoTransportFilter> filter;
    object<mirn::rptSRMux> srmux;
    std::vector<object<rptTransport>> transports;
    std::vector<std::string> order;
};

TEST_F(SRMux, StartOpensTheRpcServiceAndCallsGoBothWays)
{
    loopback_relay &r = make_relay();
    r.responder = [](const std::string &p) { return std::optional<std::string>("got " + p); };
    ASSERT_TRUE(start(r.port()));
    ASSERT_TRUE(srmux->rpc.raw());
    long timeout = 10;
    EXPECT_EQ(srmux->rpc->call(netbuf::from_string("hello"), &timeout).to_string(), "got hello");
    EXPECT_EQ(srmux->rpc->call(netbuf::from_string(""), &timeout).to_string(), "got ");
    EXPECT_EQ(r.opened_services(), std::vector<std::string>{"QELRPC"});

    // The relay's own request is answered through the RPC sink.
    ASSERT_TRUE(r.call_client("ask"));
    EXPECT_TRUE(r.wait_for([&] { return r.rpc_replies() == std::vector<std::string>{"re:ask"}; }));
    srmux->rpc->ping();
    EXPECT_TRUE(r.wait_for([&] { return r.keepalives() == 1; }));
    EXPECT_TRUE(net_test::eventually([&] { return rpc->keepalives == 1; }));

    const mirn::string_map info = srmux->get_info();
    EXPECT_EQ(info.at("type"), "direct");
    EXPECT_EQ(info.at("description").rfind("TCP connection to 127.0.0.1:" + std::to_string(r.port()) + " (", 0), 0u)
        << info.at("description");
    EXPECT_EQ(info.at("force"), "direct");
}

// The session host delivers its RPC service on the scheduler pool, so a
// handler may call the relay and wait for that reply before it answers: the
// reply must not queue behind the handler that waits for it.
TEST_F(SRMux, AHandlerOnTheSchedulerPoolCallsTheRelayAndGetsItsReplyBeforeAnswering)
{
    loopback_relay &r = make_relay();
    r.responder = [](const std::string &p) { return std::optional<std::string>("got " + p); };
    rpc->answer_with = [this](const std::string &request) {
        long timeout = 5;
        try {
            return srmux->rpc->call(netbuf::from_string("inner " + request), &timeout).to_string();
        } catch (mirn::exception &e) {
            return std::string("failed: ") + e.what();
        }
    };
    delivery = mirn::scheduler_pool();
    ASSERT_TRUE(start(r.port()));
    // A call of our own first: the relay knows the service once it answered.
    long timeout = 10;
    ASSERT_EQ(srmux->rpc->call(netbuf::from_string("hello"), &timeout).to_string(), "got hello");
    for (const char *ask : {"ask", "again"})
        ASSERT_TRUE(r.call_client(ask));
    EXPECT_TRUE(r.wait_for([&] { return r.rpc_replies().size() == 2; }));
    std::vector<std::string> replies = r.rpc_replies();
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, (std::vector<std::string>{"got inner again", "got inner ask"}));
}

TEST_F(SRMux, InfoBeforeAnyStartHoldsEmptyTypeAndDescription)
{
    object<mirn::rptSRMux> fresh(new mirn::rptSRMux("test"));
    EXPECT_EQ(fresh->get_info(), (mirn::string_map{{"type", ""}, {"description", ""}}));
    EXPECT_THROW(fresh->get_server(), mirn::exception);
    EXPECT_THROW(fresh->get_transport("QELL2", {}, false), mirn::exception);
    fresh->disconnect(); // nothing to do
}

TEST_F(SRMux, FailedStartsLeaveNoMultiplexer)
{
    // A refused handshake is an ordinary failure.
    loopback_relay &r = make_relay();
    r.status = 503;
    EXPECT_FALSE(start(r.port()));
    EXPECT_FALSE(srmux->multiplexer().raw());
    EXPECT_FALSE(srmux->rpc.raw());

    // No transport at all passes get_next's exception on.
    relay.reset();
    last.clear();
    mirn::AutoTransport::g_sleep_us = [](uint32_t) {};
    try {
        start(unbound_port());
        ADD_FAILURE() << "no exception";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(std::string(e.description()), "Could not find any working transport");
    }
    EXPECT_FALSE(srmux->multiplexer().raw());
}

TEST_F(SRMux, RedirectsAreRethrownAfterTheMultiplexerIsGone)
{
    {
        // Another relay runs the service: one report to the owner, then
        // servicereconnect.
        owner = new owner_sink;
        loopback_relay &r = make_relay();
        r.reply_fields = {{"Service-Address", "other.relay.test"}, {"Service-Ports", "443,80"}};
        try {
            start(r.port());
            ADD_FAILURE() << "no servicereconnect";
        } catch (const mirn::rptMux::servicereconnect &e) {
            EXPECT_EQ(e.address, "other.relay.test");
            EXPECT_EQ(e.ports, "443,80");
        }
        EXPECT_FALSE(srmux->multiplexer().raw());
        EXPECT_EQ(owner->calls, std::vector<std::string>{"other.relay.test 443,80"});
        EXPECT_FALSE(srmux->sink); // one report at most
    }
    {
        owner = {};
        loopback_relay &r = make_relay();
        r.reply_fields = {{"Public-Ip", "10.9.8.7"}, {"Georeconnect", "1"}};
        EXPECT_THROW(start(r.port(), "geo*.relay.test", true), mirn::rptMux::georeconnect);
        EXPECT_FALSE(srmux->multiplexer().raw());
    }
}

TEST_F(SRMux, ServicesGetTheirOwnChannelsData)
{
    loopback_relay &r = make_relay();
    ASSERT_TRUE(start(r.port()));
    object<order_sink> a = service("ECHO", "a", true);
    object<order_sink> b = service("ECHO", "b", false);
    transports[0]->send(netbuf::from_string("to a"));
    transports[1]->send(netbuf::from_string("to b"));
    EXPECT_TRUE(a->wait_for([&] { return a->bytes == "to a"; }));
    EXPECT_TRUE(b->wait_for([&] { return b->bytes == "to b"; }));
    EXPECT_EQ(srmux->services(), 3u);
    EXPECT_EQ(r.opened_services(), (std::vector<std::string>{"QELRPC", "ECHO", "ECHO"}));
    EXPECT_EQ(a->broken_count + b->broken_count, 0);
}

TEST_F(SRMux, DisconnectTellsEverySinkOnceInChannelOrder)
{
    loopback_relay &r = make_relay();
    owner = new owner_sink;
    ASSERT_TRUE(start(r.port()));
    relay_test::log_capture logs;
    object<order_sink> l2(new order_sink("QELL2", &order));
    object<order_sink> msg(new order_sink("QELMSG", &order));
    transports.push_back(srmux->get_session_transport(object<rptTransportSink>(l2)));
    transports.push_back(srmux->get_msg_transport(object<rptTransportSink>(msg)));
    object<order_sink> echo = service("ECHO", "ECHO");
    EXPECT_TRUE(r.wait_for([&] { return r.opened_services().size() == 4; }));

    srmux->disconnect();
    EXPECT_EQ(order, (std::vector<std::string>{"QELL2", "QELMSG", "ECHO"}));
    EXPECT_TRUE(net_test::eventually([&] { return rpc->broken == 1; }));
    EXPECT_TRUE(logs.has("disconnect"));

    srmux->disconnect();
    EXPECT_EQ(order.size(), 3u);
    EXPECT_EQ(rpc->broken, 1);
    EXPECT_FALSE(srmux->rpc.raw());
    EXPECT_THROW(transports[0]->send(netbuf::from_string("late")), mirn::exception);
    EXPECT_THROW(srmux->get_msg_transport({}), mirn::exception);
}

TEST_F(SRMux, DisconnectWithoutOwnerSinkWritesNoLogLine)
{
    loopback_relay &r = make_relay();
    ASSERT_TRUE(start(r.port()));
    relay_test::log_capture logs;
    srmux->disconnect();
    for (const std::string &line : logs.taken())
        EXPECT_EQ(line.find("rptSRMux"), std::string::npos) << line;
}

// Every way one service fails ends them all.
TEST_F(SRMux, OneFailingServiceBreaksEveryService)
{
    struct closing : loopback_relay::service {
        void data(const loopback_relay::channel &ch, const std::string &payload) override
        {
            if (payload == "close")
                ch.close();
            else
                ch.fail("told to fail");
        }
    };
    const std::vector<std::string> cases = {"service disconnect", "channel-closed", "channel-error",
                                            "sink throws", "empty sink", "relay drops the link"};
    for (const std::string &how : cases) {
        SCOPED_TRACE(how);
        order.clear();
        transports.clear();
        rpc = object<rpc_sink>(new rpc_sink);
        loopback_relay &r = make_relay();
        r.add_service("FAIL", [] { return std::make_unique<closing>(); });
        ASSERT_TRUE(start(r.port()));
        relay_test::log_capture logs;
        object<order_sink> first = service("ECHO", "first");
        object<order_sink> second = service("ECHO", "second");
        if (how == "service disconnect") {
            transports[1]->disconnect();
        } else if (how == "channel-closed" || how == "channel-error") {
            service("FAIL", "fail");
            transports.back()->send(netbuf::from_string(how == "channel-closed" ? "close" : "error"));
        } else if (how == "sink throws") {
            second->throw_on_received = true;
            transports[1]->send(netbuf::from_string("x"));
        } else if (how == "empty sink") {
            transports.push_back(srmux->get_transport("ECHO", {}, true));
            transports.back()->send(netbuf::from_string("x"));
        } else {
            EXPECT_TRUE(r.wait_for([&] { return r.opened_services().size() == 3; }));
            r.drop_connections();
        }
        EXPECT_TRUE(first->wait_for([&] { return first->broken_count == 1; }));
        EXPECT_TRUE(second->wait_for([&] { return second->broken_count == 1; }));
        EXPECT_TRUE(net_test::eventually([&] { return rpc->broken == 1; }));
        EXPECT_FALSE(srmux->multiplexer().raw());
        if (how == "channel-error") {
            EXPECT_TRUE(logs.has("channel error: told to fail"));
        }
        srmux = {};
    }
}

TEST_F(SRMux, DataForAChannelNoServiceOpenedIsDropped)
{
    object<mirn::rptSRMux> fresh(new mirn::rptSRMux("test"));
    netbuf data = netbuf::from_string("nobody");
    fresh->received(42, data);
    fresh->queue_empty();
    EXPECT_EQ(fresh->services(), 0u);
}

TEST_F(SRMux, OnlyTheFirstServiceAddressReachesTheOwner)
{
    object<mirn::rptSRMux> fresh(new mirn::rptSRMux("test"));
    mirn::refc_obj<owner_sink> o(new owner_sink);
    fresh->sink = o;
    int here = 0;
    fresh->service_address("a.test", "1", here);
    fresh->service_address("b.test", "2", here);
    EXPECT_EQ(o->calls, std::vector<std::string>{"a.test 1"});

    object<mirn::rptSRMux> other(new mirn::rptSRMux("test"));
    mirn::refc_obj<owner_sink> o2(new owner_sink);
    other->sink = o2;
    other->disconnect();
    other->service_address("a.test", "1", here);
    EXPECT_TRUE(o2->calls.empty());
}

class download_sink : public mirn::SRDownloaderSink {
public:
    void download_packet(std::string name, const netbuf &data) override { note(name + " +" + std::to_string(data.size())); }
    void download_error(std::string name, std::string text) override { note(name + " error " + text); }
    void download_cancelled(std::string name) override { note(name + " cancelled"); }
    void download_complete(std::string name) override { note(name + " complete"); }
    void note(const std::string &e)
    {
        std::lock_guard<std::mutex> l(m);
        events.push_back(e);
        cv.notify_all();
    }
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return events.size() >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
};

class message_text_sink : public mirn::rptMsgSink {
public:
    void stopped() override {}
    void message(object<mirn::rptMsg>, std::string name, netbuf &payload) override
    {
        std::string text;
        mirn_packet<std::string>::pop(payload, text);
        std::lock_guard<std::mutex> l(m);
        got.push_back(name + ":" + text);
    }
    std::mutex m;
    std::vector<std::string> got;
};

TEST_F(SRMux, DownloadsAndMessagesRunOnTheirServices)
{
    loopback_relay &r = make_relay();
    r.piece = 40;
    r.add_file("p.bin", std::string(100, 'p'));
    r.echo_messages = true;
    ASSERT_TRUE(start(r.port()));

    object<download_sink> files(new download_sink);
    object<mirn::SRDownloader> d = srmux->create_downloader(object<mirn::SRDownloaderSink>(files));
    d->download("p.bin", 100, 10);
    ASSERT_TRUE(files->wait_for(4));
    EXPECT_EQ(files->events, (std::vector<std::string>{"p.bin +40", "p.bin +40", "p.bin +10", "p.bin complete"}));

    object<message_text_sink> msgs(new message_text_sink);
    object<mirn::rptMsg> msg(new mirn::rptMsg(object<mirn::rptMsgSink>(msgs)));
    msg->start(srmux->get_msg_transport(object<rptTransportSink>(msg)));
    mirn::rptMsgCall call = msg->call("software_type");
    mirn_packet<std::string>::push(call.payload, std::string("desk"));
    !call;
    ASSERT_TRUE(r.wait_for([&] { return r.messages().size() == 1; }));
    EXPECT_EQ(r.messages()[0].name, "software_type");
    EXPECT_TRUE(net_test::eventually([&] {
        std::lock_guard<std::mutex> l(msgs->m);
        return msgs->got == std::vector<std::string>{"software_type:desk"};
    }));
    EXPECT_EQ(r.opened_services(), (std::vector<std::string>{"QELRPC", "PLUGINS", "QELMSG"}));

}

// A relay may greet on a service the moment it opens; the greeting must not
// be lost because it came before the opening call returned.
TEST_F(SRMux, WhatTheRelaySendsAsAServiceOpensReachesItsSink)
{
    struct probe : loopback_relay::service {
        explicit probe(std::atomic<int64_t> *id) : id(id) {}
        void opened(const loopback_relay::channel &ch) override { *id = ch.id; }
        void data(const loopback_relay::channel &, const std::string &) override {}
        std::atomic<int64_t> *id;
    };
    std::atomic<int64_t> probe_id{0}, msg_id{0};
    loopback_relay &r = make_relay();
    r.add_service("PROBE", [&] { return std::make_unique<probe>(&probe_id); });
    r.add_service("QELMSG", [&] { return std::make_unique<probe>(&msg_id); });
    auto *gate = new in_send_filter;
    filter = object<mirn::AutoTransportFilter>(gate);
    ASSERT_TRUE(start(r.port()));

    // Channels are numbered in the order they open: the one after the
    // probe's is the message service's.
    service("PROBE", "probe");
    ASSERT_TRUE(r.wait_for([&] { return probe_id != 0; }));
    const int64_t msg_channel = probe_id + 1;

    // The greeting reaches the multiplexer while the open's send is still
    // under way (the send holds the library's lock, so the relay's own
    // answer could not be awaited there).
    gate->arm([&] {
        netbuf greeting;
        mirn_packet<std::string>::push(greeting, std::string("from relay"));
        mirn::rptMsg::frame(greeting, "welcome");
        srmux->received(msg_channel, greeting);
    });
    object<message_text_sink> msgs(new message_text_sink);
    object<mirn::rptMsg> msg(new mirn::rptMsg(object<mirn::rptMsgSink>(msgs)));
    msg->start(srmux->get_msg_transport(object<rptTransportSink>(msg)));
    {
        std::lock_guard<std::mutex> l(msgs->m);
        EXPECT_EQ(msgs->got, std::vector<std::string>{"welcome:from relay"});
    }
    // The relay did open the service on the channel the greeting came on.
    EXPECT_TRUE(r.wait_for([&] { return msg_id != 0; }));
    EXPECT_EQ(msg_id, msg_channel);
}

TEST_F(SRMux, QueueEmptyReachesEveryServiceSink)
{
    loopback_relay &r = make_relay();
    ASSERT_TRUE(start(r.port()));
    object<order_sink> a = service("ECHO", "a");
    object<order_sink> b = service("ECHO", "b");
    srmux->queue_empty();
    EXPECT_GE(a->drained, 1);
    EXPECT_GE(b->drained, 1);
}

} // namespace
