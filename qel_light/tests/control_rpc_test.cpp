// The control RPC client's wire: request bytes per call, reply checks, and
// the bound on a call the relay never answers.
#include "fake_rpc_link.h"

#include <qel_light/session/control_rpc.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

using mirn::netbuf;
using qel::control_rpc;
using qel_light_test::fake_rpc_link;

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int c : list)
        s.push_back(char(c));
    return s;
}

struct ControlRpc : ::testing::Test {
    fake_rpc_link *link = new fake_rpc_link;
    mirn::object<qel::rpc_link> link_obj{link};
    control_rpc rpc{link_obj};
};

struct request_case {
    const char *name;
    std::function<void(control_rpc &)> make;
    std::string bytes;
    bool waited;
};

TEST_F(ControlRpc, RequestBytesPerCall)
{
    const request_case cases[] = {
        {"check_graceful", [](control_rpc &r) { r.co_check_graceful(); }, bytes({0x17, 0x01}), false},
        {"language", [](control_rpc &r) { r.co_language("en"); }, "en" + bytes({0x02, 0x01, 0x12, 0x01}), false},
        {"no interfaces", [](control_rpc &r) { r.co_network_interfaces({}); }, bytes({0x00, 0x2a, 0x01}), false},
        {"two interfaces", [](control_rpc &r) { r.co_network_interfaces({"10.0.0.1", "10.0.0.2"}); },
         "10.0.0.2" + bytes({8, 1}) + "10.0.0.1" + bytes({8, 1, 2, 1, 0x2a, 0x01}), false},
        {"empty connection data", [](control_rpc &r) { r.co_send_connection_data({}); },
         bytes({0x00, 0x35, 0x01}), false},
        {"connection data", [](control_rpc &r) { r.co_send_connection_data({{"a", "b"}, {"c", ""}}); },
         "a" + bytes({1, 1}) + "b" + bytes({1, 1}) + "c" + bytes({1, 1, 0, 2, 1, 0x35, 0x01}), false},
        {"features unknown", [](control_rpc &r) { r.co_features_unknown({"x", "y"}); },
         "y" + bytes({1, 1}) + "x" + bytes({1, 1, 2, 1, 0x3b, 0x01}), false},
        {"resolve by code", [](control_rpc &r) {
             std::string sid, key, extra;
             uint64_t seq = 0;
             try { r.co_resolve_session2("123", sid, key, seq, extra); } catch (mirn::exception &) {}
         },
         "123" + bytes({3, 1, 0, 0, 0x33, 0x01}), true},
        {"resolve by sid and key", [](control_rpc &r) {
             std::string sid = "S", key = "K", extra;
             uint64_t seq = 0;
             try { r.co_resolve_session2("123", sid, key, seq, extra); } catch (mirn::exception &) {}
         },
         bytes({0}) + "S" + bytes({1, 1}) + "K" + bytes({1, 1, 0x33, 0x01}), true},
        {"i am client", [](control_rpc &r) { try { r.co_i_am_client3("S", "K"); } catch (mirn::exception &) {} },
         bytes({0}) + "S" + bytes({1, 1}) + "K" + bytes({1, 1, 0x39, 0x01}), true},
        {"get plugins", [](control_rpc &r) { try { r.co_get_plugins(); } catch (mirn::exception &) {} },
         bytes({0x1d, 0x01}), true},
        {"close session", [](control_rpc &r) { try { r.co_close_session(); } catch (mirn::exception &) {} },
         bytes({0x29, 0x01}), true},
        {"session info", [](control_rpc &r) {
             control_rpc::string_map m;
             try { r.co_get_session_info(m); } catch (mirn::exception &) {}
         },
         bytes({0x31, 0x01}), true},
    };
    // Waiting calls get a protocol error back at once.
    for (long long n : {29, 41, 49, 51, 57})
        link->answer_bytes(n, qel_light_test::reply_status(9));
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.name);
        link->requests.clear();
        c.make(rpc);
        auto r = link->taken();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].bytes, c.bytes);
        EXPECT_EQ(r[0].waited, c.waited);
    }
}

TEST_F(ControlRpc, ReplyChecks)
{
    std::string text = "no such code";
    struct reply_case {
        const char *name;
        int64_t number;
        netbuf reply;
        int32_t code;        // expected control_rpc::exception code, 0: none
        std::string message; // its message
    };
    const reply_case cases[] = {
        {"close done", 41, qel_light_test::reply_status(2), 0, ""},
        {"close with a value", 41, qel_light_test::reply_status(3), control_rpc::E_PROTOCOL, ""},
        {"close unknown status", 41, qel_light_test::reply_status(0), control_rpc::E_PROTOCOL, ""},
        {"info without a value", 49, qel_light_test::reply_status(2), control_rpc::E_PROTOCOL, ""},
        {"error, code only", 41, qel_light_test::reply_error(16, nullptr), 16, ""},
        {"error with message", 49, qel_light_test::reply_error(8, &text), 8, text},
    };
    for (const reply_case &c : cases) {
        SCOPED_TRACE(c.name);
        link->answer_bytes(c.number, c.reply);
        try {
            if (c.number == 41) {
                rpc.co_close_session();
            } else {
                control_rpc::string_map m;
                rpc.co_get_session_info(m);
            }
            EXPECT_EQ(c.code, 0);
        } catch (control_rpc::exception &e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.message, c.message);
        }
    }
}

TEST_F(ControlRpc, ValuesAreReadInTheServersOrder)
{
    link->answer_bytes(51, qel_light_test::reply_buffer(qel_light_test::resolve_value("sid-1", "key-1", 7, "host:1")));
    netbuf info;
    mirn_packet<control_rpc::string_map>::push(info, {{"username", "alice"}});
    link->answer_bytes(49, qel_light_test::reply_buffer(info));
    netbuf list;
    mirn_packet<std::vector<control_rpc::string_map>>::push(list, {{{"name", "chat"}}, {{"name", "files"}}});
    list.append(qel_light_test::reply_status(3));
    link->answer_bytes(29, list);
    link->answer_bytes(57, qel_light_test::reply_buffer(qel_light_test::string_value("other:7615")));

    std::string sid, key, extra;
    uint64_t seq = 0;
    EXPECT_EQ(rpc.co_resolve_session2("42", sid, key, seq, extra), "host:1");
    EXPECT_EQ(sid, "sid-1");
    EXPECT_EQ(key, "key-1");
    EXPECT_EQ(seq, 7u);
    EXPECT_EQ(extra, "unused");

    control_rpc::string_map m;
    rpc.co_get_session_info(m);
    EXPECT_EQ(m, (control_rpc::string_map{{"username", "alice"}}));

    auto plugins = rpc.co_get_plugins();
    ASSERT_EQ(plugins.size(), 2u);
    EXPECT_EQ(plugins[0].at("name"), "chat");
    EXPECT_EQ(plugins[1].at("name"), "files");

    EXPECT_EQ(rpc.co_i_am_client3("sid-1", "key-1"), "other:7615");
}

TEST_F(ControlRpc, ShortValueFailsAndStoresNothing)
{
    netbuf partial;
    mirn_packet<std::string>::push(partial, std::string("redirect"));
    link->answer_bytes(51, qel_light_test::reply_buffer(partial));
    std::string sid = "old-sid", key = "old-key", extra;
    uint64_t seq = 5;
    EXPECT_THROW(rpc.co_resolve_session2("", sid, key, seq, extra), mirn::exception);
    EXPECT_EQ(sid, "old-sid");
    EXPECT_EQ(key, "old-key");
    EXPECT_EQ(seq, 5u);
}

TEST_F(ControlRpc, UnansweredCallEndsAsBrokenTransportForEveryWaiter)
{
    rpc.set_call_timeout_ms(100);
    // A second caller waits with a long bound; the first one's expiry ends
    // it too, as a broken transport does.
    std::string other_error;
    std::thread other([&] {
        control_rpc second(link_obj);
        second.set_call_timeout_ms(60000);
        try {
            second.co_close_session();
        } catch (mirn::exception &e) {
            other_error = e.description();
        }
    });
    ASSERT_TRUE(link->wait_for([&] { return link->waiting == 1; }));
    control_rpc::string_map m;
    try {
        rpc.co_get_session_info(m);
        ADD_FAILURE() << "no failure";
    } catch (control_rpc::exception &) {
        ADD_FAILURE() << "server error instead of a transport failure";
    } catch (mirn::exception &e) {
        EXPECT_EQ(e.description(), "cleared");
    }
    other.join();
    EXPECT_EQ(other_error, "cleared");
    EXPECT_GE(link->disconnects, 1);
    // Once broken, calls without waiting fail at once.
    EXPECT_THROW(rpc.co_check_graceful(), mirn::exception);
}

TEST(ControlRpcBinding, UnboundClientFailsAndDestructionDisconnects)
{
    control_rpc unbound{mirn::object<qel::rpc_link>()};
    try {
        unbound.co_check_graceful();
        ADD_FAILURE();
    } catch (mirn::exception &e) {
        EXPECT_NE(e.description().find("get"), std::string::npos);
    }
    EXPECT_THROW(unbound.ping(), mirn::exception);

    auto *link = new fake_rpc_link;
    mirn::object<qel::rpc_link> obj(link);
    {
        control_rpc bound(obj);
        EXPECT_EQ(bound.call_timeout_ms(), control_rpc::default_call_timeout_ms);
        bound.ping();
        EXPECT_EQ(link->pings, 1);
    }
    EXPECT_EQ(link->disconnects, 1);
}

} // namespace
