// Relayed client messages: the session-start road of an operator's client
// (gates, "connect" replies, options, the code, history records, e-mail
// notifications), the answers of a remote computer to this program as its
// client, and the session-start requests the Qt side makes.
#include "client_access_support.h"

#include <sys/stat.h>

#include <qel_ondurix/control/jox_mux_struct.h>

#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace {

using namespace ondurix_test;
using qel_jox::control_rpc;

const string_map operator_info = {{"co_id", "op1"}, {"username", "anna"}, {"address", "10.0.0.1"},
                                  {"client_version", "1-9"}};

class ClientMessages : public client_access_test {
protected:
    // A message body: the arguments in the order they are read, the
    // command first.
    template <class... A>
    static mirn::netbuf body(const std::string &command, const A &...args)
    {
        mirn::netbuf p;
        push_reversed(p, args...);
        mirn_packet<std::string>::push(p, command);
        return p;
    }
    static void push_reversed(mirn::netbuf &) {}
    template <class T, class... A>
    static void push_reversed(mirn::netbuf &p, const T &first, const A &...rest)
    {
        push_reversed(p, rest...);
        packed q;
        q(first);
        p.append(q.p);
    }
    void connect(const string_map &fields, bool wait_options, const string_map &info = operator_info,
                 const std::string &peer = "peer1")
    {
        data(peer, true, body("connect", fields, std::string("1-9"), std::string(), wait_options), info);
    }
    void password_connect(bool wait_options = false, const std::string &peer = "peer1")
    {
        // The first message makes the object; its challenge is then known.
        data(peer, true, body("get_connect_info", string_map(), std::string("1-9"), std::string()), operator_info);
        client_ref client = c.rpc->get_client_object(peer);
        ASSERT_TRUE(client);
        connect({{"chmd5", answer(client, pw)}}, wait_options, operator_info, peer);
    }
    void code(const std::string &code_text, const std::string &choice = "", const std::string &peer = "peer1")
    {
        data(peer, true,
             body("code", code_text, std::string("link"), false, std::string("old"), std::string("console"),
                  std::string("--args"), choice, std::string()),
             operator_info, {{"server_address", "relay.example:443"}});
    }
    static std::string accepted(bool consent_pending, bool wait_options)
    {
        return packed()(consent_pending)(wait_options)(std::vector<string_map>())("connect_info").hex();
    }
    std::vector<std::string> sink_lines_like(const std::string &prefix)
    {
        std::vector<std::string> out;
        for (const std::string &l : c.sink->lines())
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }
    void client_option(const std::string &name, const std::string &value)
    {
        c.rpc->definition.set_jox_client_option("op1", name, value);
    }
    void global_option(const std::string &name, const std::string &value)
    {
        c.rpc->definition.set_jox_client_option("", name, value);
    }
    static std::string packed_set(const string_set &s)
    {
        std::string p;
        mirn_packet<string_set>::push(p, s);
        return p;
    }
};

TEST_F(ClientMessages, ConnectRepliesOnTheWire)
{
    password_connect();
    // "get_connect_info" without an answer, then "connect" accepted:
    // [consent_pending, wait_options, [], "connect_info"] read from the end.
    client_ref client = c.rpc->get_client_object("peer1");
    const std::vector<std::string> replies = to_client("peer1");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], refusal_of(client));
    EXPECT_EQ(replies[1], "464600636f6e6e6563745f696e666f0c01");
    EXPECT_EQ(replies[1], accepted(false, false));
    EXPECT_EQ(sink_lines_like("can_start_light"),
              std::vector<std::string>{"can_start_light(peer1,{address=10.0.0.1;client_version=1-9;co_id=op1;"
                                       "session=peer1;username=anna},)"});
    EXPECT_EQ(history_of({"id", "status", "reason", "auth_type", "username", "session"}),
              (std::vector<std::string>{"id=get_connect_info;status=failed;reason=auth;auth_type=none;username=anna;"
                                        "session=peer1",
                                        "id=connect;status=ok;auth_type=chmd5;username=anna;session=peer1"}));
    // Once in, "get_connect_info" answers the empty list and no flags.
    data("peer1", true, body("get_connect_info", string_map(), std::string("1-9"), std::string()), operator_info);
    EXPECT_EQ(to_client("peer1").back(), packed()(std::vector<string_map>())("connect_info").hex());
    EXPECT_EQ(history_of({"id", "status"}).back(), "id=get_connect_info;status=ok");
}

TEST_F(ClientMessages, ConnectOutcomes)
{
    global_option("user_consent", "true");
    struct row {
        const char *name;
        int answer; // 0 wrong, 1 password, 2 consent text
        bool wait_options;
        std::vector<std::string> progress; // "status" messages before the reply
        bool consent_wait;
    } rows[] = {
        {"password, options in the same message", 1, false, {}, false},
        {"password, options to come", 1, true, {packed()("Waiting for connect options ...")("status").hex()}, false},
        {"consent", 2, false, {}, true},
        {"wrong answer", 0, false, {}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        c = make(stored_def("main"));
        data("peer1", true, body("disconnect"), operator_info);
        c.rpc->add_client_object("peer1", operator_info, true);
        client_ref client = c.rpc->get_client_object("peer1");
        string_map fields;
        if (r.answer == 1)
            fields["chmd5"] = answer(client, pw);
        else if (r.answer == 2)
            fields["user_consent"] = "let me <b>in</b>";
        else
            fields["chmd5"] = answer(client, "wrong");
        connect(fields, r.wait_options);
        std::vector<std::string> want = r.progress;
        if (r.answer == 0)
            want.push_back(packed()(false)(client->challenge)("password").hex());
        else
            want.push_back(accepted(r.answer == 2, r.wait_options));
        EXPECT_EQ(to_client("peer1"), want);
        EXPECT_EQ(sink_lines_like("can_start_light").size(), r.answer != 0 && !r.wait_options ? 1u : 0u);
        EXPECT_EQ(client->options.received, r.answer != 0 && !r.wait_options);
        if (r.answer == 2) {
            EXPECT_EQ(client->info["user_consent"], "let me <b>in</b>") << "the peer's text passes unchanged";
        }
        mirn::global_lock l;
        EXPECT_EQ(control_rpc::consent_waits().count("op1"), r.consent_wait ? 1u : 0u);
        control_rpc::consent_waits().clear();
    }
}

TEST_F(ClientMessages, GatesBeforeAnyCommand)
{
    struct row {
        const char *name;
        const char *module_protocol;
        const char *granted;          // the grid's granted clients
        const char *desktop_sharing;
        bool object;
    } rows[] = {
        {"server without the grant list", "1-5", "", "", true},
        {"granted client", "1-9", "op1", "", true},
        {"client not granted", "1-9", "someone", "", false},
        {"desktop sharing off", "1-5", "", "false", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        c = make(stored_def("main"));
        c.rpc->module_protocol = r.module_protocol;
        c.rpc->definition.save_jox_clients(*r.granted ? string_set{r.granted} : string_set{}, true);
        global_option("desktop_sharing", r.desktop_sharing);
        std::remove((install + "/sessions.xml").c_str());
        data("peer7", true, body("get_connect_info", string_map(), std::string("1-9"), std::string()), operator_info);
        EXPECT_EQ(bool(c.rpc->get_client_object("peer7")), r.object);
        const bool refused = !r.object || std::string(r.desktop_sharing) == "false";
        if (refused) {
            EXPECT_EQ(to_client("peer7"), std::vector<std::string>{packed()("disabled").hex()});
            EXPECT_EQ(history_of({"id", "status", "reason"}),
                      std::vector<std::string>{"id=get_connect_info;status=failed;reason=disabled"});
        }
        c.rpc->remove_client_object("peer7");
    }
    // A user-store connection has no grant list: its clients are refused,
    // and the process goes on.
    conn user = make(stored_def("mine", xstd::user));
    user.rpc->module_protocol = "1-9";
    packed msg;
    msg("")("1-9")(string_map())("get_connect_info");
    packed info_p, p;
    info_p(operator_info);
    p(mirn::netbuf())(info_p.p)(msg.p)("peer7")(true)("data");
    feed(*user.rpc, p.p);
    EXPECT_FALSE(user.rpc->get_client_object("peer7"));
    EXPECT_EQ(user.rpc->sent(), std::vector<std::string>{"data_2_cli"});
    EXPECT_EQ(fatal_stops, 0);
}

TEST_F(ClientMessages, CapabilitiesReportedToANewClient)
{
    struct row {
        const char *name;
        const char *allow_headless;
        const char *module_protocol;
        bool flag;
        const char *server_setting; // the grid's pushed "allow_headless"
        const char *caps;           // "" no report, "-" an empty set
    } rows[] = {
        {"headless allowed", "true", "1-9", true, "", "headless"},
        {"headless not allowed", "false", "1-9", true, "1", "-"},
        {"no option: the server's setting", "", "1-9", true, "1", "headless"},
        {"no option, no server setting", "", "1-9", true, "", "-"},
        {"server without capabilities", "true", "1-8", true, "", ""},
        {"flag off", "true", "1-9", false, "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        c = make(stored_def("main"));
        c.rpc->module_protocol = r.module_protocol;
        c.rpc->definition.save_jox_clients({"op1"}, true);
        global_option("allow_headless", r.allow_headless);
        c.rpc->definition.set_grid_setting_map("Qel Ondurix::srv_settings", {{"allow_headless", r.server_setting}});
        set_flag("2017-12-11 report protocol capabilities", r.flag);
        data("peer8", true, body("disconnect"), operator_info);
        data("peer8", true, body("stream_hello"), operator_info);
        std::vector<std::string> want;
        if (std::string(r.caps) == "headless")
            want.push_back(packed()(string_set{"headless", "headless_ssh"})("proto_info").hex());
        else if (std::string(r.caps) == "-")
            want.push_back(packed()(string_set{})("proto_info").hex());
        client_ref client = c.rpc->get_client_object("peer8");
        ASSERT_TRUE(client);
        want.push_back(packed()(client->challenge)("password").hex());
        EXPECT_EQ(to_client("peer8"), want);
        c.rpc->remove_client_object("peer8");
    }
}

TEST_F(ClientMessages, DisconnectAndOneNotificationPerClient)
{
    global_option("emails", packed_set({"boss@example.com"}));
    client_option("emails_all", "true");
    // Answered even for a peer without an object.
    data("nobody", true, body("disconnect", true), operator_info);
    EXPECT_EQ(to_client("nobody"), std::vector<std::string>{packed()("disconnect").hex()});
    EXPECT_EQ(c.rpc->sent(), std::vector<std::string>{"data_2_cli"});

    // Before any session start, "disconnect" sends "failed_desktop".
    c.rpc->add_client_object("peer1", operator_info, true);
    data("peer1", true, body("disconnect"), operator_info);
    EXPECT_FALSE(c.rpc->get_client_object("peer1"));
    ASSERT_EQ(c.rpc->sent().back(), "notify_email");
    string_set kinds, events;
    string_map mail;
    mirn::netbuf n = c.rpc->packet("notify_email");
    mirn_packet<string_set>::pop(n, kinds);
    mirn_packet<string_map>::pop(n, mail);
    mirn_packet<string_set>::pop(n, events);
    EXPECT_EQ(kinds, string_set{"boss@example.com"});
    EXPECT_EQ(events, string_set{"start"});
    EXPECT_EQ(mail["co_id"], "peer1");
    EXPECT_EQ(mail["username"], "anna");
    // "emails_all" made the client's options exactly these two.
    string_set stored;
    c.rpc->definition.get_jox_client_set("op1", "email_options", stored);
    EXPECT_EQ(stored, (string_set{"desktop_sharing", "failed_desktop"}));

    // After a session start's notification, "disconnect" sends no second.
    password_connect(false, "peer2");
    c.rpc->send_get_code("peer2");
    code("4711", "", "peer2");
    EXPECT_EQ(c.rpc->sent().back(), "notify_email");
    const size_t before = c.rpc->sent().size();
    data("peer2", true, body("disconnect"), operator_info);
    EXPECT_EQ(c.rpc->sent().size(), before);
}

TEST_F(ClientMessages, SessionStartRoad)
{
    client_option("black_screen", "");
    global_option("recording_path", "/var/rec");
    password_connect(true);
    client_ref client = c.rpc->get_client_object("peer1");
    // Options in their own message, once.
    data("peer1", true, body("connect_continue", std::string("console"), string_set{"view"}), operator_info);
    data("peer1", true, body("connect_continue", std::string("other"), string_set{"x"}), operator_info);
    EXPECT_EQ(sink_lines_like("can_start_light").size(), 1u);
    EXPECT_EQ(client->options.session, "console");
    EXPECT_TRUE(client->options.continued);

    c.rpc->send_get_code("peer1");
    code("4711", "console");
    EXPECT_EQ(sink_lines_like("use_code"), std::vector<std::string>{"use_code(peer1,4711)"});
    EXPECT_FALSE(client->authenticated) << "one code per authentication";
    // The code stays in the service's own file; the history every user
    // reads has the rest of the record.
    const std::vector<std::string> keys{"id",          "status",          "code",      "use_program", "client_link",
                                        "client_args", "client_args_old", "recording", "black_screen"};
    EXPECT_EQ(history_of(keys, "session_codes.xml").back(),
              "id=code;status=ok;code=4711;use_program=false;client_link=link;client_args=--args;client_args_old=old;"
              "recording=/var/rec;black_screen=false");
    EXPECT_EQ(history_of(keys).back(),
              "id=code;status=ok;use_program=false;client_link=link;client_args=--args;client_args_old=old;"
              "recording=/var/rec;black_screen=false");
    EXPECT_EQ(history().find("4711"), std::string::npos);
    struct stat codes {};
    ASSERT_EQ(::stat((install + "/session_codes.xml").c_str(), &codes), 0);
    EXPECT_EQ(codes.st_mode & 0777, 0600u);
    // A second code without a new "connect" is asked for the password.
    code("4712", "console");
    EXPECT_EQ(to_client("peer1").back(), refusal_of(client));
    EXPECT_EQ(history_of({"id", "status", "reason"}).back(), "id=code;status=failed;reason=auth");
}

// A code counts only once "getcode" asked for it, whatever the road.
TEST_F(ClientMessages, CodeRefusedUnlessAskedForOrBeforeOptions)
{
    global_option("user_consent", "true");
    struct row {
        const char *name;
        bool consent;
        bool wait_options;
        bool asked;
    } rows[] = {
        {"consent not yet given", true, false, false},
        {"password road, not asked yet", false, false, false},
        {"connect options not received", false, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        c = make(stored_def("main"));
        c.rpc->add_client_object("peer1", operator_info, true);
        client_ref client = c.rpc->get_client_object("peer1");
        if (r.consent)
            connect({{"user_consent", "please"}}, r.wait_options);
        else
            connect({{"chmd5", answer(client, pw)}}, r.wait_options);
        // No client message clears the pending consent.
        if (r.consent)
            data("peer1", true, body("connect_continue", std::string("s"), string_set{}), operator_info);
        if (r.asked)
            c.rpc->send_get_code("peer1");
        code("4711");
        EXPECT_TRUE(sink_lines_like("use_code").empty());
        EXPECT_EQ(history_of({"id", "status", "reason"}).back(), "id=code;status=failed;reason=protocol");
        EXPECT_EQ(client->consent_pending, r.consent);
        if (!r.wait_options) {
            // The refused code left the client in: asked now, its code starts.
            c.rpc->send_get_code("peer1");
            code("4711");
            EXPECT_EQ(sink_lines_like("use_code"), std::vector<std::string>{"use_code(peer1,4711)"});
        }
        c.rpc->remove_client_object("peer1");
    }
}

TEST_F(ClientMessages, OtherCommandsByAuthentication)
{
    c.rpc->add_client_object("peer1", operator_info, true);
    client_ref client = c.rpc->get_client_object("peer1");
    data("peer1", true, body("chat", std::string("hi")), operator_info);
    EXPECT_EQ(to_client("peer1"), std::vector<std::string>{refusal_of(client)});
    connect({{"chmd5", answer(client, pw)}}, false);
    data("peer1", true, body("chat", std::string("hi")), operator_info);
    EXPECT_EQ(to_client("peer1").size(), 2u);
    EXPECT_EQ(history_of({"id", "status", "reason"}),
              (std::vector<std::string>{"id=chat;status=failed;reason=auth", "id=connect;status=ok",
                                        "id=chat;status=failed;reason=unknown"}));
}

TEST_F(ClientMessages, RemoteComputerAnswersBecomeNotifications)
{
    const std::string text = "<b>bold</b> & \"quoted\"";
    struct row {
        const char *name;
        mirn::netbuf body;
        const char *version;
        std::vector<std::string> lines;
    } rows[] = {
        {"password", body("password", string_map{{"chmd5", "c"}}), "1-9",
         {"show_custom_options(true)", "jox_password(pc,{chmd5=c})"}},
        {"password, no list 6", body("password", string_map{{"chmd5", "c"}}), "1-5",
         {"show_custom_options(false)", "jox_password(pc,{chmd5=c})"}},
        {"password, old client", body("password", string_map{{"chmd5", "c"}}, true), "1-2",
         {"jox_password(pc,{chmd5=c})"}},
        {"getcode", body("getcode"), "1-9", {"get_code(pc)"}},
        {"send_start ok", body("send_start", std::string("ok")), "1-9", {}},
        {"send_start failed", body("send_start", std::string("failed")), "1-9",
         {"handle_error_code(remote_msg,[qel_jox,Remote computer cannot start Qel Light Client.])"}},
        {"connect_info", body("connect_info", std::vector<string_map>{{{"a", "b"}}}, true, false), "1-9",
         {"connect_info(pc,[{a=b}],true)"}},
        {"disabled", body("disabled"), "1-9",
         {"handle_error_code(remote_msg,[qel_jox,Remote computer has remote access service temporarilly disabled.])"}},
        {"message", body("message", text), "1-9", {"handle_error_code(remote_msg,[qel_jox," + text + "])"}},
        {"message with its list", body("message", text, std::vector<std::string>{"mod", "x"}), "1-9",
         {"handle_error_code(remote_msg,[mod,x])"}},
        {"status", body("status", text), "1-9", {"add_progress([qel_jox," + text + "])"}},
        {"notify_show", body("notify_show"), "1-9", {}},
        {"disconnect", body("disconnect"), "1-9", {"broken()"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        c.sink->clear();
        data("pc", false, r.body, {{"client_version", r.version}});
        EXPECT_EQ(c.sink->lines(), r.lines);
    }
    EXPECT_EQ(c.rpc->sent(), std::vector<std::string>{});
    EXPECT_TRUE(history().empty());
}

TEST_F(ClientMessages, UnreadableMessagesEndOnlyThisConnection)
{
    for (mirn::netbuf broken : {mirn::netbuf(), body("message")}) {
        c = make(stored_def("main"));
        data("pc", false, broken, {});
        EXPECT_EQ(c.rpc->sent(), std::vector<std::string>{"stop_connection"});
    }
    EXPECT_EQ(terminations + fatal_stops, 0);
}

// The session-start requests of the Qt side.

TEST_F(ClientMessages, GetCodeAfterConsent)
{
    EXPECT_THROW(c.rpc->send_get_code("unknown"), mirn::exception);
    global_option("user_consent", "true");
    c.rpc->add_client_object("peer1", operator_info, true);
    connect({{"user_consent", "please"}}, false);
    c.rpc->send_get_code("peer1");
    EXPECT_FALSE(c.rpc->get_client_object("peer1")->consent_pending);
    {
        mirn::global_lock l;
        EXPECT_EQ(control_rpc::consent_waits().count("op1"), 0u);
    }
    const std::vector<std::string> frames = c.rpc->raw_frames();
    // "data_2_cli", "peer1", ["getcode"], [] as framed on the control channel.
    EXPECT_EQ(hex_of(frames.back()), "0000001f00676574636f64650701090170656572310501646174615f325f636c690a01");
    code("4711");
    EXPECT_EQ(sink_lines_like("use_code"), std::vector<std::string>{"use_code(peer1,4711)"});
}

TEST_F(ClientMessages, LightStartResult)
{
    global_option("user_consent", "true");
    struct row {
        const char *name;
        const char *version;
        const char *error;
        bool consent;
        std::string reply;
        const char *status;
    } rows[] = {
        {"success to a protocol-2 client", "1-9", "", false, packed()("ok")("send_start").hex(), "ok"},
        {"failure to a protocol-2 client", "1-9", "no display", false, packed()("no display")("message").hex(),
         "failed"},
        {"failure to an older client", "1", "no display", false, packed()("failed")("send_start").hex(), "failed"},
        {"refused consent", "1-9", "refused", true, packed()("refused")("message").hex(), "failed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        c = make(stored_def("main"));
        std::remove((install + "/sessions.xml").c_str());
        string_map info = operator_info;
        info["client_version"] = r.version;
        c.rpc->add_client_object("peer1", info, true);
        if (r.consent) {
            connect({{"user_consent", "please"}}, false, info);
            mirn::global_lock l;
            control_rpc::consent_waits()["op1"] = 5;
        }
        c.rpc->send_light_start("peer1", r.error);
        EXPECT_EQ(to_client("peer1").back(), r.reply);
        EXPECT_FALSE(c.rpc->get_client_object("peer1"));
        EXPECT_EQ(history_of({"id", "status", "username", "session"}).back(),
                  std::string("id=light;status=") + r.status + ";username=anna;session=peer1");
        mirn::global_lock l;
        if (r.consent) {
            EXPECT_GT(control_rpc::consent_waits()["op1"], int64_t(::time(nullptr)) - 5);
        }
        control_rpc::consent_waits().clear();
    }
    // An unknown client: no message, the record all the same.
    c.rpc->send_light_start("gone", "x");
    EXPECT_EQ(history_of({"id", "status", "session"}).back(), "id=light;status=failed;session=gone");
}

TEST_F(ClientMessages, LoginNeedsUserAndPassword)
{
    conn user = make(stored_def("mine", xstd::user));
    EXPECT_FALSE(user.rpc->send_login(nullptr, nullptr));
    EXPECT_EQ(user.rpc->sent(), std::vector<std::string>{});
    EXPECT_EQ(user.sink->lines().back(), "login(false)");
    const std::string name = "bert", secret = "s3cret";
    EXPECT_TRUE(user.rpc->send_login(&name, &secret));
    EXPECT_EQ(user.rpc->sent(), std::vector<std::string>{"login"});
}

TEST_F(ClientMessages, ConnectAndCodeToARemoteComputer)
{
    {
        std::lock_guard<mirn::rec_mutex> l(c.rpc->mutex);
        c.rpc->domain_settings["light::client_boot"] = "boot";
    }
    c.rpc->send_code("", "1", "2", "3", "4", "5");
    EXPECT_TRUE(c.rpc->sent().empty());
    c.rpc->send_code("pc", "4711", "value", "arg1", "arg2", "");
    c.rpc->start_light("pc");
    c.rpc->start_light("pc");
    std::vector<std::string> bodies;
    std::vector<std::string> extras;
    for (size_t n = 0;; ++n) {
        mirn::netbuf p = c.rpc->packet("data_2_srv", n);
        if (p.empty())
            break;
        std::string id, command;
        mirn::netbuf b, e;
        mirn_packet<std::string>::pop(p, id);
        mirn_packet<mirn::netbuf>::pop(p, b);
        mirn_packet<mirn::netbuf>::pop(p, e);
        mirn_packet<std::string>::pop(b, command);
        bodies.push_back(command);
        extras.push_back(hex_of(e.to_string()));
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"code", "disconnect", "connect", "connect"}));
    EXPECT_EQ(extras[0], "") << "no server address, no extra map";
    mirn::netbuf first = c.rpc->packet("data_2_srv", 0);
    std::string id;
    mirn::netbuf b;
    mirn_packet<std::string>::pop(first, id);
    mirn_packet<mirn::netbuf>::pop(first, b);
    EXPECT_EQ(hex_of(b.to_string()),
              packed()("")("arg2")("arg1")("value")("")(true)("boot")("4711")("code").hex());
}

TEST_F(ClientMessages, DownloadsWithoutTheirChannels)
{
    // No shared relay connection: a program start tells its client and ends
    // only this connection; an action start reports it the same way.
    c.rpc->add_client_object("peer1", operator_info, true);
    c.rpc->co_programs_start("QelLight.zip", "peer1", {}, true);
    EXPECT_EQ(to_client("peer1").back(), packed()("Failed to download Qel Light program.")("message").hex());
    EXPECT_EQ(c.rpc->sent().back(), "stop_connection");

    // A relay connection without ACTIONS: false and no route.
    qel_jox::connection_def def = c.rpc->definition;
    mirn::object<mux_struct> relay;
    {
        mirn::global_lock l;
        relay = mux_struct::get_mux_server(def, true);
        relay->programs_channel = 4;
    }
    c = make(def);
    EXPECT_FALSE(c.rpc->co_action_start("act.zip", "key"));
    c.rpc->co_get_icon("op1", "icon.png");
    {
        mirn::global_lock l;
        EXPECT_TRUE(relay->action_downloads.empty());
        EXPECT_EQ(relay->download_routes["icon.png"], 3);
        relay->remove_srv();
    }
    EXPECT_EQ(c.rpc->sent(), std::vector<std::string>{"get_icon"});
    EXPECT_EQ(terminations + fatal_stops, 0);
}

// A relay that breaks while a program download is stopped and an action
// download starts: each reads the multiplexer as it is at that moment, and
// one that is gone starts nothing.
TEST_F(ClientMessages, DownloadRequestsWhileTheRelayBreaks)
{
    const qel_jox::connection_def def = c.rpc->definition;
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::thread requests([&] {
        while (!done) {
            c.rpc->co_programs_stop("QelLight.zip");
            started += c.rpc->co_action_start("act.zip", "key") ? 1 : 0;
        }
    });
    for (int i = 0; i < 300; ++i) {
        mirn::object<mux_struct> relay;
        {
            mirn::global_lock l;
            relay = mux_struct::get_mux_server(def, true);
            relay->programs_channel = 4;
            relay->actions_channel = 5;
            // Never started: whatever is sent on it fails.
            relay->mux = mirn::object<mirn::rptMux>(
                new mirn::rptMux(mirn::object<mirn::rptMuxSink>(), "relay.test", "relay.test", "", "", 1, "Qel Ondurix"));
        }
        relay->broken();
    }
    done = true;
    requests.join();
    EXPECT_EQ(started.load(), 0);
}

} // namespace
