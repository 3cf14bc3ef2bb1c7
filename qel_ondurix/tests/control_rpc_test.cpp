// The control channel end and protocol: every request and connect message
// as bytes on the wire, the receive framing and dispatch, protocol errors,
// the request count and the one delayed disconnect.
#include "rpc_test_support.h"

#include <qel_ondurix/control/jox_rpc_con.h>

#include <mirn-rpt/core/packet.h>
#include <net/net_test_support.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using mirn::netbuf;
using ondurix_test::fake_clock;
using ondurix_test::hex;
using ondurix_test::nb;
using ondurix_test::ports;
using ondurix_test::wire_rpc;

class light_recorder : public jox::rpc_connect_light {
public:
    void send(const netbuf &message, const netbuf &extra) override
    {
        this->message = message.to_string();
        this->extra = extra.to_string();
    }
    std::string message, extra;
};

class ControlRpc : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        saved = jox::mux_transport_sink::g_clock;
        jox::mux_transport_sink::g_clock = {&fake_clock::schedule, &fake_clock::cancel};
        fake_clock::cancel_all();
        rpc = new wire_rpc;
        holder = rpc;
        rpc->channel = 5;
    }
    void TearDown() override
    {
        fake_clock::cancel_all();
        holder.reset();
        jox::mux_transport_sink::g_clock = saved;
    }
    // A framed packet of string fields, pushed in the order given.
    static std::string framed(const std::vector<std::string> &pushed)
    {
        netbuf p;
        for (const std::string &s : pushed)
            mirn_packet<std::string>::push(p, s);
        return mirn::packetize(p).to_string();
    }
    void feed(const std::string &bytes) { rpc->received(nb(bytes)); }

    jox::mux_transport_sink::disconnect_clock saved;
    wire_rpc *rpc = nullptr;
    mirn::refc_obj<wire_rpc> holder;
};

TEST_F(ControlRpc, RequestsOnTheWire)
{
    struct row {
        const char *name;
        void (*call)(wire_rpc &);
        const char *frame_hex;
    } rows[] = {
        {"ping", [](wire_rpc &r) { r.co_ping(); }, "0000000670696e670401"},
        {"login", [](wire_rpc &r) { r.co_login_plaintext("relay.example", "anna", "s3cret"); }, "0000002472656c61792e6578616d706c650d01616e6e61040173336372657406016c6f67696e0501"},
        {"protocol", [](wire_rpc &r) { r.co_send_protocol("4.4.1823"); }, "0000002c6d61630301342e342e313832330801312d390301352d392c31322d32362c32380c0170726f746f636f6c0801"},
        {"language", [](wire_rpc &r) { r.co_set_language("de"); }, "0000000e646502016c616e67756167650801"},
        {"update_token", [](wire_rpc &r) { r.co_update_session_token("tok"); }, "00000013746f6b03017570646174655f746f6b656e0c01"},
        {"register", [](wire_rpc &r) { r.co_register_computer("C1", {{"name", "mac1"}}, true, {"a", "b"}, false); }, "00000026466201016101010201546e616d6504016d616331040101014331020172656769737465720801"},
        {"grant", [](wire_rpc &r) { r.co_grant_computer("G", {{"no_notify", "false"}, {"x", "1"}}); }, "000000236e6f5f6e6f74696679090174727565040178010131010102014701016772616e740501"},
        {"request_new", [](wire_rpc &r) { r.co_request_new(10000); }, "00000010102702726571756573745f6e65770b01"},
        {"get_list 0", [](wire_rpc &r) { r.co_get_list(0); }, "0000000b006765745f6c6973740801"},
        {"get_list 5", [](wire_rpc &r) { r.co_get_list(5); }, "00000022746f6b656e5f6c6973740a01636c695f6c697374080102016765745f6c6973740801"},
        {"get_list 15", [](wire_rpc &r) { r.co_get_list(15); }, "00000037757365725f746167730901746f6b656e5f6c6973740a017372765f6c6973740801636c695f6c697374080104016765745f6c6973740801"},
        {"get_list_srv", [](wire_rpc &r) { r.co_get_list_srv({{"q", "x"}}); }, "0000001671010178010101016765745f6c6973745f7372760c01"},
        {"update_grant_list", [](wire_rpc &r) { r.co_update_grant_list({"g1"}); }, "000000196731020101017570646174655f6772616e745f6c6973741101"},
        {"update_connection", [](wire_rpc &r) { r.co_update_connection("id1", {{"k", "v"}}); }, "000000206b0101760101010169643103017570646174655f636f6e6e656374696f6e1101"},
        {"remove_grant_list", [](wire_rpc &r) { r.co_revoke_grant_list({"g2"}); }, "0000001967320201010172656d6f76655f6772616e745f6c6973741101"},
        {"stop_connection", [](wire_rpc &r) { r.co_stop(3); }, "0000001173746f705f636f6e6e656374696f6e0f01"},
        {"get_translations", [](wire_rpc &r) { r.co_get_translations("2", "17"); }, "000000263137020132010151656c204f6e64757269780b016765745f7472616e736c6174696f6e731001"},
        {"session_start", [](wire_rpc &r) { r.co_send_session_start("cli", "w2", ""); }, "000000190077320201636c69030173657373696f6e5f73746172740d01"},
        {"data_2_srv", [](wire_rpc &r) { r.co_send_2_jox_srv("R1", nb("m"), nb("")); }, "00000014006d010152310201646174615f325f7372760a01"},
        {"data_2_cli", [](wire_rpc &r) { r.co_send_2_jox_cli("C2", nb("m2"), nb("e2")); }, "00000018653202016d32020143320201646174615f325f636c690a01"},
        {"notify_email", [](wire_rpc &r) { r.notify_session_email({"k1"}, {{"o", "1"}}, {"e1"}); }, "000000226531020101016f010131010101016b31020101016e6f746966795f656d61696c0c01"},
        {"action_status", [](wire_rpc &r) { r.notify_action_status("A1", {{"s", "done"}}); }, "0000001e730101646f6e650401010141310201616374696f6e5f7374617475730d01"},
        {"resolve_code", [](wire_rpc &r) { r.co_resolve_code("123-456"); }, "000000173132332d34353607017265736f6c76655f636f64650c01"},
        {"invitation_email empty", [](wire_rpc &r) { r.co_invitation_email({}); }, "00000012696e7669746174696f6e5f656d61696c1001"},
        {"invitation_email", [](wire_rpc &r) { r.co_invitation_email({{"to", "x@y"}}); }, "0000001d746f020178407903010101696e7669746174696f6e5f656d61696c1001"},
        {"has_access", [](wire_rpc &r) { r.co_has_access("H1"); }, "00000010483102016861735f6163636573730a01"},
        {"on_demand check", [](wire_rpc &r) { r.co_on_demand("check", ports(40000, 0)); }, "0000001600409c02636865636b05016f6e5f64656d616e640901"},
        {"on_demand enable", [](wire_rpc &r) { r.co_on_demand("enable", nb("")); }, "00000013656e61626c6506016f6e5f64656d616e640901"},
        {"programs_list_2", [](wire_rpc &r) { r.co_programs_list("QelLight", {{"custom", "c"}}, "tag1"); }, "00000058746167310401637573746f6d06016301016e616d65040151656c4c6967687408016f735f76657273696f6e0a01307861306630370701706c6174666f726d08016d61630301040170726f6772616d735f6c6973745f320f01"},
        {"programs_list_2 given", [](wire_rpc &r) { r.co_programs_list("QelLight", {{"platform", "linux"}, {"os_version", "10"}}, ""); }, "00000045006e616d65040151656c4c6967687408016f735f76657273696f6e0a0131300201706c6174666f726d08016c696e75780501030170726f6772616d735f6c6973745f320f01"},
        {"programs_start_2", [](wire_rpc &r) { r.ico_programs_start("prog.zip", 7, "cli", {{"q", "1"}}); }, "0000002b636c69030170726f672e7a697008017101013101010101070170726f6772616d735f73746172745f321001"},
        {"get_icon", [](wire_rpc &r) { r.ico_get_icon("icon.png", 9); }, "0000001669636f6e2e706e67080109016765745f69636f6e0801"},
        {"connect", [](wire_rpc &r) { r.co_start_qellight("R2", {{"chmd5_one", "true"}}); }, "00000036005400312d39030163686d64355f6f6e6509017472756504010101636f6e6e6563740701230152320201646174615f325f7372760a01"},
    };
    for (const row &r : rows) {
        rpc->frames.clear();
        r.call(*rpc);
        ASSERT_EQ(rpc->frames.size(), 1u) << r.name;
        EXPECT_EQ(hex(rpc->frames[0]), r.frame_hex) << r.name;
    }
}

TEST_F(ControlRpc, ConnectMessagesAndTheirExtraPackets)
{
    struct row {
        const char *name;
        void (*call)(light_recorder &);
        const char *message_hex;
        const char *extra_hex;
    } rows[] = {
        {"connect", [](light_recorder &l) { l.co_authenticate({{"chmd5_one", "true"}, {"filter_MAC", "aa;bb"}}, false); }, "4600312d39030163686d64355f6f6e65090174727565040166696c7465725f4d41430a0161613b626205010201636f6e6e6563740701", ""},
        {"code with address", [](light_recorder &l) { l.co_send_code("code1", "w2", "args", "sid", "srv:443", "boot", "bootc"); }, "7372763a3434330701736964030161726773040177320201626f6f7463050154626f6f740401636f6465310501636f64650401", "7365727665725f616464726573730e017372763a34343307010101"},
        {"code without address", [](light_recorder &l) { l.co_send_code("code2", "w2", "", "", "", "", ""); }, "00000077320201005400636f6465320501636f64650401", ""},
        {"disconnect flag", [](light_recorder &l) { l.co_clean_connect(true); }, "54646973636f6e6e6563740a01", ""},
        {"disconnect", [](light_recorder &l) { l.co_clean_connect(false); }, "646973636f6e6e6563740a01", ""},
    };
    for (const row &r : rows) {
        light_recorder l;
        r.call(l);
        EXPECT_EQ(hex(l.message), r.message_hex) << r.name;
        EXPECT_EQ(hex(l.extra), r.extra_hex) << r.name;
    }
}

TEST_F(ControlRpc, PingWithoutChannelSendsNothingAndOtherRequestsWarn)
{
    rpc->channel = -1;
    rpc->co_ping();
    EXPECT_TRUE(rpc->frames.empty());
    mirn_test::log_capture log;
    rpc->co_login_plaintext("relay.example", "anna", "s3cret");
    ASSERT_EQ(rpc->frames.size(), 1u);
    ASSERT_TRUE(log.wait("invalid channel while sending login (", 5000)) << log.all();
    // The password never reaches the log.
    EXPECT_FALSE(log.has("s3cret"));
}

TEST_F(ControlRpc, EmptyMultiplexerHandleThrowsGet)
{
    struct bare : wire_rpc {
        void mux_send(int64_t c, const netbuf &f) override { jox::mux_transport_sink::mux_send(c, f); }
    };
    mirn::refc_obj<bare> b(new bare);
    b->channel = 3;
    try {
        b->co_has_access("x");
        FAIL() << "no exception";
    } catch (const mirn::exception &e) {
        EXPECT_NE(std::string(e.what()).find("'get'"), std::string::npos) << e.what();
    }
}

TEST_F(ControlRpc, FramingSplitsJoinsAndDispatchesInOrder)
{
    const std::string a = framed({"x", "ping", "ok"});
    const std::string b = framed({"rest", "login", "error"});
    const std::string c = framed({"n", "notify_change", "notify"});
    // One byte at a time: dispatched once, when its last byte arrives.
    for (size_t i = 0; i + 1 < a.size(); ++i) {
        feed(a.substr(i, 1));
        ASSERT_TRUE(rpc->calls.empty()) << i;
    }
    feed(a.substr(a.size() - 1));
    ASSERT_EQ(rpc->calls.size(), 1u);
    // Three in one delivery, the last one's tail in the next.
    feed(b + c + a.substr(0, 3));
    feed(a.substr(3));
    const std::vector<std::string> want = {"ok ping " + hex(std::string("x\x01\x01", 3)),
                                           "failed login " + hex(std::string("rest\x04\x01", 6)),
                                           "ok notify_change " + hex(std::string("n\x01\x01", 3)),
                                           "ok ping " + hex(std::string("x\x01\x01", 3))};
    EXPECT_EQ(rpc->calls, want);
}

TEST_F(ControlRpc, DataPacketsWithThreeOrFiveFields)
{
    auto data = [](bool five) {
        netbuf p;
        if (five) {
            mirn_packet<netbuf>::push(p, nb("third"));
            mirn_packet<netbuf>::push(p, nb("extra"));
        }
        mirn_packet<netbuf>::push(p, nb("body"));
        mirn_packet<std::string>::push(p, std::string("client7"));
        mirn_packet<bool>::push(p, true);
        mirn_packet<std::string>::push(p, std::string("data"));
        return mirn::packetize(p).to_string();
    };
    feed(data(false));
    feed(data(true));
    const std::vector<std::string> want = {"message client7 T body||", "message client7 T body|extra|third"};
    EXPECT_EQ(rpc->calls, want);
}

TEST_F(ControlRpc, Rpc2RepliesOnlyWhenTheHandlerAnswers)
{
    feed(framed({"req", "rpc2"}));
    EXPECT_TRUE(rpc->frames.empty());
    rpc->rpc_reply = nb("answer");
    feed(framed({"req2", "rpc2"}));
    ASSERT_EQ(rpc->frames.size(), 1u);
    EXPECT_EQ(rpc->frames[0], mirn::packetize(nb("answer")).to_string());
    EXPECT_EQ(rpc->calls, (std::vector<std::string>{"rpc2 req\x03\x01", "rpc2 req2\x04\x01"}));
}

TEST_F(ControlRpc, ProtocolErrorsStopTheConnectionAndDisconnectTwoSecondsLater)
{
    struct row {
        const char *name;
        std::string bytes;
        const char *line;
    } rows[] = {
        {"unknown kind", framed({"bogus"}), "unknown message bogus"},
        {"broken packet", mirn::packetize(nb("\x05\x09")).to_string(), "exception: "},
        {"length over the cap", std::string("\x00\x10\x00\x01", 4) + "abc", "packet too long 1048577"},
    };
    for (const row &r : rows) {
        mirn::refc_obj<wire_rpc> fresh(new wire_rpc);
        fresh->channel = 5;
        fresh->max_packet = 1u << 20;
        mirn_test::log_capture log;
        fresh->received(nb(r.bytes));
        ASSERT_TRUE(log.wait(r.line, 5000)) << r.name << "\n" << log.all();
        ASSERT_EQ(fresh->frames.size(), 1u) << r.name;
        EXPECT_EQ(fresh->frames[0], framed({"stop_connection"})) << r.name;
        EXPECT_FALSE(fresh->active) << r.name;
        // Later data is dropped.
        fresh->received(nb(framed({"x", "ping", "ok"})));
        EXPECT_TRUE(fresh->calls.empty()) << r.name;
        fake_clock::advance(1999);
        EXPECT_EQ(fresh->disconnects, 0) << r.name;
        fake_clock::advance(1);
        EXPECT_EQ(fresh->disconnects, 1) << r.name;
    }
}

TEST_F(ControlRpc, StopConnectionDisconnectsAtOnce)
{
    feed(framed({"stop_connection"}));
    EXPECT_EQ(rpc->disconnects, 1);
    EXPECT_FALSE(rpc->active);
    EXPECT_EQ(fake_clock::pending(), 0u);
}

TEST_F(ControlRpc, OneDelayedDisconnectAndTheImmediateOneCancelsIt)
{
    rpc->disconnect(3);
    rpc->disconnect(3);
    EXPECT_FALSE(rpc->active);
    EXPECT_EQ(fake_clock::pending(), 1u);
    rpc->disconnect();
    EXPECT_EQ(rpc->disconnects, 1);
    EXPECT_EQ(fake_clock::pending(), 0u);
    EXPECT_EQ(rpc->disconnect_task, -1);
    // Without the cancel the task would disconnect once more.
    fake_clock::advance(5000);
    EXPECT_EQ(rpc->disconnects, 1);
}

TEST_F(ControlRpc, PendingRequestsCountAnswersButNotServerCommands)
{
    int seen_in_handler = -1;
    rpc->on_status = [&](const std::string &) { seen_in_handler = rpc->pending_requests; };
    rpc->co_get_list(1);
    rpc->co_has_access("h");
    rpc->co_send_2_jox_cli("c", nb(""), nb(""));
    rpc->co_stop(2);
    EXPECT_EQ(rpc->pending_requests, 2);
    rpc->send(nb("raw"), false);
    rpc->send(nb("raw"), true);
    EXPECT_EQ(rpc->pending_requests, 3);
    struct row {
        std::string bytes;
        int after;
    } rows[] = {
        {framed({"notify_change", "ok"}), 3}, {framed({"domain_data", "error"}), 3},
        {framed({"x", "notify"}), 3},         {framed({"get_list", "ok"}), 2},
        {framed({"has_access", "error"}), 1}, {framed({"x", "ok"}), 0},
        {framed({"x", "ok"}), 0},
    };
    for (const row &r : rows) {
        feed(r.bytes);
        EXPECT_EQ(rpc->pending_requests, r.after);
    }
    // The count is lowered before the handler runs.
    EXPECT_EQ(seen_in_handler, 0);
}

TEST_F(ControlRpc, ModuleNameAndStartingState)
{
    mirn::refc_obj<wire_rpc> fresh(new wire_rpc);
    EXPECT_EQ(fresh->module_name(), "QEL_JOX");
    EXPECT_EQ(fresh->channel, -1);
    EXPECT_EQ(fresh->disconnect_task, -1);
    EXPECT_TRUE(fresh->active);
    EXPECT_EQ(fresh->max_packet, 64u << 20);
}

} // namespace
