// Restart and resume and admin mode against the fake host session and a
// fake restart helper (its client interface and its installer).
#include "pavona_support.h"

#include <daemon/daemon_client.h>
#include <daemon/daemon_impl.h>
#include <daemon/installation.h>

#include <plugin/plugin_globals.h>
#include <plugin/restart_resume.h>

#include <cstring>

namespace pavona_test {
namespace {

const char *const k_move_flag = "2017-11-10 move restart_resume from desktop to root";
const char *const k_enabled_text = "[output=html]<font color=\"ff0000\"><b>enabled</b></font><font color=\"000000\"> "
                                   "restart and resume support.</font>";
const char *const k_disabled_text = "[output=html]<b>disabled</b> restart and resume support.";
const char *const k_password = "pw-9f3c-secret";

struct start_call {
    std::string id, package, command;
    string_map opts;
};

// The helper service as the plug-in's client reaches it.
class fake_helper final : public daemon_client::ifc {
public:
    enum class start_mode { ok, library_error, other_error };

    bool check(const std::string &package_id) override
    {
        std::lock_guard<std::mutex> l(m);
        checked.push_back(package_id);
        if (!present)
            throw mirn::exception("cannot connect to ipc");
        return has_local;
    }
    std::string install(const std::string &, bool &installed) override
    {
        installed = false;
        return {};
    }
    std::string start(const std::string &id, const std::string &package, const std::string &command,
                      const string_map &opts, int32_t &result, const daemon_client::peer_info *) override
    {
        std::lock_guard<std::mutex> l(m);
        starts.push_back({id, package, command, opts});
        result = 0;
        if (how_start == start_mode::library_error)
            throw mirn::exception("input pid is invalid");
        if (how_start == start_mode::other_error)
            throw std::runtime_error("odd");
        return {};
    }
    void remove(const std::string &, const daemon_client::peer_info *) override {}
    void version(int64_t &v, std::string &info, std::string *runtime) override
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> l(m);
            ++version_calls;
            if (!present)
                throw mirn::exception("cannot connect to ipc");
            v = 1;
            info = "Compiled date Dec 16 2026";
            if (runtime)
                *runtime = daemon_service::installation::get().sessions_dir();
            hook = on_version;
        }
        if (hook)
            hook();
    }

    std::mutex m;
    bool present = true;
    bool has_local = true;
    start_mode how_start = start_mode::ok;
    std::function<void()> on_version;
    int version_calls = 0;
    std::vector<std::string> checked;
    std::vector<start_call> starts;
};

struct install_call {
    std::string domain, user, password;
};

class Restart : public ::testing::Test {
public:
    void SetUp() override
    {
        env();
        runtime = daemon_service::installation::get().sessions_dir();
        daemon_client::set_instance(&helper);
        daemon_impl::seams s;
        s.install_service = [this](const std::string &d, const std::string &u, const std::string &p) {
            std::lock_guard<std::mutex> l(m);
            installs.push_back({d, u, p});
            if (installer_result == 0) {
                std::lock_guard<std::mutex> h(helper.m);
                helper.present = true;
            }
            return installer_result;
        };
        previous = daemon_impl::set_seams(s);
        root_state().state_del("restart_enabled");
        root_state().state_del("desktop.desktop.restart_enabled");
        set_flag(k_move_flag, false);
    }
    void TearDown() override
    {
        set_flag(k_move_flag, false);
        root_state().state_del("restart_enabled");
        daemon_impl::restore_seams(previous);
        daemon_client::set_instance(nullptr);
    }

    // The host answers "no connect state yet" for the empty folder and the
    // record for the helper's folder.
    static void host_writes(channel &ch, const element &record)
    {
        ch.program.with_lock([&] {
            ch.program.connect_info = [record](const std::string &folder, element &out) {
                if (folder.empty())
                    return 1;
                out = record;
                return 0;
            };
        });
    }
    static element record(const std::string &opts_json = R"({"file":"/x/12ab.dat"})")
    {
        element e;
        e["id"].make_string() = "12ab";
        e["command"].make_string() = "connect_restore";
        element opts;
        element::parse_json(opts, opts_json.data(), opts_json.size());
        e["opts"] = opts;
        return e;
    }
    static bool enabled(channel &ch)
    {
        mirn::rec_lock l(ch.socket->session->mutex);
        return ch.socket->restart_enabled;
    }
    // The "handles" "restart_active" values sent to the peer.
    static std::vector<bool> restart_active(channel &ch)
    {
        std::vector<bool> out;
        for (std::string p : ch.commands()) {
            if (p.rfind("text:", 0) == 0 || take_str(p) != "handles" || take_str(p) != "restart_active")
                continue;
            mirn::netbuf b = mirn::netbuf::from_string(p);
            out.push_back(desktop::pop_bool(b));
        }
        return out;
    }
    static std::vector<std::string> chat_texts(channel &ch)
    {
        std::vector<std::string> out;
        for (const string_map &line : ch.program.chat())
            if (line.count("text"))
                out.push_back(line.at("text"));
        return out;
    }
    static void restart_init(channel &ch) { ch.command(enc_str("restart_init")); }
    // Steps still queued have run: each round lets a step hand over to the
    // pool and back.
    static void settle(channel &ch)
    {
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(mirn::pcall_(mirn::scheduler_pool(), [] { return 0; }).sync(5000, false), 0);
            ASSERT_EQ(mirn::pcall_(ch.socket->executor, [] { return 0; }).sync(5000, false), 0);
        }
    }

    std::string runtime;
    fake_helper helper;
    daemon_impl::seams previous;
    std::mutex m;
    int installer_result = 1116;
    std::vector<install_call> installs;
};

TEST_F(Restart, EnableWritesTheRecordStartsTheHelperAndPublishes)
{
    struct row {
        std::string opts;
        string_map started_opts;
    };
    const row rows[] = {
        {R"({"file":"/x/12ab.dat","n":5})", {{"file", "/x/12ab.dat"}, {"session_switch", "1"}}},
        {R"({"session":"7"})", {{"session", "7"}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.opts);
        log_capture log;
        channel ch(10, true);
        mirn::refc_obj<recording_sink> stream(new recording_sink(desktop::transport_ref()));
        {
            mirn::rec_lock l(ch.socket->session->mutex);
            ch.socket->sinks[3] = desktop::sink_ref(stream.get());
            ch.socket->current_stream_id = 3;
        }
        host_writes(ch, record(r.opts));
        // The channel runs, as it does before any peer command.
        element no_options;
        no_options.make_object();
        ch.program.node.state_set("app_on.connect.desktop", no_options);
        desktop::connected_and_running(ch.socket);
        ch.clear();
        restart_init(ch);
        ASSERT_TRUE(wait_for([&] { return log.has("restart&resume started"); })) << log.all();
        ASSERT_TRUE(wait_for([&] { return !restart_active(ch).empty(); }));
        EXPECT_EQ(restart_active(ch), std::vector<bool>{true});
        // The chat line and the record come on the session's own thread.
        ASSERT_TRUE(wait_for([&] { return !chat_texts(ch).empty(); }));
        EXPECT_EQ(chat_texts(ch), std::vector<std::string>{k_enabled_text});
        long long written = 0;
        EXPECT_TRUE(wait_for([&] { return ch.program.node.state_get("desktop.desktop.restart_enabled", written); }));
        EXPECT_EQ(written, 1);
        EXPECT_TRUE(enabled(ch));
        EXPECT_EQ(ch.program.clears.load(), 0);
        ch.program.with_lock([&] { EXPECT_EQ(ch.program.connect_folders, (std::vector<std::string>{"", runtime})); });
        {
            std::lock_guard<std::mutex> l(helper.m);
            ASSERT_EQ(helper.starts.size(), 1u);
            EXPECT_EQ(helper.starts[0].id, "12ab");
            EXPECT_EQ(helper.starts[0].package, "local");
            EXPECT_EQ(helper.starts[0].command, "connect_restore");
            EXPECT_EQ(helper.starts[0].opts, r.started_opts);
            EXPECT_EQ(helper.checked, std::vector<std::string>{"local"});
            helper.starts.clear();
            helper.checked.clear();
        }
        {
            std::lock_guard<std::mutex> l(stream->lock);
            EXPECT_EQ(stream->ioctls, (std::vector<std::pair<std::string, std::string>>{{"proxy_reboot_init", ""}}));
        }
        const std::string all = log.all();
        size_t at = 0;
        for (const char *line : {"enabling restart&resume", "daemon package: !", "calling restart&resume step2",
                                 "restart&resume step2, runtime: ", "restart&resume started"}) {
            const size_t found = all.find(line, at);
            EXPECT_NE(found, std::string::npos) << line;
            at = found == std::string::npos ? at : found;
        }
        EXPECT_TRUE(installs.empty());
        {
            mirn::rec_lock l(ch.socket->session->mutex);
            ch.socket->sinks.clear();
            ch.socket->current_stream_id = -1;
        }
    }
}

TEST_F(Restart, EveryFailureLeavesItDisabledAnnouncesNothingAndClearsAWrittenFile)
{
    struct row {
        const char *name;
        std::function<void(Restart &, channel &)> setup;
        const char *line;
        int clears;
    };
    auto record_with = [](const char *json) {
        element e;
        element::parse_json(e, json, std::strlen(json));
        return e;
    };
    const row rows[] = {
        {"no daemon package",
         [](Restart &, channel &ch) { ch.program.with_lock([&] { ch.program.daemon_package_result = 1; }); },
         "no daemon package to use", 0},
        {"empty daemon package", [](Restart &, channel &ch) { ch.program.with_lock([&] { ch.program.daemon_package = ""; }); },
         "no daemon package to use", 0},
        {"no helper and the installer refuses", [](Restart &t, channel &) { t.helper.present = false; },
         "enabling restart&resume failed - no runtime", 0},
        {"daemon package gone after the helper check",
         [](Restart &t, channel &ch) {
             t.helper.on_version = [&ch] { ch.program.with_lock([&] { ch.program.daemon_package = ""; }); };
         },
         "enabling restart&resume failed - no daemon package", 0},
        {"package missing", [](Restart &t, channel &) { t.helper.has_local = false; }, "enabling restart&resume failed", 0},
        {"host refuses the record",
         [](Restart &, channel &ch) {
             ch.program.with_lock([&] { ch.program.connect_info = [](const std::string &, element &) { return 1; }; });
         },
         "enabling restart&resume failed", 0},
        {"record without id",
         [record_with](Restart &, channel &ch) {
             host_writes(ch, record_with(R"({"command":"connect_restore","opts":{}})"));
         },
         "invalid agent args", 1},
        {"opts not an object",
         [record_with](Restart &, channel &ch) {
             host_writes(ch, record_with(R"({"id":"12ab","command":"connect_restore","opts":"x"})"));
         },
         "invalid agent args", 1},
        {"command not a string",
         [record_with](Restart &, channel &ch) { host_writes(ch, record_with(R"({"id":"12ab","command":5,"opts":{}})")); },
         "invalid agent args", 1},
        {"helper start refuses", [](Restart &t, channel &) { t.helper.how_start = fake_helper::start_mode::library_error; },
         "daemon start failed: input pid is invalid", 1},
        {"helper start breaks", [](Restart &t, channel &) { t.helper.how_start = fake_helper::start_mode::other_error; },
         "daemon start failed: NA", 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        helper.present = true;
        helper.has_local = true;
        helper.how_start = fake_helper::start_mode::ok;
        helper.on_version = nullptr;
        log_capture log;
        channel ch(10, true);
        host_writes(ch, record());
        r.setup(*this, ch);
        ch.clear();
        restart_init(ch);
        ASSERT_TRUE(wait_for([&] { return log.has(r.line); })) << log.all();
        ASSERT_TRUE(wait_for([&] { return ch.program.clears.load() == r.clears && !enabled(ch); })) << log.all();
        // Let a wrongly posted publish or second clear show.
        settle(ch);
        EXPECT_EQ(ch.program.clears.load(), r.clears);
        EXPECT_TRUE(restart_active(ch).empty());
        EXPECT_TRUE(chat_texts(ch).empty());
        EXPECT_FALSE(log.has("restart&resume started"));
        EXPECT_EQ(log.has("disabling restart&resume"), r.clears == 1);
        EXPECT_FALSE(ch.program.node.state_exists("desktop.desktop.restart_enabled"));
    }
}

TEST_F(Restart, AnExistingConnectStatePublishesWithoutStartingTheHelper)
{
    struct row {
        const char *name;
        bool at_first_ask;
        int helper_versions;
    };
    const row rows[] = {{"the host has a connect state at once", true, 0},
                        {"the host has one by the time the folder is known", false, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        helper.version_calls = 0;
        log_capture log;
        channel ch(10, true);
        const bool at_first = r.at_first_ask;
        ch.program.with_lock([&] {
            ch.program.connect_info = [at_first](const std::string &folder, element &out) {
                out = element();
                return folder.empty() && !at_first ? 1 : 0;
            };
        });
        ch.clear();
        restart_init(ch);
        ASSERT_TRUE(wait_for([&] { return !restart_active(ch).empty(); })) << log.all();
        EXPECT_TRUE(log.has("restart&resume already running"));
        EXPECT_EQ(restart_active(ch), std::vector<bool>{true});
        EXPECT_EQ(chat_texts(ch), std::vector<std::string>{k_enabled_text});
        EXPECT_TRUE(enabled(ch));
        std::lock_guard<std::mutex> l(helper.m);
        EXPECT_EQ(helper.version_calls, r.helper_versions);
        EXPECT_TRUE(helper.starts.empty());
    }
}

TEST_F(Restart, RestartInitTwiceOrNotAllowedEnablesOnce)
{
    log_capture log;
    channel ch(10, true);
    ch.program.with_lock([&] { ch.program.connect_info = [](const std::string &, element &) { return 0; }; });
    ch.clear();
    restart_init(ch);
    ASSERT_TRUE(wait_for([&] { return !restart_active(ch).empty(); }));
    restart_init(ch);
    settle(ch);
    EXPECT_EQ(restart_active(ch).size(), 1u);
    const std::string all = log.all();
    EXPECT_EQ(all.find("enabling restart&resume"), all.rfind("enabling restart&resume"));

    channel other(10, true);
    other.socket->restart_allowed = false;
    desktop::enable_restart_resume(other.socket);
    EXPECT_TRUE(log.has("restart&resume is not allowed"));
    restart_init(other);
    settle(other);
    EXPECT_FALSE(enabled(other));
    other.program.with_lock([&] { EXPECT_TRUE(other.program.connect_folders.empty()); });
}

// "message.remote" on the root, as the session host serves it.
class remote_message_sink final : public plugin::state_callback_proxy {
public:
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &, const element &argument) override
    {
        std::lock_guard<std::mutex> l(m);
        if (const element *t = argument.c_get("text"); t && t->string_value())
            texts.push_back(*t->string_value());
        return element();
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> l(m);
        return texts;
    }

private:
    std::mutex m;
    std::vector<std::string> texts;
};

TEST_F(Restart, RestartInitRightAfterReadyMeetsTheSessionsNoRestartAll)
{
    set_flag("2018-10-29 add support nostart all cmdline argument", true);
    mirn::refc_obj<remote_message_sink> messages(new remote_message_sink);
    messages->state_init(root_state().raw());
    ASSERT_TRUE(messages->state_callback_add("message.remote"));
    channel ch(10, true);
    host_writes(ch, record());
    element options;
    options["norestart"].make_string() = "all";
    ch.program.node.state_set("app_on.connect.desktop", options);
    // The peer's "ready" and its "restart_init" at once, as a peer sends them.
    ch.command(enc_str("ready"));
    restart_init(ch);
    settle(ch);
    EXPECT_FALSE(ch.socket->restart_allowed);
    EXPECT_EQ(messages->taken(),
              std::vector<std::string>{"[output=html]Restart and Resume cannot be used during this session."});
    EXPECT_FALSE(enabled(ch));
    ch.program.with_lock([&] { EXPECT_TRUE(ch.program.connect_folders.empty()); });
    std::lock_guard<std::mutex> l(helper.m);
    EXPECT_EQ(helper.version_calls, 0);
    messages->state_callback_clear();
    ch.program.node.state_del("app_on.connect.desktop");
}

TEST_F(Restart, TheHostTurningItOffInTheRootDisablesWithANotice)
{
    set_flag(k_move_flag, true);
    log_capture log;
    channel ch(10, true);
    host_writes(ch, record());
    ch.clear();
    restart_init(ch);
    ASSERT_TRUE(wait_for([&] { return log.has("monitoring restart_enabled in root"); })) << log.all();
    EXPECT_EQ(desktop::g_restart_enabled_changed_count.load(), 1);
    EXPECT_FALSE(ch.program.node.state_exists("desktop.desktop.restart_enabled"));

    // Any value but 0 leaves it on.
    root_state().state_set("restart_enabled", 1);
    settle(ch);
    EXPECT_TRUE(enabled(ch));
    EXPECT_TRUE(log.has("desktop: changed"));

    root_state().state_set("restart_enabled", 0);
    ASSERT_TRUE(wait_for([&] { return restart_active(ch).size() == 2; })) << log.all();
    EXPECT_EQ(restart_active(ch), (std::vector<bool>{true, false}));
    EXPECT_EQ(chat_texts(ch), (std::vector<std::string>{k_enabled_text, k_disabled_text}));
    EXPECT_EQ(ch.program.clears.load(), 1);
    EXPECT_FALSE(enabled(ch));
    EXPECT_TRUE(wait_for([] { return desktop::g_restart_enabled_changed_count.load() == 0; }));
}

TEST_F(Restart, StopAndCloseEndTheWatchQuietly)
{
    set_flag(k_move_flag, true);
    struct row {
        const char *name;
        bool by_stop;
    };
    for (const row r : {row{"restart_stop", true}, row{"socket closed", false}}) {
        SCOPED_TRACE(r.name);
        log_capture log;
        channel ch(10, true);
        host_writes(ch, record());
        restart_init(ch);
        ASSERT_TRUE(wait_for([&] { return log.has("monitoring restart_enabled in root"); })) << log.all();
        ch.clear();
        if (r.by_stop) {
            ch.command(enc_str("restart_stop"));
            ASSERT_TRUE(wait_for([&] { return ch.program.clears.load() == 1; }));
        } else {
            ch.sink->closed();
        }
        EXPECT_TRUE(wait_for([] { return desktop::g_restart_enabled_changed_count.load() == 0; }));
        // The host turning it off later reaches nobody.
        root_state().state_set("restart_enabled", 0);
        settle(ch);
        EXPECT_TRUE(restart_active(ch).empty());
        EXPECT_TRUE(chat_texts(ch).empty());
        EXPECT_EQ(ch.program.clears.load(), r.by_stop ? 1 : 0);
        root_state().state_del("restart_enabled");
    }
}

TEST_F(Restart, AdminModeInstallsWhenNeededAndRestartsTheStream)
{
    struct row {
        const char *name;
        bool helper_present;
        int installer;
        bool has_local;
        bool streaming;
        bool no_credentials;
        std::vector<std::string> installed_with; // domain, user, password; empty: no installation
        bool restarts;
        bool fails;
    };
    const row rows[] = {
        {"helper there", true, 1116, true, true, false, {}, true, false},
        {"installed with the credentials", false, 0, true, true, false, {".", "ann", k_password}, true, false},
        {"no-credentials flag empties them", false, 0, true, true, true, {"", "", ""}, true, false},
        {"nothing shared", false, 0, true, false, false, {".", "ann", k_password}, false, false},
        {"installer refuses", false, 1116, true, true, false, {".", "ann", k_password}, false, true},
        {"package missing", true, 0, false, true, false, {}, false, true},
    };
    std::string every_log;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        helper.present = r.helper_present;
        helper.has_local = r.has_local;
        installer_result = r.installer;
        installs.clear();
        log_capture log;
        channel ch(10, true);
        mirn::refc_obj<recording_sink> stream(new recording_sink(desktop::transport_ref()));
        if (r.streaming) {
            mirn::rec_lock l(ch.socket->session->mutex);
            ch.socket->sinks[3] = desktop::sink_ref(stream.get());
            ch.socket->current_stream_id = 3;
        }
        ch.clear();
        int versions_before = 0;
        {
            std::lock_guard<std::mutex> l(helper.m);
            versions_before = helper.version_calls;
        }
        ch.command(enc_str("admin_pwd") + enc_str("") + enc_bool(r.no_credentials) + enc_str(k_password) +
                   enc_str("") + enc_str("ann") + enc_str("admin_pwd"));
        {
            // The helper's version was asked before the command returned.
            std::lock_guard<std::mutex> l(helper.m);
            EXPECT_GT(helper.version_calls, versions_before);
        }
        if (r.restarts) {
            ASSERT_TRUE(wait_for([&] { return stream->stops.load() == 1; })) << log.all();
            EXPECT_EQ(ch.command_words(), std::vector<std::string>{"restart_streaming_view"});
        } else if (r.fails) {
            ASSERT_TRUE(wait_for([&] { return log.has("enabling admin mode failed"); })) << log.all();
        } else {
            ASSERT_TRUE(wait_for([&] { return log.has("install returned: 0"); })) << log.all();
        }
        // Whatever was still to come has run.
        settle(ch);
        EXPECT_EQ(stream->stops.load(), r.restarts ? 1 : 0);
        EXPECT_EQ(log.has("enabling admin mode failed"), r.fails);
        {
            std::lock_guard<std::mutex> l(m);
            if (r.installed_with.empty()) {
                EXPECT_TRUE(installs.empty());
            } else {
                ASSERT_EQ(installs.size(), 1u);
                EXPECT_EQ((std::vector<std::string>{installs[0].domain, installs[0].user, installs[0].password}),
                          r.installed_with);
            }
        }
        for (const std::string &p : ch.commands())
            EXPECT_EQ(p.find(k_password), std::string::npos);
        every_log += log.all();
        mirn::rec_lock l(ch.socket->session->mutex);
        ch.socket->sinks.clear();
        ch.socket->current_stream_id = -1;
    }
    EXPECT_NE(every_log.find("with provided credentials"), std::string::npos);
    EXPECT_EQ(every_log.find(k_password), std::string::npos) << "a log line holds the password";
    element tree;
    ASSERT_TRUE(root_state().state_get("", tree));
    EXPECT_EQ(tree.to_javascript().find(k_password), std::string::npos) << "the state tree holds the password";
}

} // namespace
} // namespace pavona_test
