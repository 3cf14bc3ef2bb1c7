// The remote-client object and the access decision: the roads it offers at
// creation, the checks in order, the password roads as one table, the
// attempt limit, the access filters, failing closed, and the registry with
// its expiry.
#include "client_access_support.h"

#include <mirn-rpt/data/hex.h>

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

namespace {

using namespace ondurix_test;
using qel_jox::control_rpc;
using road = control_rpc::connection_object::auth_road;

class ClientAccess : public client_access_test {
protected:
    client_ref make_client(const string_map &info = {{"co_id", "op1"}}, bool interactive = true,
                           const std::string &peer = "peer1")
    {
        return c.rpc->add_client_object(peer, info, interactive);
    }
    void client_option(const std::string &name, const std::string &value)
    {
        c.rpc->definition.set_jox_client_option("op1", name, value);
    }
    void global_option(const std::string &name, const std::string &value)
    {
        c.rpc->definition.set_jox_client_option("", name, value);
    }
    static std::string packed_list(const std::vector<std::string> &items)
    {
        std::string p;
        mirn_packet<std::vector<std::string>>::push(p, items);
        return p;
    }
    static std::vector<std::string> unpacked(const std::string &p)
    {
        std::vector<std::string> out;
        std::string copy = p;
        mirn_packet<std::vector<std::string>>::pop(copy, out);
        return out;
    }
};

TEST_F(ClientAccess, CreationOffersRoadsByOptionsFlagAndConsentWait)
{
    struct row {
        const char *name;
        bool interactive;
        const char *global_consent, *client_consent;
        int wait_age; // -1: no consent wait
        bool native_option, native_flag;
        bool consent_offered, native_offered, wait_kept;
    } rows[] = {
        {"nothing asked", true, "", "", -1, false, true, false, false, false},
        {"global consent", true, "true", "", -1, false, true, true, false, false},
        {"client consent", true, "", "true", -1, false, true, true, false, false},
        {"consent wait of this second", true, "true", "", 0, false, true, true, false, true},
        {"consent wait 300 s old", true, "true", "", 300, false, true, false, false, true},
        {"consent wait 601 s old is dropped", true, "true", "", 601, false, true, true, false, false},
        {"native for the client", true, "", "", -1, true, true, false, true, false},
        {"native with its flag off", true, "", "", -1, true, false, false, false, false},
        {"request objects get neither", false, "true", "true", -1, true, true, false, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        global_option("user_consent", r.global_consent);
        client_option("user_consent", r.client_consent);
        client_option("native_only", r.native_option ? "true" : "");
        set_flag("2017-12-11 enable native authentication", r.native_flag);
        {
            mirn::global_lock l;
            control_rpc::consent_waits().clear();
            if (r.wait_age >= 0)
                control_rpc::consent_waits()["op1"] = int64_t(::time(nullptr)) - r.wait_age;
        }
        client_ref client = make_client({{"co_id", "op1"}}, r.interactive);
        EXPECT_EQ(client->challenge.count("user_consent"), r.consent_offered ? 1u : 0u);
        EXPECT_EQ(client->challenge.count("native_only"), r.native_offered ? 1u : 0u);
        EXPECT_EQ(client->challenge["chmd5_conn"], "true");
        EXPECT_EQ(client->challenge["chmd5"].size(), 16u);
        mirn::global_lock l;
        EXPECT_EQ(control_rpc::consent_waits().count("op1"), r.wait_kept ? 1u : 0u);
    }
}

TEST_F(ClientAccess, ChallengeIsUnpredictableAndKeptForTheObjectsLife)
{
    client_ref first = make_client();
    const std::string challenge = first->challenge["chmd5"];
    EXPECT_EQ(first->key, xstd::hexcode(mirn::get_md5(std::string("g1") + "peer1")));
    EXPECT_FALSE(check(first, {{"chmd5", "wrong answer...."}}).ok);
    EXPECT_FALSE(check(first, {{"chmd5", "wrong answer...."}}).ok);
    EXPECT_EQ(first->challenge["chmd5"], challenge);
    c.rpc->remove_client_object("peer1");
    client_ref second = make_client();
    EXPECT_NE(second->challenge["chmd5"], challenge);
    EXPECT_EQ(second->challenge["chmd5"].size(), 16u);
}

// Each road: what is stored, what the client answers with, and the outcome.
TEST_F(ClientAccess, PasswordRoads)
{
    const std::string conn16 = mirn::get_md5("conn-secret");
    struct row {
        const char *name;
        const char *client_global;     // the client's option "global"
        std::string client_conn;       // the client's "chmd5_conn"
        std::string answer_with;       // the stored secret the answer is made of
        int result;                    // 1 ok, -1 password asked again
        road by;
    } rows[] = {
        {"global password", "", "", pw, 1, road::global_password},
        {"wrong answer", "", "", mirn::get_md5("nope"), -1, road::none},
        {"global refused for this client", "false", "", pw, -1, road::none},
        {"per-connection digest", "", conn16, conn16, 1, road::connection_password},
        {"per-connection digest of 8 bytes is never used", "", "12345678", "12345678", -1, road::none},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        client_option("global", r.client_global);
        client_option("chmd5_conn", r.client_conn);
        delays().clear();
        client_ref client = make_client();
        decision d = check(client, {{"chmd5", answer(client, r.answer_with)}});
        EXPECT_EQ(d.ok, r.result == 1);
        EXPECT_EQ(client->road, r.by);
        EXPECT_EQ(client->password_authenticated(), r.result == 1);
        if (r.result == 1) {
            EXPECT_TRUE(d.reply.empty());
            EXPECT_EQ(d.record["status"], "ok");
            EXPECT_TRUE(delays().empty());
        } else {
            EXPECT_EQ(hex_of(d.reply.to_string()), refusal_of(client));
            EXPECT_EQ(d.record["reason"], "auth");
            EXPECT_EQ(delays(), std::vector<int64_t>{500});
        }
        c.rpc->remove_client_object("peer1");
    }
}

TEST_F(ClientAccess, OneTimePasswordsWorkOnceFromTheListTheyCameFrom)
{
    struct row {
        const char *name;
        std::vector<std::string> client_list, global_list;
        bool marks_client;
        size_t usable;
    } rows[] = {
        {"the client's own list", {"first-secret", "second-secret"}, {"global-one"}, true, 2},
        {"the global list when the client has none", {}, {"global-one", "global-two"}, false, 2},
        {"an entry beginning with _ counts as used", {"_used", "only-left"}, {}, true, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        client_option("chmd5_one", r.client_list.empty() ? "" : packed_list(r.client_list));
        global_option("chmd5_one", r.global_list.empty() ? "" : packed_list(r.global_list));
        const std::vector<std::string> &list = r.marks_client ? r.client_list : r.global_list;
        std::set<std::string> picked;
        for (size_t round = 0; round < r.usable; ++round) {
            client_ref client = make_client();
            // Asking for a one-time password picks an unused entry.
            decision ask = check(client, {{"chmd5_one", "true"}});
            EXPECT_FALSE(ask.ok);
            const int index = std::atoi(client->challenge["chmd5_one"].c_str());
            ASSERT_TRUE(index >= 0 && size_t(index) < list.size());
            EXPECT_NE(list[index][0], '_');
            EXPECT_TRUE(picked.insert(list[index]).second) << "entry offered twice";
            EXPECT_EQ(client->challenge["desc_arg1"], std::to_string(index + 1));
            EXPECT_EQ(client->challenge["desc"],
                      "[]One time password users enter password number: <_arg _T=\"pwd_idx\">%1</_arg>.");
            EXPECT_TRUE(check(client, {{"chmd5", answer(client, list[index])}, {"chmd5_one", "true"}}).ok);
            EXPECT_EQ(client->road, road::one_time_password);
            EXPECT_EQ(client->challenge.count("desc"), 0u);
            const std::string stored = r.marks_client ? c.rpc->definition.get_jox_client_option("op1", "chmd5_one")
                                                      : c.rpc->definition.get_jox_client_option("", "chmd5_one");
            EXPECT_EQ(unpacked(stored)[index], "__");
            // The same password does not work a second time.
            client_ref again = c.rpc->add_client_object("peer2", {{"co_id", "op1"}}, true);
            again->challenge["chmd5_one"] = std::to_string(index);
            EXPECT_FALSE(check(again, {{"chmd5", answer(again, list[index])}, {"chmd5_one", "true"}}).ok);
            c.rpc->remove_client_object("peer1");
            c.rpc->remove_client_object("peer2");
        }
        // Every entry used: the client is asked for a password without index.
        client_ref spent = make_client();
        EXPECT_FALSE(check(spent, {{"chmd5_one", "true"}}).ok);
        EXPECT_EQ(spent->challenge.count("chmd5_one"), 0u);
        c.rpc->remove_client_object("peer1");
    }
}

TEST_F(ClientAccess, OneTimeIndexOutOfRangeOrBrokenListOnlyRefuses)
{
    for (const std::string &stored : {packed_list({"a-secret"}), std::string("\x07garbage")}) {
        client_option("chmd5_one", stored);
        client_ref client = make_client();
        client->challenge["chmd5_one"] = "5";
        EXPECT_FALSE(check(client, {{"chmd5", answer(client, "a-secret")}}).ok);
        EXPECT_EQ(client->road, road::none);
        EXPECT_EQ(c.rpc->definition.get_jox_client_option("op1", "chmd5_one"), stored);
        c.rpc->remove_client_object("peer1");
    }
}

TEST_F(ClientAccess, DisabledBeforeAnyRoad)
{
    struct row {
        const char *name;
        bool server_mode;
        const char *enabled;
        const char *password;
        string_map fields_extra;
    } rows[] = {
        {"not the service", false, "true", "set", {}},
        {"remote access off", true, "false", "set", {}},
        {"no global password, on every road", true, "true", "", {{"user_consent", "let me in"}}},
        {"native asked where not offered, even with the right answer", true, "true", "set", {{"native_only", ""}}},
    };
    global_option("user_consent", "true");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        control_rpc::g_server_mode = r.server_mode;
        set_system_value("Qel Ondurix\\enabled", r.enabled);
        set_system_value("Qel Ondurix\\password", *r.password ? mirn::get_md5("pw") : "");
        delays().clear();
        client_ref client = make_client();
        string_map fields = r.fields_extra;
        fields["chmd5"] = answer(client, pw);
        decision d = check(client, fields);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(hex_of(d.reply.to_string()), packed()("disabled").hex());
        EXPECT_EQ(d.record["status"], "failed");
        EXPECT_EQ(d.record["reason"], "disabled");
        EXPECT_FALSE(client->authenticated);
        EXPECT_TRUE(delays().empty());
        c.rpc->remove_client_object("peer1");
    }
}

TEST_F(ClientAccess, FiveChecksWhileNotAuthenticatedThenDisabled)
{
    client_ref client = make_client();
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(hex_of(check(client, {{"chmd5", "wrong"}}).reply.to_string()), refusal_of(client)) << i;
    EXPECT_EQ(hex_of(check(client, {{"chmd5", answer(client, pw)}}).reply.to_string()),
              packed()("disabled").hex());

    // A success on the fifth check still counts: the next check of the same
    // object (after the code cleared the flag) is refused.
    c.rpc->remove_client_object("peer1");
    client = make_client();
    for (int i = 1; i <= 4; ++i)
        check(client, {{"chmd5", "wrong"}});
    EXPECT_TRUE(check(client, {{"chmd5", answer(client, pw)}}).ok);
    client->authenticated = false;
    EXPECT_EQ(check(client, {{"chmd5", answer(client, pw)}}).record["reason"], "disabled");
    // A new object starts again.
    c.rpc->remove_client_object("peer1");
    client = make_client();
    EXPECT_TRUE(check(client, {{"chmd5", answer(client, pw)}}).ok);
}

TEST_F(ClientAccess, AccessFilters)
{
    struct row {
        const char *name;
        const char *client_filter, *global_filter;
        const char *protocol;
        const char *mac;
        bool allowed;
        const char *refusal; // "message" or "disabled"
    } rows[] = {
        {"no filter allows", "", "", "1-9", "", true, ""},
        {"the global filter when the client has none", "", "allow_mac=aa:bb; deny_all", "1-9", "aa:bb", true, ""},
        {"a MAC refused, protocol 2 reads the text", "", "allow_mac=aa:bb; deny_all", "1-9", "cc:dd", false,
         "message"},
        {"a MAC refused, older protocol", "", "allow_mac=aa:bb; deny_all", "1", "cc:dd", false, "disabled"},
        {"the client's filter first", "allow_user=anna; deny_all", "allow_all", "1-9", "", true, ""},
        {"a user refused", "allow_user=bert; deny_all", "", "1-9", "", false, "message"},
        // Words of the expanded syntax do not parse while its flag is off,
        // and a filter that does not parse denies, whatever came before.
        {"an unparsable filter denies", "allow_all; allow_remote_ip=10.0.0.1", "", "1-9", "", false, "message"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        client_option("access_filters", r.client_filter);
        global_option("access_filters", r.global_filter);
        delays().clear();
        client_ref client = make_client({{"co_id", "op1"}, {"username", "anna"}, {"address", "10.0.0.1"}});
        string_map fields = {{"chmd5", answer(client, pw)}};
        if (*r.mac)
            fields["filter_MAC"] = r.mac;
        decision d = check(client, fields, control_rpc::auth_roads::session_start, r.protocol);
        EXPECT_EQ(d.ok, r.allowed);
        EXPECT_EQ(client->allowed, r.allowed);
        if (!r.allowed) {
            packed want;
            want("[]Access filters do not allow you to access this computer.")(r.refusal);
            EXPECT_EQ(hex_of(d.reply.to_string()), want.hex());
            EXPECT_EQ(d.record["reason"], "filters");
            EXPECT_EQ(d.record.count("MAC"), *r.mac ? 1u : 0u);
            EXPECT_EQ(delays(), std::vector<int64_t>{500});
        }
        c.rpc->remove_client_object("peer1");
    }
    // Passed once, the filters are not asked again.
    client_option("access_filters", "allow_user=anna; deny_all");
    client_ref client = make_client({{"co_id", "op1"}, {"username", "anna"}});
    EXPECT_TRUE(check(client, {{"chmd5", "wrong"}}).record["reason"] == "auth");
    client_option("access_filters", "deny_all");
    EXPECT_TRUE(check(client, {{"chmd5", answer(client, pw)}}).ok);
}

TEST_F(ClientAccess, ConsentAndNativeEntryCountOnlyForTheSessionStart)
{
    global_option("user_consent", "true");
    client_option("native_only", "true");
    const std::string long_text = std::string(138, 'x') + "\xc3\xa4\xc3\xa4"; // cut inside the second "ä"
    struct row {
        const char *name;
        string_map fields;
        road by;
    } rows[] = {
        {"consent", {{"user_consent", long_text}}, road::consent},
        {"native", {{"native_only", ""}}, road::native},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        client_ref client = make_client();
        EXPECT_TRUE(check(client, r.fields).ok);
        EXPECT_EQ(client->road, r.by);
        EXPECT_TRUE(client->authenticated);
        EXPECT_FALSE(client->password_authenticated());
        if (r.by == road::consent) {
            EXPECT_TRUE(client->consent_pending);
            EXPECT_EQ(client->info["user_consent"], std::string(138, 'x') + "\xc3\xa4");
        } else {
            EXPECT_TRUE(client->native_auth);
        }
        // A request asks such a client for a password, consent and native
        // fields notwithstanding, until a password answers.
        decision d = check(client, r.fields, control_rpc::auth_roads::password_only);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(hex_of(d.reply.to_string()), refusal_of(client));
        EXPECT_TRUE(client->authenticated) << "the session start keeps its entry";
        EXPECT_TRUE(check(client, {{"chmd5", answer(client, pw)}}, control_rpc::auth_roads::password_only).ok);
        EXPECT_TRUE(client->password_authenticated());
        c.rpc->remove_client_object("peer1");
    }
}

TEST_F(ClientAccess, FailsClosed)
{
    // An exception inside the decision answers "disabled".
    control_rpc::g_auth_delay = [](int64_t) { throw std::runtime_error("delay failed"); };
    client_ref client = make_client();
    decision d = check(client, {{"chmd5", "wrong"}});
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(hex_of(d.reply.to_string()), packed()("disabled").hex());
    EXPECT_EQ(d.record["status"], "failed");
    EXPECT_EQ(d.record["reason"], "disabled");

    // A record the native check is not defined for offers no native road
    // (and does not end the process).
    qel_jox::connection_def user_def = stored_def("mine", xstd::user);
    user_def.set_jox_client_option("op1", "native_only", "true");
    conn user = make(user_def);
    client_ref other = user.rpc->add_client_object("peer9", {{"co_id", "op1"}}, true);
    EXPECT_EQ(other->challenge.count("native_only"), 0u);
    EXPECT_EQ(fatal_stops, 0);
}

TEST_F(ClientAccess, NotifyMessageOfAPasswordEntry)
{
    struct row {
        const char *name;
        std::string message;
        bool kept;
        size_t max;
    } rows[] = {
        {"none", "", false, 0},
        {"a short text", "call me", true, 140},
        {"a long text is cut at a character", std::string(139, 'y') + "\xe2\x82\xac", true, 140},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        client_ref client = make_client();
        client->info["notify_msg"] = "stale";
        string_map fields = {{"chmd5", answer(client, pw)}};
        if (!r.message.empty())
            fields["notify_message"] = r.message;
        ASSERT_TRUE(check(client, fields).ok);
        EXPECT_EQ(client->info.count("notify_msg"), r.kept ? 1u : 0u);
        if (r.kept) {
            const std::string &m = client->info["notify_msg"];
            EXPECT_LE(m.size(), r.max);
            EXPECT_NE(m.find(r.message.substr(0, 7)), std::string::npos);
            EXPECT_EQ(m, qel_jox::utf8_prefix(m, r.max)) << "ends inside a character";
        }
        c.rpc->remove_client_object("peer1");
    }
}

TEST_F(ClientAccess, Utf8PrefixCutsAtACharacterBoundary)
{
    struct row {
        std::string text;
        size_t max;
        std::string want;
    } rows[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"a\xc3\xa4", 2, "a"},              // 2-byte character cut after its lead
        {"a\xc3\xa4", 3, "a\xc3\xa4"},      // exactly fits
        {"ab\xe2\x82\xac", 4, "ab"},        // 3-byte character cut inside
        {"\xf0\x9f\x98\x80z", 3, ""},       // 4-byte character
        {"\x80\x80\x80\x80\x80", 2, "\x80\x80"}, // stray continuation bytes are single
    };
    for (const row &r : rows)
        EXPECT_EQ(qel_jox::utf8_prefix(r.text, r.max), r.want) << hex_of(r.text) << " " << r.max;
}

TEST_F(ClientAccess, RegistryExpiresObjectsAndItsSweepEndsItself)
{
    client_ref a = make_client({{"co_id", "op1"}}, true, "a");
    make_client({{"co_id", "op1"}}, true, "b");
    a.reset();
    EXPECT_TRUE(control_rpc::sweep_scheduled());
    EXPECT_EQ(control_rpc::client_count(), 2u);

    fake_timers::advance(590000);
    EXPECT_TRUE(c.rpc->get_client_object("a")); // a lookup extends its life
    fake_timers::advance(20000);
    EXPECT_FALSE(c.rpc->get_client_object("b"));
    EXPECT_TRUE(c.rpc->get_client_object("a"));

    // Another grid's connection does not see the object.
    qel_jox::connection_def other("g2", "other", "", xstd::system);
    conn second = make(other);
    EXPECT_FALSE(second.rpc->get_client_object("a"));

    // Removal tells the sink; the empty registry's sweep cancels itself and
    // the next object schedules a new one.
    c.rpc->remove_client_object("a");
    EXPECT_EQ(c.sink->lines().back(), "connect_object(a,false)");
    fake_timers::advance(10000);
    EXPECT_FALSE(control_rpc::sweep_scheduled());
    EXPECT_EQ(control_rpc::client_count(), 0u);
    make_client({{"co_id", "op1"}}, true, "c");
    EXPECT_TRUE(control_rpc::sweep_scheduled());

    // A new object of the same peer replaces the old one.
    client_ref old = c.rpc->get_client_object("c");
    client_ref fresh = make_client({{"co_id", "op1"}}, true, "c");
    EXPECT_EQ(c.rpc->get_client_object("c").get(), fresh.get());
    EXPECT_NE(old.get(), fresh.get());
}

} // namespace
