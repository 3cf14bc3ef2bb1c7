// The server's replies and commands: one table of packet in to
// notifications, packets out, settings written and log lines, then the
// client-list reconciliation in both orders of its flag.
#include "control_conn_support.h"

#include <mirn-rpt/core/flag.h>

#include <gtest/gtest.h>

namespace {

using namespace ondurix_test;
using strings = std::vector<std::string>;

struct row {
    const char *name;
    mirn::netbuf packet;
    strings notes;
    strings sent = {};
    // Grid settings ("name") or system values ("\\key", the grid key put
    // in front of a key starting with "\\") and their values afterwards.
    std::vector<std::pair<std::string, std::string>> settings = {};
    const char *log = nullptr;
    xstd::StorageLocation where = xstd::system;
    bool server = true;
    std::function<void(test_connection &)> before = nullptr;
    std::function<void(test_connection &)> after = nullptr;
    bool sink = true;
};

mirn::netbuf ok(const std::string &command, const std::vector<field> &fields = {})
{
    return server_packet("ok", command, fields);
}
mirn::netbuf cmd(const std::string &command, const std::vector<field> &fields = {})
{
    return server_packet("notify", command, fields);
}
mirn::netbuf err(const std::string &command, const std::vector<field> &fields = {})
{
    return server_packet("error", command, fields);
}
// A "protocol" reply of grid g1 for the grid `name` at relay.example.
mirn::netbuf protocol(const std::string &name, int interval = 0, const std::string &grid_id = "g1",
                      const std::string &address = "relay.example", const std::string &own = "")
{
    return ok("protocol", {f(grid_id), f("1-25"), f("21,23,24"), f(name), f(address), f(strings()), f(own),
                           f(interval), f(1234ull)});
}
std::string popped_set(test_connection &rpc, const std::string &command)
{
    mirn::netbuf p = rpc.packet(command);
    string_set s;
    mirn_packet<string_set>::pop(p, s);
    return show(s);
}

class ControlReplies : public control_conn_test {
protected:
    void run(std::vector<row> &rows)
    {
        int n = 0;
        for (row &r : rows) {
            SCOPED_TRACE(r.name);
            qel_jox::control_rpc::g_server_mode = r.server;
            fake_timers::reset();
            const std::string grid = "row" + std::to_string(++n);
            auto c = make(stored_def(grid, r.where), r.sink);
            if (r.before)
                r.before(*c.rpc);
            mirn_test::log_capture log;
            feed(*c.rpc, r.packet);
            EXPECT_EQ(c.sink->lines(), r.notes);
            EXPECT_EQ(c.rpc->sent(), r.sent);
            for (const auto &[key, value] : r.settings) {
                std::string now;
                if (key.rfind("\\", 0) == 0)
                    now = system_value("Grid\\" + grid + key);
                else if (key.rfind("Qel Ondurix\\", 0) == 0)
                    now = system_value(key);
                else
                    now = c.rpc->definition.get_grid_setting(key);
                EXPECT_EQ(now, value) << key;
            }
            if (r.log) {
                mirn::errlog::wait_for_flush();
                EXPECT_TRUE(log.has(r.log)) << log.all();
            }
            if (r.after)
                r.after(*c.rpc);
            c.rpc->broken();
        }
    }
};

TEST_F(ControlReplies, EveryCommandAndReply)
{
    const map_list two = {{{"a", "1"}}, {{"b", "2"}}};
    std::vector<row> rows = {
        {.name = "ping moves the last answer",
         .packet = ok("ping"),
         .notes = {"pong()"},
         .before = [](test_connection &) { fake_timers::advance(5000); },
         .after = [](test_connection &r) { EXPECT_EQ(r.last_activity, 5000); }},
        {.name = "protocol keeps lists, stamp and a 45 s ping",
         .packet = protocol("row2", 45),
         .notes = {"ping_interval(45000)", "protocol_ok(g1,row2,relay.example)"},
         .settings = {{"cp_protocol", "1-25"},
                      {"Qel Ondurix::module_protocol", "21,23,24"},
                      {"Qel Ondurix::installed", "1234"}},
         .log = "update install timestamp: 1234",
         .after =
             [](test_connection &r) {
                 EXPECT_EQ(r.ping_period_ms, 45000);
                 EXPECT_EQ(r.module_protocol, "21,23,24");
             }},
        {.name = "ping interval 7 is kept at 30 s",
         .packet = protocol("row3", 7),
         .notes = {"protocol_ok(g1,row3,relay.example)"},
         .after = [](test_connection &r) { EXPECT_EQ(r.ping_period_ms, 30000); }},
        {.name = "ping interval 30 changes nothing",
         .packet = protocol("row4", 30),
         .notes = {"protocol_ok(g1,row4,relay.example)"},
         .after = [](test_connection &r) { EXPECT_EQ(r.ping_period_ms, 30000); }},
        {.name = "ping interval 900 is capped at 600 s",
         .packet = protocol("row5", 900),
         .notes = {"ping_interval(600000)", "protocol_ok(g1,row5,relay.example)"},
         .after = [](test_connection &r) { EXPECT_EQ(r.ping_period_ms, 600000); }},
        {.name = "a first grid id is stored and the connection restarts",
         .packet = protocol("row6", 0, "g2"),
         .notes = {"restart_con()"},
         .sent = {"stop_connection"},
         .settings = {{"grid_id", "g2"}},
         .log = "different grid id (old=) (grid_conf=row6) !!",
         .before = [](test_connection &r) { r.definition.set_grid_setting("grid_id", ""); }},
        {.name = "another grid id is reported and ends the connection",
         .packet = protocol("row7", 0, "g2"),
         .notes = {"changed_grid_id()"},
         .sent = {"stop_connection"},
         .settings = {{"grid_id", "g1"}},
         .log = "different grid id (old=g1) (grid_conf=row7) !!"},
        {.name = "a new grid name merges into the stored record",
         .packet = protocol("Other  Name!", 0),
         .notes = {"restart_con()"},
         .sent = {"stop_connection"},
         .log = "merge status(1)",
         .before =
             [](test_connection &) {
                 auto other = stored_def("Other Name");
                 (void)other;
             },
         .after = [](test_connection &r) { EXPECT_FALSE(r.definition.exists()); }},
        {.name = "another server address is reported",
         .packet = protocol("row9", 0, "g1", "relay2.example"),
         .notes = {"changed_address(relay2.example)", "protocol_ok(g1,row9,relay2.example)"},
         .log = "server has different address: relay2.example old(relay.example)"},
        {.name = "the own address as the server sees it gives the wol mask",
         .packet = protocol("row10", 0, "g1", "relay.example", "127.0.0.1"),
         .notes = {"protocol_ok(g1,row10,relay.example)"},
         .log = "local network wol mask=0.0.0.0",
         .before =
             [](test_connection &r) {
                 r.ends["get_src"] = {0x7f000001, 5000};
                 r.ends["get_dst"] = {0x0a010203, 443};
             },
         .after = [](test_connection &r) { EXPECT_EQ(r.wol_mask, "0.0.0.0"); }},
        {.name = "another own address leaves the mask; the gateway of the relay is looked up",
         .packet = protocol("row11", 0, "g1", "relay.example", "10.9.9.9"),
         .notes = {"protocol_ok(g1,row11,relay.example)"},
         .log = "check desk: 10.1.2.3",
         .before =
             [](test_connection &r) {
                 r.ends["get_src"] = {0x7f000001, 5000};
                 r.ends["get_dst"] = {0x0a010203, 443};
             },
         .after = [](test_connection &r) { EXPECT_EQ(r.wol_mask, ""); }},
        {.name = "a temporary definition only hears protocol_ok",
         .packet = protocol("row12", 0, "g9"),
         .notes = {"protocol_ok(g9,row12,relay.example)"},
         .settings = {{"grid_id", "g1"}, {"cp_protocol", ""}},
         .before = [](test_connection &r) { r.definition.temporary = 1; }},
        {.name = "request_new on a user-store connection asks for the tokens, masked in the log",
         .packet = ok("request_new", {f("secret")}),
         .notes = {},
         .sent = {"get_list"},
         .log = " new token: ***(6)",
         .where = xstd::user},
        {.name = "request_new on a system-store connection ends only the connection",
         .packet = ok("request_new", {f("secret")}),
         .notes = {},
         .sent = {"stop_connection"},
         .log = "unasked reply \"request_new\" on a system-store connection"},
        {.name = "domain_data with a one-time password sets the user's overlay password",
         .packet = cmd("domain_data", {f(string_map{{"light::web_session", "ws1"},
                                                    {"qelondurix::user::one_time_password", "true"}})}),
         .notes = {"update_settings({light::web_session=ws1;qelondurix::user::one_time_password=true})"},
         .log = "user has one time pwd",
         .where = xstd::user,
         .after =
             [](test_connection &r) {
                 EXPECT_EQ(r.definition.get_user_password(), "#web_sid::ws1");
                 EXPECT_EQ(r.session_token, "ws1");
             }},
        {.name = "update_token keeps a new token",
         .packet = ok("update_token", {f(false), f("tok2"), f(99L)}),
         .notes = {"update_session_token(false,tok2,99)"},
         .after =
             [](test_connection &r) {
                 EXPECT_EQ(r.session_token, "tok2");
                 EXPECT_EQ(r.get_domain_setting_item("light::web_session"), "tok2");
             }},
        {.name = "update_token with the flag set keeps the old one",
         .packet = ok("update_token", {f(true), f("tok3"), f(5L)}),
         .notes = {"update_session_token(true,tok3,5)"},
         .after = [](test_connection &r) { EXPECT_EQ(r.session_token, ""); }},
        {.name = "get_list_srv without offset and total",
         .packet = ok("get_list_srv", {f(two), f(string_map())}),
         .notes = {"update_srv_list2([{a=1},{b=2}],0,2)"},
         .log = "got server list Grid\\row18(0) : 2"},
        {.name = "get_list_srv with offset and total",
         .packet = ok("get_list_srv", {f(two), f(string_map()), f(5ull), f(40ull)}),
         .notes = {"update_srv_list2([{a=1},{b=2}],5,40)"}},
        {.name = "get_list raises each list's notification in packet order",
         .packet = ok("get_list", {f("srv_list"), f(two), f("token_list"), f(map_list{{{"t", "1"}}}), f("user_tags"),
                                   f(map_list{{{"tag", "x"}}, {{"tag", ""}}, {{"tag", "y"}}, {{"no", "tag"}}}),
                                   f("bogus"), f(map_list())}),
         .notes = {"update_srv_list([{a=1},{b=2}])", "update_token_list([{t=1}])", "update_user_tags(<x,y>)"},
         .log = "unknown list"},
        {.name = "resolve_code reports the token list alone",
         .packet = ok("resolve_code", {f("other"), f(two), f("token_list"), f(map_list{{{"c", "9"}}})}),
         .notes = {"update_token_list([{c=9}])"}},
        {.name = "invitation_email",
         .packet = ok("invitation_email", {f(string_map{{"to", "a@b"}})}),
         .notes = {"invitation_email({to=a@b})"}},
        {.name = "get_servers stores the list packed",
         .packet = cmd("get_servers", {f(strings{"s1", "s2"})}),
         .notes = {},
         .after =
             [](test_connection &r) {
                 std::string stored = r.definition.get_grid_setting("Qel Ondurix::additional");
                 strings list;
                 mirn_packet<strings>::pop(stored, list);
                 EXPECT_EQ(list, (strings{"s1", "s2"}));
             }},
        {.name = "programs_list_2 with a custom name",
         .packet = ok("programs_list_2", {f(two), f(string_map{{"i", "1"}}), f("cust")}),
         .notes = {"program_list([{a=1},{b=2}],{i=1},cust)"}},
        {.name = "programs_list_2 without one is the upgrade list",
         .packet = ok("programs_list_2", {f(two)}),
         .notes = {"upgrade_list([{a=1},{b=2}],{})"}},
        {.name = "login on a user-store connection",
         .packet = ok("login"),
         .notes = {"login(true)"},
         .where = xstd::user},
        {.name = "login on a system-store connection ends only the connection",
         .packet = ok("login"),
         .notes = {},
         .sent = {"stop_connection"},
         .log = "unasked reply \"login\""},
        {.name = "has_access with ids",
         .packet = ok("has_access", {f(true), f(string_set{"a", "b"})}),
         .notes = {"has_access(true,<a,b>)"}},
        {.name = "has_access without",
         .packet = ok("has_access", {f(false)}),
         .notes = {"has_access(false,<>)"}},
        {.name = "remove_grant_list", .packet = ok("remove_grant_list"), .notes = {"clear_admin_tasks(false,)"}},
        {.name = "notify_change token",
         .packet = cmd("notify_change", {f("token")}),
         .notes = {},
         .sent = {"get_list"},
         .after = [](test_connection &r) { EXPECT_EQ(popped_set(r, "get_list"), "<token_list>"); }},
        {.name = "notify_change srv_list",
         .packet = cmd("notify_change", {f("srv_list")}),
         .notes = {},
         .sent = {"get_list"},
         .after = [](test_connection &r) { EXPECT_EQ(popped_set(r, "get_list"), "<srv_list>"); }},
        {.name = "notify_change cli_list goes to the sink",
         .packet = cmd("notify_change", {f("cli_list")}),
         .notes = {"emit_get_list(4)"}},
        {.name = "notify_change cli_list without a sink asks at once",
         .packet = cmd("notify_change", {f("cli_list")}),
         .notes = {},
         .sent = {"get_list"},
         .after = [](test_connection &r) { EXPECT_EQ(popped_set(r, "get_list"), "<cli_list>"); },
         .sink = false},
        {.name = "get_translations hands on the rest of the packet",
         .packet = ok("get_translations", {f("abc")}),
         .notes = {"get_translations(6162630301)"}},
        {.name = "push_ugrade of the product keeps its ticket",
         .packet = cmd("push_ugrade", {f(string_map{{"name", "Qel Ondurix"}}), f(string_map{{"v", "2"}}), f("tick")}),
         .notes = {"push_upgrade({name=Qel Ondurix},{v=2})"},
         .settings = {{"\\Ondurix::push_ticket", "tick"}}},
        {.name = "push_ugrade of anything else changes nothing",
         .packet = cmd("push_ugrade", {f(string_map{{"name", "Other"}}), f(string_map()), f("tick")}),
         .notes = {},
         .settings = {{"\\Ondurix::push_ticket", ""}}},
        {.name = "reconnect without a delay",
         .packet = cmd("reconnect"),
         .notes = {"force_reconnect(0)", "broken()"}},
        {.name = "reconnect -5", .packet = cmd("reconnect", {f(-5)}), .notes = {"force_reconnect(0)", "broken()"}},
        {.name = "reconnect 1000",
         .packet = cmd("reconnect", {f(1000)}),
         .notes = {"force_reconnect(300)", "broken()"}},
        {.name = "reconnect 120", .packet = cmd("reconnect", {f(120)}), .notes = {"force_reconnect(120)", "broken()"}},
        {.name = "offline makes the system unavailable",
         .packet = cmd("offline"),
         .notes = {},
         .sent = {"stop_connection"},
         .settings = {{"Qel Ondurix\\enabled", "false"}},
         .log = "making system unavailable"},
        {.name = "offline on a user-store connection is ignored",
         .packet = cmd("offline"),
         .notes = {},
         .settings = {{"Qel Ondurix\\enabled", ""}},
         .where = xstd::user,
         .before = [](test_connection &) { set_system_value("Qel Ondurix\\enabled", ""); }},
        {.name = "clone without granted clients only logs",
         .packet = cmd("clone"),
         .notes = {},
         .log = "warning: received clone command!"},
        {.name = "an unknown command is ignored", .packet = cmd("no_such_command", {f("x")}), .notes = {}},
        {.name = "a deleted definition restarts and ends the connection",
         .packet = ok("invitation_email", {f(string_map())}),
         .notes = {"restart_con()"},
         .sent = {"stop_connection"},
         .log = "this connection no longer exists",
         .before =
             [](test_connection &r) { xstd::delete_config_storage(xstd::system, r.definition.get_grid_conf()); }},
        {.name = "a malformed mandatory field ends the connection",
         .packet = ok("has_access", {f("not a bool")}),
         .notes = {},
         .sent = {"stop_connection"},
         .log = "exception: "},
        // Failures.
        {.name = "a failed login",
         .packet = err("login", {f("bad"), f("Wrong <b>password</b> & more")}),
         .notes = {"command_failed(login)", "login(false)",
                   "handle_error_code(login,[,Wrong <b>password</b> & more])"},
         .log = "message: Wrong <b>password</b> & more"},
        {.name = "a refused protocol disables the grid",
         .packet = err("protocol", {f("proto_old")}),
         .notes = {"command_failed(protocol)", "handle_error_code(proto_old,[,])"},
         .sent = {"stop_connection"},
         .settings = {{"Qel Ondurix::enabled", "false"}},
         .log = "invalid protocol - making system unavailable"},
        {.name = "a failed resolve_code without a description",
         .packet = err("resolve_code"),
         .notes = {"command_failed(resolve_code)", "update_token_list([])"}},
        {.name = "a failed grant in flight",
         .packet = err("grant", {f("denied"), f("no")}),
         .notes = {"command_failed(grant)", "clear_admin_tasks(false,)", "handle_error_code(denied,[,no])"},
         .before = [](test_connection &r) { r.grant_lock.inc(); },
         .after = [](test_connection &r) { EXPECT_EQ(r.grant_lock.users(), 0); }},
        {.name = "a failed grant with none in flight",
         .packet = err("grant"),
         .notes = {"command_failed(grant)"}},
        {.name = "a failed remove_grant_list",
         .packet = err("remove_grant_list"),
         .notes = {"command_failed(remove_grant_list)", "clear_admin_tasks(false,)"}},
        {.name = "a failed has_access",
         .packet = err("has_access"),
         .notes = {"command_failed(has_access)", "has_access(false,<>)"}},
        {.name = "a failed on_demand",
         .packet = err("on_demand"),
         .notes = {"command_failed(on_demand)", "on_demand_reset()"}},
        {.name = "a failed programs_list_2 with a custom name",
         .packet = err("programs_list_2", {f("e1"), f("m1"), f("cust")}),
         .notes = {"command_failed(programs_list_2)", "program_list([],{},cust)", "handle_error_code(e1,[,m1])"}},
        {.name = "a failed programs_list_2 without",
         .packet = err("programs_list_2", {f("e1")}),
         .notes = {"command_failed(programs_list_2)", "upgrade_list([],{})", "handle_error_code(e1,[,])"}},
    };
    run(rows);
}

TEST_F(ControlReplies, RestartServiceEndsTheServiceAlone)
{
    std::vector<row> rows = {
        {.name = "service", .packet = cmd("restart_service"), .notes = {}, .log = "warning: restarting service!"},
        {.name = "application", .packet = cmd("restart_service"), .notes = {}, .server = false},
        {.name = "user store", .packet = cmd("restart_service"), .notes = {}, .where = xstd::user},
    };
    run(rows);
    EXPECT_EQ(terminations, 1);
}

TEST_F(ControlReplies, TokensNeverReachTheLog)
{
    mirn_test::log_capture log;
    qel_jox::control_rpc::g_server_mode = false;
    auto c = make(stored_def("gridT", xstd::user));
    c.rpc->module_protocol = "21";
    feed(*c.rpc, cmd("domain_data", {f(string_map{{"light::web_session", "WEBSESSION42"}})}));
    feed(*c.rpc, ok("update_token", {f(false), f("UPDATEDTOKEN7"), f(1L)}));
    feed(*c.rpc, ok("request_new", {f("NEWTOKEN99")}));
    // The refresh task sends the current token.
    auto tasks = fake_timers::running();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].period, 600000);
    fake_timers::advance(600000);
    mirn::netbuf p = c.rpc->packet("update_token");
    std::string token;
    mirn_packet<std::string>::pop(p, token);
    EXPECT_EQ(token, "UPDATEDTOKEN7");
    mirn::errlog::wait_for_flush();
    for (const char *secret : {"WEBSESSION42", "UPDATEDTOKEN7", "NEWTOKEN99"})
        EXPECT_FALSE(log.has(secret)) << secret;
    EXPECT_TRUE(log.has(" new token: ***(10)"));
    c.rpc->broken();
}

TEST_F(ControlReplies, TwoDomainDataLeaveOneTokenTask)
{
    auto c = make(stored_def("gridD"));
    c.rpc->module_protocol = "1-30";
    for (const char *session : {"s1", "s2"})
        feed(*c.rpc, cmd("domain_data", {f(string_map{{"light::web_session", session}})}));
    EXPECT_EQ(fake_timers::running().size(), 1u);
    EXPECT_NE(c.rpc->token_task, -1);
    // Without protocol 21 no task starts.
    auto d = make(stored_def("gridE"));
    feed(*d.rpc, cmd("domain_data", {f(string_map{{"light::web_session", "s3"}})}));
    EXPECT_EQ(fake_timers::running().size(), 1u);
    EXPECT_EQ(d.rpc->token_task, -1);
    c.rpc->broken();
}

// The server's client list against the local grants.
class ClientList : public control_conn_test {
protected:
    void TearDown() override
    {
        set_flag(true);
        control_conn_test::TearDown();
    }
    static void set_flag(bool on)
    {
        if (flag::item_api *item = mirn_flag_init_system()->find("2017-08-09 call unknown connections before cli list"))
            item->set(on, false);
    }
    static mirn::netbuf cli_list(const map_list &entries)
    {
        return ok("get_list", {f("cli_list"), f(entries)});
    }
};

TEST_F(ClientList, ReconcilesLocalGrantsWithTheServersList)
{
    qel_jox::control_rpc::g_server_mode = true;
    auto c = make(stored_def("gridC"));
    c.rpc->registered = true;
    c.rpc->definition.save_jox_clients({"a", "bb", "c"}, false);
    mirn_test::log_capture log;
    feed(*c.rpc, cli_list({{{"co_id", "a"}, {"token", ""}}, {{"co_id", "bb"}, {"token", "tk"}}}));

    EXPECT_EQ(c.sink->lines(), (strings{"update_cli_list([{co_id=a;token=}])"}));
    string_set stored;
    c.rpc->definition.load_jox_clients(stored);
    EXPECT_EQ(stored, (string_set{"a", "c"}));
    EXPECT_EQ(c.rpc->sent(), (strings{"update_grant_list"}));
    EXPECT_EQ(popped_set(*c.rpc, "update_grant_list"), "<a,c>");
    EXPECT_TRUE(log.has("server \"***(2)\" connection ***(2)"));
    EXPECT_TRUE(log.has("server unknown connection c"));
    EXPECT_TRUE(log.has("saving and confirming local connections 2(old=3) srv_count=1"));
    EXPECT_EQ(c.rpc->grant_lock.users(), 0);
}

TEST_F(ClientList, UnknownGrantsFakeAListAroundItInBothFlagStates)
{
    const struct {
        bool flag;
        strings notes;
    } rows[] = {
        {true, {"unknown_connections(1)", "update_cli_list([{}])"}},
        {false, {"update_cli_list([{}])", "unknown_connections(1)"}},
    };
    qel_jox::control_rpc::g_server_mode = true;
    for (const auto &r : rows) {
        set_flag(r.flag);
        auto c = make(stored_def(r.flag ? "gridOn" : "gridOff"));
        c.rpc->definition.save_jox_clients({"x", "y"}, false);
        mirn_test::log_capture log;
        feed(*c.rpc, cli_list({}));
        EXPECT_EQ(c.sink->lines(), r.notes) << r.flag;
        EXPECT_EQ(popped_set(*c.rpc, "update_grant_list"), "<x,y>");
        EXPECT_TRUE(log.has("not registered!"));
        EXPECT_TRUE(log.has("faking connection list"));
    }
}

TEST_F(ClientList, TheApplicationTemporaryDefinitionsAndAHeldLock)
{
    qel_jox::control_rpc::g_server_mode = false;
    {
        SCOPED_TRACE("the application stores nothing and fakes nothing");
        auto c = make(stored_def("gridG"));
        c.rpc->definition.save_jox_clients({"x"}, false);
        feed(*c.rpc, cli_list({}));
        EXPECT_EQ(c.sink->lines(), (strings{"update_cli_list([])"}));
        EXPECT_TRUE(c.rpc->sent().empty());
    }
    {
        SCOPED_TRACE("a temporary definition hands the list on");
        auto c = make(stored_def("gridT"));
        c.rpc->definition.temporary = 1;
        feed(*c.rpc, cli_list({{{"co_id", "q"}}}));
        EXPECT_EQ(c.sink->lines(), (strings{"update_cli_list([{co_id=q}])"}));
    }
    {
        SCOPED_TRACE("the grant lock held elsewhere");
        qel_jox::control_rpc::g_server_mode = true;
        auto c = make(stored_def("gridL"));
        c.rpc->definition.save_jox_clients({"x"}, false);
        jox_utils::file_locker other(jox_utils::grant_lock_name());
        other.inc();
        mirn_test::log_capture log;
        feed(*c.rpc, cli_list({}));
        EXPECT_TRUE(log.has("cannot lock enable list"));
        EXPECT_TRUE(c.sink->lines().empty());
        other.dec();
    }
}

} // namespace
