// "rpc2" requests: the reply framing, the failure packet, the client object
// of a stream, "auth" on the password roads only, and the file and action
// modules' hooks answering now, refusing or answering later.
#include "client_access_support.h"

#include <mirn-rpt/core/fut.h>

#include <gtest/gtest.h>

namespace {

using namespace ondurix_test;
using qel_jox::control_rpc;
using failure = jox::control_rpc::rpc_request_failure;

const string_map stream_info = {{"co_id", "op1"}, {"username", "anna"}, {"address", "10.0.0.1"},
                                {"client_version", "1-9"}};

class ServerRequests : public client_access_test {
protected:
    // A request: id, stream, info, command, then the arguments already
    // packed in the order they are read.
    void request(const std::string &command, const std::string &stream = "s1", const mirn::netbuf &args = {},
                 uint64_t id = 42, const string_map &info = stream_info)
    {
        packed p;
        p.p = args;
        p(command)(info)(stream)((unsigned long long)id)("rpc2");
        feed(*c.rpc, p.p);
    }
    struct reply {
        uint64_t id = 0;
        long long status = -1;
        mirn::netbuf payload;
        std::string hex;
    };
    // The n-th rpc2 reply sent.
    reply replied(size_t n = 0)
    {
        reply r;
        mirn::netbuf p = c.rpc->packet("rpc2", n);
        if (p.empty())
            return r;
        unsigned long long id = 0;
        mirn_packet<unsigned long long>::pop(p, id);
        mirn_packet<long long>::pop(p, r.status);
        r.id = id;
        r.payload = p;
        r.hex = hex_of(p.to_string());
        return r;
    }
    size_t replies()
    {
        size_t n = 0;
        for (const std::string &s : c.rpc->sent())
            n += s == "rpc2";
        return n;
    }
    // The refusal inside a failure packet, as hex.
    static std::string refusal(reply r)
    {
        std::string text;
        mirn_packet<std::string>::pop(r.payload, text);
        const std::string prefix = "jox_rpc_error#";
        if (text.rfind(prefix, 0) != 0 || !r.payload.empty())
            return "not a failure packet: " + text;
        text.erase(0, prefix.size());
        xstd::decode_base64(text);
        return hex_of(text);
    }
    static std::string text_of(reply r)
    {
        std::string text;
        mirn_packet<std::string>::pop(r.payload, text);
        return text;
    }
    mirn::netbuf auth_request(const string_map &fields, const std::string &scope = "")
    {
        return auth_args(fields, "1-9", scope);
    }
};

TEST_F(ServerRequests, RepliesOnTheWire)
{
    control_rpc::g_server_mode = false;
    // "cancel" works while remote access is off: [rpc2, 42, 0].
    request("cancel");
    EXPECT_EQ(hex_of(c.rpc->raw_frames().at(0)), "00000009002a01727063320401");
    // Everything else is refused "disabled" inside the failure packet:
    // [rpc2, 42, 1, "jox_rpc_error#" + Base64(["disabled"])].
    request("share_list");
    EXPECT_EQ(hex_of(c.rpc->raw_frames().at(1)),
              "0000002a6a6f785f7270635f6572726f72235a476c7a59574a735a57514941513d3d1e0101012a01727063320401");
    EXPECT_EQ(refusal(replied(1)), packed()("disabled").hex());
    EXPECT_EQ(history_of({"id", "status", "reason", "session", "username"}).back(),
              "id=share_list;status=failed;reason=disabled;session=s1;username=anna");

    control_rpc::g_server_mode = true;
    struct row {
        const char *command;
        const char *stream;
        const char *text;
    } rows[] = {
        {"reboot", "s1", "Unknown command."},
        {"auth", "", "Missing stream id."},
        {"stream_info", "", "Missing stream id."},
        {"cancel", "", "Missing stream id."},
        {"exec", "", "missing stream id"},
        {"file", "s1", "Unknown command."}, // no file module in this process
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.command);
        const size_t n = replies();
        request(r.command, r.stream, {}, 7);
        reply got = replied(n);
        EXPECT_EQ(got.id, 7u);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(text_of(got), r.text);
    }
}

TEST_F(ServerRequests, StreamsGetANonInteractiveClientObject)
{
    c.rpc->definition.set_jox_client_option("", "user_consent", "true");
    request("stream_info", "s1");
    client_ref client = c.rpc->get_client_object("s1");
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->interactive);
    EXPECT_EQ(client->challenge.count("user_consent"), 0u) << "no consent road for requests";
    EXPECT_EQ(replied().status, 0);
    EXPECT_EQ(history_of({"id", "status", "session", "username"}).back(),
              "id=stream_info;status=ok;session=s1;username=anna");
    // A later request adds what is missing and changes nothing else.
    request("stream_info", "s1", {}, 43, {{"username", "mallory"}, {"extra", "x"}});
    EXPECT_EQ(client->info["username"], "anna");
    EXPECT_EQ(client->info["extra"], "x");
    // "cancel" forgets the stream.
    request("cancel", "s1");
    EXPECT_FALSE(c.rpc->get_client_object("s1"));
}

TEST_F(ServerRequests, AuthOnThePasswordRoads)
{
    std::vector<std::string> continued;
    static std::vector<std::string> *seen;
    seen = &continued;
    control_rpc::g_request_modules.action_continue = [](const std::string &s) { seen->push_back(s); };

    request("stream_info", "s1");
    client_ref client = c.rpc->get_client_object("s1");
    request("auth", "s1", auth_request({{"chmd5", "wrong"}}, "exec"));
    reply refused = replied(1);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refusal(refused), refusal_of(client));
    EXPECT_EQ(client->scope, "exec");
    // The check's own record and the dispatcher's.
    const std::vector<std::string> lines = history_of({"id", "status", "reason"});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"id=auth;status=failed;reason=auth", "id=auth;status=failed;reason=auth"}));

    request("auth", "s1", auth_request({{"chmd5", answer(client, pw)}}));
    EXPECT_EQ(replied(2).status, 0);
    EXPECT_TRUE(client->password_authenticated());
    EXPECT_EQ(continued, std::vector<std::string>{"s1"});
    EXPECT_EQ(history_of({"id", "status"}).back(), "id=auth;status=ok");

    // Another scope continues nothing.
    request("auth", "s2", auth_request({{"chmd5", answer(c.rpc->add_client_object("s2", stream_info, false), pw)}},
                                       "file"));
    EXPECT_EQ(continued, std::vector<std::string>{"s1"});
}

TEST_F(ServerRequests, ConsentOrNativeEntryOpensNoRequest)
{
    // The operator's relayed "connect" let it in by consent on this peer id.
    c.rpc->definition.set_jox_client_option("", "user_consent", "true");
    client_ref client = c.rpc->add_client_object("s1", stream_info, true);
    packed connect;
    connect(false)("")("1-9")(string_map{{"user_consent", "let me"}})("connect");
    data("s1", true, connect.p, stream_info);
    ASSERT_TRUE(client->authenticated);

    static std::vector<bool> *seen;
    std::vector<bool> authenticated;
    seen = &authenticated;
    control_rpc::g_request_modules.file_packet = [](control_rpc &, control_rpc::connection_object *object,
                                                    mirn::netbuf, const std::string &) {
        seen->push_back(object->password_authenticated());
        if (!object->password_authenticated()) {
            failure f;
            f.auth_failure = true;
            throw f;
        }
        return packed()("listing").p;
    };
    request("file", "s1", {}, 1);
    EXPECT_EQ(refusal(replied(0)), refusal_of(client));
    request("auth", "s1", auth_request({{"user_consent", "again"}, {"native_only", ""}}), 2);
    EXPECT_EQ(refusal(replied(1)), refusal_of(client));
    request("auth", "s1", auth_request({{"chmd5", answer(client, pw)}}), 3);
    EXPECT_EQ(replied(2).status, 0);
    request("file", "s1", {}, 4);
    EXPECT_EQ(replied(3).status, 0);
    EXPECT_EQ(replied(3).hex, packed()("listing").hex());
    EXPECT_EQ(authenticated, (std::vector<bool>{false, true}));
}

TEST_F(ServerRequests, ModuleRefusals)
{
    struct row {
        const char *name;
        failure thrown;
        bool new_object;
        bool conn_offered;
        const char *reason;
    } rows[] = {
        {"disabled", failure{}, false, true, "disabled"},
        {"a message", failure{"", "Share is read only.", false, false, false}, false, true, "disabled"},
        {"authenticate, fresh object with the scope", failure{"exec", "", true, true, false}, true, true, "auth"},
        {"authenticate without the per-connection password", failure{"exec", "", true, true, true}, true, false,
         "auth"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        c = make(stored_def("main"));
        static failure *to_throw;
        failure copy = r.thrown;
        to_throw = &copy;
        control_rpc::g_request_modules.action_packet = [](control_rpc &, control_rpc::connection_object *,
                                                          mirn::netbuf, const std::string &) -> mirn::netbuf {
            throw *to_throw;
        };
        client_ref before = c.rpc->add_client_object("s1", stream_info, false);
        before->attempts = 3;
        const std::string old_challenge = before->challenge["chmd5"];
        request("exec", "s1");
        client_ref after = c.rpc->get_client_object("s1");
        ASSERT_TRUE(after);
        EXPECT_EQ(after.get() != before.get(), r.new_object);
        if (r.new_object) {
            EXPECT_NE(after->challenge["chmd5"], old_challenge);
            EXPECT_EQ(after->attempts, 0);
            EXPECT_EQ(after->scope, "exec");
        }
        EXPECT_EQ(after->challenge.count("chmd5_conn"), r.conn_offered ? 1u : 0u);
        std::string want;
        if (r.thrown.auth_failure)
            want = refusal_of(after);
        else if (!r.thrown.message.empty())
            want = packed()(r.thrown.message)("message").hex();
        else
            want = packed()("disabled").hex();
        EXPECT_EQ(replied().status, 1);
        EXPECT_EQ(refusal(replied()), want);
        EXPECT_EQ(history_of({"id", "status", "reason"}).back(), std::string("id=exec;status=failed;reason=") + r.reason);
        c.rpc->remove_client_object("s1");
    }
}

TEST_F(ServerRequests, ModuleAnswersNowOrLater)
{
    static mirn::fut<mirn::netbuf> *pending;
    mirn::fut<mirn::netbuf> later_ok, later_failed;
    control_rpc::g_request_modules.file_shares = [](const std::string &stream) { return packed()(stream)("shares").p; };
    control_rpc::g_request_modules.file_packet = [](control_rpc &, control_rpc::connection_object *, mirn::netbuf,
                                                    const std::string &) -> mirn::netbuf {
        throw jox::control_rpc::rpc_send_later{*pending};
    };
    control_rpc::g_request_modules.action_packet = [](control_rpc &, control_rpc::connection_object *,
                                                      mirn::netbuf, const std::string &) -> mirn::netbuf {
        throw mirn::exception("No channel for actions");
    };

    request("share_list", "s1", {}, 1);
    EXPECT_EQ(replied(0).status, 0);
    EXPECT_EQ(replied(0).hex, packed()("s1")("shares").hex());
    request("exec", "s1", {}, 2);
    EXPECT_EQ(replied(1).status, 1);
    EXPECT_EQ(text_of(replied(1)), "No channel for actions");

    pending = &later_ok;
    request("file", "s1", {}, 3);
    pending = &later_failed;
    request("file", "s1", {}, 4);
    EXPECT_EQ(replies(), 2u) << "nothing sent before the answers";
    later_failed.set_exception(mirn::exception("Read error occurred."));
    later_ok.set(packed()("chunk").p);
    // Later answers go out from the pool, each under its own request id.
    ASSERT_TRUE(c.rpc->wait_sent("rpc2", 4, 10000));
    EXPECT_EQ(replies(), 4u);
    const bool failed_first = replied(2).id == 4u;
    const reply failed = replied(failed_first ? 2 : 3), answered = replied(failed_first ? 3 : 2);
    EXPECT_EQ(failed.id, 4u);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(text_of(failed), "Read error occurred.");
    EXPECT_EQ(answered.id, 3u);
    EXPECT_EQ(answered.status, 0);
    EXPECT_EQ(answered.hex, packed()("chunk").hex());
    EXPECT_EQ(c.rpc->pending_requests.load(), 0) << "a reply is no request";
}

TEST_F(ServerRequests, BrokenRequestsEndOnlyThisConnection)
{
    // No request id; a refusal that cannot be carried out (no client object
    // to forget a password of).
    control_rpc::g_request_modules.file_packet = [](control_rpc &, control_rpc::connection_object *,
                                                    mirn::netbuf, const std::string &) -> mirn::netbuf {
        failure f;
        f.forget_conn_password = true;
        throw f;
    };
    control_rpc::g_request_modules.file_shares = [](const std::string &) -> mirn::netbuf {
        failure f;
        f.forget_conn_password = true;
        throw f;
    };
    for (int which = 0; which < 2; ++which) {
        c = make(stored_def("main"));
        if (which == 0) {
            packed p;
            p("rpc2");
            feed(*c.rpc, p.p);
        } else {
            request("share_list", "");
        }
        EXPECT_EQ(c.rpc->sent(), std::vector<std::string>{"stop_connection"}) << which;
    }
    EXPECT_EQ(terminations + fatal_stops, 0);
}

} // namespace
