// Consent to share, the start options applied once the channel runs, and
// the options callbacks through which the local side drives the peer.
#include "pavona_support.h"

namespace pavona_test {
namespace {

element object_of(const string_map &m)
{
    element e;
    e.make_object();
    for (const auto &[k, v] : m)
        e[k].make_string() = v;
    return e;
}

// True once a task queued on the socket's executor by a timer of `ms` set
// now has run: after every task that a shorter timer set earlier queued.
bool executor_turn_after(const desktop::socket_ref &socket, int64_t ms)
{
    auto ran = std::make_shared<std::atomic<bool>>(false);
    int64_t id = 0;
    mirn::pcall_(
        socket->executor,
        [ran](int) {
            *ran = true;
            return 0;
        },
        mirn::ptimer(mirn::relative_time_now() + ms, &id));
    return wait_for([&] { return ran->load(); }, 10000);
}

struct restart_hook {
    std::atomic<int> enabled{0};
    std::function<void(const desktop::socket_ref &)> saved = desktop::hooks().enable_restart;
    restart_hook()
    {
        desktop::hooks().enable_restart = [this](const desktop::socket_ref &) { ++enabled; };
    }
    ~restart_hook() { desktop::hooks().enable_restart = saved; }
};

TEST(ConnectedAndRunning, StartOptionsDecideWhatIsShared)
{
    struct row {
        string_map options;
        bool streams;
        string_map stream_options;
        int restart;
    };
    const string_map best{{"best_quality", "true"}};
    const string_map best_control{{"best_quality", "true"}, {"control", "true"}};
    const row rows[] = {
        {{}, false, {}, 0},
        {{{"show", "1"}}, true, best, 0},
        {{{"show", "1"}, {"color", "high"}}, true, {}, 0},
        {{{"show", "1"}, {"color", ""}, {"control", "yes"}}, true, best_control, 0},
        {{{"show", "1"}, {"control", "disable"}, {"monitor", "2"}}, true,
         {{"best_quality", "true"}, {"select_monitor", "2"}}, 0},
        {{{"admin", "restart"}}, true, best_control, 1},
        {{{"restart", "begin"}}, true, best_control, 0},
        {{{"restart", "check"}}, true, best_control, 1},
        {{{"restart", "begin"}, {"norestart", "true"}}, false, {}, 0},
        {{{"headless", "true"}, {"show", "1"}}, true, best, 0},
        {{{"norestart", "all"}, {"show", "1"}, {"admin", "restart"}}, true, best, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(hex(object_of(r.options).to_javascript()));
        stream_capture streams;
        restart_hook hook;
        log_capture log;
        channel ch(10, true);
        ch.program.node.state_set("app_on.connect.desktop", object_of(r.options));
        ch.program.node.state_del("desktop.ready");
        desktop::connected_and_running(ch.socket);
        EXPECT_EQ(streams.count(), r.streams ? 1u : 0u);
        if (r.streams && streams.count()) {
            EXPECT_EQ(streams.last()->options, r.stream_options);
        }
        EXPECT_EQ(hook.enabled.load(), r.restart);
        if (r.options.count("restart") && r.options.at("restart") == "begin" && !r.options.count("norestart")) {
            EXPECT_TRUE(log.has("other side does not handle restart - ignoring command"));
        }
        EXPECT_EQ(ch.socket->restart_allowed, !r.options.count("norestart") || r.options.at("norestart") != "all");
        long long ready = 0;
        EXPECT_TRUE(ch.program.node.state_get("desktop.ready", ready));
        EXPECT_EQ(ready, 1);
        EXPECT_TRUE(wait_for([&] { return ch.socket->release.completed(); }, 3000)) << "the release signal";
        if (streams.count())
            streams.last()->stop();
    }

}

TEST(ConnectedAndRunning, HeadlessSessionsShareNothingWhileTheFlagIsOn)
{
    set_flag("2017-11-27 remove cmd line command on headless", true);
    stream_capture streams;
    channel ch(10, true);
    ch.program.node.state_set("app_on.connect.desktop", object_of({{"headless", "true"}, {"show", "1"}}));
    desktop::connected_and_running(ch.socket);
    EXPECT_EQ(streams.count(), 0u);
    set_flag("2017-11-27 remove cmd line command on headless", false);
}

TEST(ConnectedAndRunning, RunsOnceWhicheverTriggerComesFirst)
{
    for (const bool ready_first : {true, false}) {
        SCOPED_TRACE(ready_first);
        stream_capture streams;
        channel ch(10, true);
        ch.program.node.state_set("app_on.connect.desktop", object_of({{"show", "1"}}));
        if (ready_first) {
            ch.command(enc_str("ready"));
            ch.sink->opened();
        } else {
            ch.sink->opened();
            ch.command(enc_str("ready"));
        }
        EXPECT_TRUE(wait_for([&] { return streams.count() == 1; }));
        // Both triggers run on the socket's executor, the later one at most
        // 200 ms after it was set; once a longer timer set now has had its
        // turn there, both have run.
        ASSERT_TRUE(executor_turn_after(ch.socket, 250));
        EXPECT_EQ(streams.count(), 1u);
        streams.last()->stop();
    }

}

// The local user's answer to "streaming_request", or a failure.
class consent_handler final : public plugin::state_callback_proxy {
public:
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &, const element &argument) override
    {
        question = argument;
        if (asked++ != 0)
            return later;
        if (fail)
            throw mirn::exception("no dialog");
        return answer;
    }
    // The first question gets `answer` (or fails), every later one `later`.
    element answer, later, question;
    bool fail = false;
    std::atomic<int> asked{0};
};

TEST(Consent, AnswersDecideAndAnythingButAnAnswerRefuses)
{
    struct row {
        const char *name;
        std::function<element()> answer;
        bool fail;
        bool streams;
        string_map stream_options;
        bool denied;
    };
    auto str = [](const char *s) {
        element e;
        e.make_string() = s;
        return e;
    };
    auto num = [] {
        element e;
        e.make_number() = 7;
        return e;
    };
    const string_map defaults{{"best_quality", "true"}, {"control", "true"}};
    const row rows[] = {
        {"null", [] { return element(); }, false, true, defaults, false},
        {"empty object", [] { return object_of({}); }, false, true, defaults, false},
        {"continue", [] { return object_of({{"action", "continue"}, {"control", "false"}}); }, false, true,
         {{"control", "false"}}, false},
        {"cancel", [] { return object_of({{"action", "cancel"}}); }, false, false, {}, true},
        {"other action", [] { return object_of({{"action", "later"}}); }, false, false, {}, false},
        {"a text", [&] { return str("yes"); }, false, false, {}, true},
        {"a number", num, false, false, {}, true},
        {"a failure", [] { return element(); }, true, false, {}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        stream_capture streams;
        channel ch(10, false);
        mirn::refc_obj<consent_handler> gui(new consent_handler);
        gui->answer = r.answer();
        gui->fail = r.fail;
        gui->state_init(ch.desk().raw());
        ASSERT_TRUE(gui->state_callback_add("streaming_request"));
        ch.command(enc_str("show_desktop_control"));
        if (r.streams) {
            EXPECT_TRUE(wait_for([&] { return streams.count() == 1; }));
            if (streams.count()) {
                EXPECT_EQ(streams.last()->options, r.stream_options);
            }
        } else {
            // A second question, refused, is answered after the first: once
            // its refusal is out, the first answer has had its effect.
            gui->later = object_of({{"action", "cancel"}});
            ch.command(enc_str("show_desktop_control"));
            const size_t refusals = r.denied ? 2 : 1;
            EXPECT_TRUE(wait_for([&] {
                size_t n = 0;
                for (const string_map &line : ch.program.chat())
                    n += line.at("text") == "request for desktop sharing has been denied";
                return n == refusals;
            }));
            EXPECT_EQ(streams.count(), 0u);
        }
        if (r.streams) {
            for (const string_map &line : ch.program.chat())
                EXPECT_NE(line.at("text"), "request for desktop sharing has been denied");
        }
        EXPECT_EQ(*gui->question.c_get("request_string")->string_value(), "show_desktop_control");
        EXPECT_EQ(*gui->question.c_get("text")->string_value(), "[]Operator would like to view and control your desktop.");
        EXPECT_NE(gui->question.c_get("checkbox"), nullptr);
        gui->state_callback_clear();
        if (streams.count())
            streams.last()->stop();
    }
}

// --------------------------------------------------- options callbacks

element call(channel &ch, const std::string &name, const element &value)
{
    return ch.desk().state_callback_invoke(name, value).sync(5000, true);
}

TEST(OptionsCallbacks, EachCallbackSendsItsPacket)
{
    struct row {
        const char *name;
        std::function<element()> value;
        std::string word, rest;
    };
    auto text = [](const char *s) {
        return [s] {
            element e;
            e.make_string() = s;
            return e;
        };
    };
    auto number = [](long long n) {
        return [n] {
            element e;
            e.make_number() = n;
            return e;
        };
    };
    const row rows[] = {
        {"restart_enable", [] { return element(); }, "restart_init", ""},
        {"restart_stop", [] { return element(); }, "restart_stop", ""},
        {"req_reboot", [] { return object_of({}); }, "req_reboot", enc_bool(false) + enc_str("normal")},
        {"req_reboot", [] { return object_of({{"force", "true"}, {"type", "safe"}}); }, "req_reboot",
         enc_bool(true) + enc_str("safe")},
        {"req_black_screen", text("enable"), "req_black_screen", enc_bool(true)},
        {"req_black_screen", number(1), "req_black_screen", enc_bool(false)},
        {"set_whiteboard_timeout", number(30), "WhiteboardTimeout=30", ""},
        {"set_whiteboard_timeout", text("soon"), "WhiteboardTimeout=10", ""},
    };
    channel ch(10, false);
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.word);
        ch.clear();
        EXPECT_TRUE(call(ch, r.name, r.value()).is_null());
        const std::vector<std::string> sent = ch.commands();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(hex(sent[0]), hex(r.rest + enc_str(r.word)));
    }
}

TEST(OptionsCallbacks, AdminEnableSplitsUserAndDomainAndNeverLogsThePassword)
{
    struct row {
        string_map value;
        bool peer_admin;
        std::string user, domain, password;
        bool no_credentials;
    };
    const std::string pw = "Adm1n-pass-0815";
    const row rows[] = {
        {{{"username", "\\\\bob@corp.example"}, {"password", pw}}, false, "bob", "corp.example", pw, false},
        {{{"username", "corp\\alice"}, {"password", pw}}, false, "alice", "corp", pw, false},
        {{{"username", "carol"}, {"password", pw}}, false, "carol", ".", pw, false},
        {{{"username", "gil@one@two"}, {"password", pw}}, false, "gil", "one", pw, false},
        {{{"username", "dom\\hal\\x"}, {"password", pw}}, false, "hal", "dom", pw, false},
        {{{"username", "\\dave@x"}, {"domain", "D"}, {"password", pw}}, false, "dave@x", "D", pw, false},
        {{{"username", "erin"}, {"password", pw}, {"remote_dialog", "true"}}, false, "", "", "", true},
        {{{"username", "frank"}, {"password", pw}}, true, "", "", "", true},
    };
    log_capture log;
    for (const row &r : rows) {
        SCOPED_TRACE(r.value.at("username"));
        channel ch(10, false);
        ch.socket->session->caps->is_admin = r.peer_admin;
        ch.clear();
        call(ch, "admin_enable", object_of(r.value));
        const std::string expected = enc_str("admin_pwd") + enc_str("") + enc_bool(r.no_credentials) +
                                     enc_str(r.password) + enc_str(r.domain) + enc_str(r.user);
        EXPECT_EQ(hex(ch.last_command("admin_pwd")), hex(expected));
    }
    EXPECT_EQ(log.all().find(pw), std::string::npos);
}

TEST(OptionsCallbacks, StreamAndRequestFollowTheirPermissions)
{
    stream_capture streams;
    log_capture log;
    channel ch(10, false);
    set_permission(ch.program.node, "desktop.stream", false);
    call(ch, "stream", object_of({{"control", "true"}}));
    EXPECT_EQ(streams.count(), 0u);
    EXPECT_TRUE(log.has("desktop plugin features: streaming is disabled"));
    set_permission(ch.program.node, "desktop.stream", true);
    call(ch, "stream", object_of({{"control", "true"}}));
    ASSERT_EQ(streams.count(), 1u);
    EXPECT_EQ(streams.last()->options, (string_map{{"control", "true"}}));
    streams.last()->stop();

    set_permission(ch.program.node, "desktop.view", false);
    ch.clear();
    call(ch, "request", object_of({}));
    EXPECT_TRUE(log.has("viewing is disabled"));
    EXPECT_TRUE(ch.commands().empty());
    set_permission(ch.program.node, "desktop.view", true);
}

// A view request waits until the channel runs (the release signal), and is
// never sent once the socket closed.
TEST(OptionsCallbacks, RequestWaitsForTheReleaseSignal)
{
    {
        channel ch(10, false);
        set_permission(ch.program.node, "desktop.view", true);
        ch.program.node.state_set("app_on.connect.desktop", object_of({}));
        ch.clear();
        call(ch, "request", object_of({{"control", "true"}}));
        EXPECT_TRUE(ch.last_command("show_desktop_control").empty() &&
                    ch.command_words().empty()) << "nothing before the channel runs";
        bool chatted = false;
        for (const string_map &line : ch.program.chat())
            chatted |= line.at("text") == "has requested desktop viewing.";
        EXPECT_TRUE(chatted);
        desktop::connected_and_running(ch.socket);
        EXPECT_TRUE(wait_for([&] {
            const auto w = ch.command_words();
            return std::find(w.begin(), w.end(), "show_desktop_control") != w.end();
        }));
        ch.clear();
        call(ch, "request", object_of({}));
        EXPECT_EQ(ch.command_words(), std::vector<std::string>{"show_desktop"}) << "later requests go at once";
    }
    channel ch(10, false);
    set_permission(ch.program.node, "desktop.view", true);
    call(ch, "request", object_of({}));
    // The closing fails the release signal, and the waiting request with it.
    ch.sink->closed();
    ASSERT_NE(ch.socket->release.try_exception(), nullptr);
    const auto w = ch.command_words();
    EXPECT_EQ(std::find(w.begin(), w.end(), "show_desktop"), w.end());
}

} // namespace
} // namespace pavona_test
