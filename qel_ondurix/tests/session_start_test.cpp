// The session start on the connection object: the consent options and the
// question's packet, the allow-list for arguments from peers, the session
// host's command line on the installed path, and the error texts of the
// accessing side.
#include "ctrl_connection_support.h"
#include "monitor_stub.h"

#include <qel_ondurix/connection/jox_qellight.h>
#include <qel_ondurix/service/jox_svc_mon_osx.h>

#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/unixtime.h>

#include <QPointer>

#include <atomic>
#include <filesystem>
#include <memory>

namespace {

using namespace ondurix_test;
using qel_jox::CtrlConnection;
using jox_service::JOXMonitor;

void start_flag(const char *description, bool on)
{
    flag::item_api *item = mirn_flag_init_system()->find(description);
    ASSERT_NE(item, nullptr) << description;
    item->set(false, on);
}

TEST(PeerArguments, OnlyEventOptionsWithPlainPlugInValuesAndTheDownloadSwitchPass)
{
    struct row {
        const char *given;
        const char *kept;
        std::vector<std::string> dropped;
    };
    const row rows[] = {
        {"--on-connect \"main?headless=true\"", "--on-connect \"main?headless=true\"", {}},
        {"--on-connect main?x=1 --grid-conf evil", "--on-connect \"main?x=1\"", {"--grid-conf"}},
        {"--password secret --connect 1 --on-load main?a", "--on-load \"main?a\"", {"--password", "--connect"}},
        {"--on-load \"main?a b\"", "", {"--on-load"}},
        {"--on-load \"desk\\top?x\"", "", {"--on-load"}},
        {"--on-load \"?x\"", "", {"--on-load"}},
        {"--on-load \"a'b?x\"", "", {"--on-load"}},
        {"--on-load \"main?x\x01\"", "", {"--on-load"}},
        {"--on- main?x", "", {"--on-"}},
        {"--download-client --cmd=/tmp/x", "--download-client", {"--cmd"}},
        {"stray", "", {"(value)"}},
        {"", "", {}},
    };
    for (const row &r : rows) {
        std::vector<std::string> dropped;
        EXPECT_EQ(qel_jox::filter_peer_args(r.given, &dropped), r.kept) << r.given;
        EXPECT_EQ(dropped, r.dropped) << r.given;
    }
}

class SessionStart : public qt_connection_test {
protected:
    void SetUp() override
    {
        qt_connection_test::SetUp();
        qel_jox::control_rpc::g_server_mode = true;
        set_system_value("Qel Ondurix\\enabled", "true");
        def = stored_def("Grid One");
        def.save_jox_clients({"op1"}, false);
        owner = std::make_unique<registry_recorder>();
        connection.reset(new CtrlConnection(owner.get(), def));
        connection->check_connect();
        ASSERT_EQ(started.size(), 1u);
        rpc = last();
        for (const char *f : {"2018-08-27 improve monitor starting on osx", "2018-10-23 add cmdline norestart all",
                              "2017-12-28 enable headless mode", "2017-12-28 lock computer in native auth",
                              "2018-10-23 enable restart and resume in console session by default"})
            start_flag(f, true);
        JOXMonitor::hooks_t &h = JOXMonitor::hooks();
        h.now_ms = [this] { return now.load(); };
        h.sleep_ms = [this](long ms) { now += ms; };
        h.console = [] { return 501L; };
        h.touch_watch_file = [] {};
        h.launchd_procedure = [] { return true; };
        qel_jox::QelLight::hooks().run_helper = [this](const std::string &program,
                                                       const std::vector<std::string> &args, long long limit) {
            helper_runs.push_back(program + " " + args.at(0) + " " + args.at(1) + " " + std::to_string(limit));
            return 0;
        };
        qel_jox::QelLight::hooks().service_exe = [] { return std::string("/svc/QelOndurix"); };
        monitor = mirn::ipc::create<monitor_stub>(501);
    }
    void TearDown() override
    {
        // Every start the monitor took ends as its report would end it.
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> l(monitor->m);
            names = monitor->names;
        }
        for (const std::string &name : names)
            report_stopped(name, 0);
        run_until([] { return JOXMonitor::table_size() == 0; }, 5000);
        for (int i = 0; i < 3; ++i)
            run_until([] { return false; }, 20);
        monitor.reset();
        connection.reset();
        owner.reset();
        JOXMonitor::reset_hooks();
        qel_jox::QelLight::reset_hooks();
        qt_connection_test::TearDown();
    }
    // The monitor's "stopped" report of a start: exit code 1 with no text
    // is an accepted question, 0 a host's end.
    static void report_stopped(const std::string &name, int exit_code)
    {
        std::string p = jox_service::monitor_wire::stopped_packet({501, name, exit_code, ""}), command;
        long session = 0;
        jox_service::monitor_wire::pop_command_session(p, command, session);
        JOXMonitor::checkEvent(501, "stopped", p);
    }
    // The "notify_show" message to the client: selector, time-out.
    std::pair<long long, int> question_packet()
    {
        mirn::netbuf p = rpc->packet("data_2_cli");
        std::string id, word;
        mirn::netbuf message;
        mirn_packet<std::string>::pop(p, id);
        mirn_packet<mirn::netbuf>::pop(p, message);
        mirn_packet<std::string>::pop(message, word);
        int timeout = 0;
        long long selector = 0;
        mirn_packet<int>::pop(message, timeout);
        mirn_packet<long long>::pop(message, selector);
        EXPECT_EQ(word, "notify_show");
        return {selector, timeout};
    }
    void install_host()
    {
        write(install + "/QelLightFast", "#!/bin/sh\n");
        set_system_value("Qel Ondurix\\download_client", "false");
    }
    // The command line the host gets through the monitor.
    std::string host_line(const std::map<std::string, std::string> &info, const QString &args_old,
                          const QString &args, const QString &connect_id, const QString &server)
    {
        const size_t before = monitor->count("start");
        qel_jox::QelLight::startClient(QPointer<CtrlConnection>(connection.get()), "peer-1", info, "314159", "",
                                       args_old, args, connect_id, server);
        EXPECT_EQ(monitor->count("start"), before + 1);
        std::lock_guard<std::mutex> l(monitor->m);
        return monitor->starts.empty() ? std::string() : monitor->starts.back().command_line;
    }

    qel_jox::connection_def def{xstd::system};
    std::unique_ptr<registry_recorder> owner;
    std::unique_ptr<CtrlConnection> connection;
    test_connection *rpc = nullptr;
    mirn::ipc::server_ptr<monitor_stub> monitor;
    std::atomic<long> now{1000};
    std::vector<std::string> helper_runs;
};

TEST_F(SessionStart, ConsentOptionsComeFromTheClientOptionsOrTheClientsRequest)
{
    struct row {
        std::map<std::string, std::string> client_options;
        std::map<std::string, std::string> usr_info;
        std::string start_in;
        std::map<std::string, std::string> sent; // empty: no question
        long long selector;
    };
    const row rows[] = {
        {{{"notify_show", "false"}}, {{"co_id", "op1"}}, "", {}, 0},
        {{{"notify_show", "true"}, {"notify_allow_reject", "false"}, {"notify_reject_default", "true"},
          {"notify_timeout", "40"}},
         {{"co_id", "op1"}, {"username", "anna"}, {"notify_msg", "hi"}},
         "",
         {{"notify_show", "true"}, {"notify_allow_reject", "false"}, {"notify_reject_default", "false"},
          {"notify_timeout", "40"}, {"username", "anna"}, {"notify_msg", "hi"}},
         -1},
        {{}, {{"co_id", "op1"}, {"user_consent", "let me"}, {"user_consent_timeout", "5"}}, "7",
         {{"notify_show", "true"}, {"notify_allow_reject", "true"}, {"notify_reject_default", "true"},
          {"notify_timeout", "30"}, {"username", ""}, {"notify_msg", "let me"}},
         7},
        {{}, {{"co_id", "op1"}, {"user_consent", ""}, {"user_consent_timeout", "500"}}, "",
         {{"notify_show", "true"}, {"notify_allow_reject", "true"}, {"notify_reject_default", "true"},
          {"notify_timeout", "180"}, {"username", ""}, {"notify_msg", ""}},
         -1},
        {{}, {{"co_id", "op1"}, {"user_consent", "x"}, {"user_consent_timeout", "abc"}}, "",
         {{"notify_show", "true"}, {"notify_allow_reject", "true"}, {"notify_reject_default", "true"},
          {"notify_timeout", "30"}, {"username", ""}, {"notify_msg", "x"}},
         -1},
    };
    size_t questions = 0;
    for (const row &r : rows) {
        for (const char *key : {"notify_show", "notify_allow_reject", "notify_reject_default", "notify_timeout"})
            def.set_jox_client_option("", key, xstd::take(r.client_options, std::string(key)));
        const size_t frames_before = rpc->sent().size();
        connection->on_rpc_can_start_light("peer-1", r.usr_info, r.start_in);
        if (r.sent.empty()) {
            EXPECT_EQ(monitor->count("start"), questions);
            continue;
        }
        ++questions;
        ASSERT_EQ(monitor->count("start"), questions);
        std::map<std::string, std::string> sent;
        {
            std::lock_guard<std::mutex> l(monitor->m);
            sent = monitor->starts.back().options;
        }
        EXPECT_EQ(sent, r.sent);
        EXPECT_NE(monitor->starts.back().command_line.find("/QelOndurixQuestion\""), std::string::npos);
        EXPECT_GT(rpc->sent().size(), frames_before);
        rpc = last();
        EXPECT_EQ(question_packet().first, r.selector);
        // Only the message of the last question is looked at: clear them.
        started.clear();
        connection.reset(new CtrlConnection(owner.get(), def));
        connection->check_connect();
        ASSERT_EQ(started.size(), 1u);
        rpc = last();
    }
}

// A consent answer and a host's end that arrive while the relay link is
// down (before the reconnect) are dropped with a line each.
TEST_F(SessionStart, AnswersAfterALostLinkAreDroppedWithALine)
{
    install_host();
    def.set_jox_client_option("", "notify_show", "true");
    connection->on_rpc_can_start_light("peer-1", {{"co_id", "op1"}}, "");
    host_line({{"co_id", "op1"}}, "", "", "", "");
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> l(monitor->m);
        names = monitor->names;
    }
    ASSERT_EQ(names.size(), 2u);
    mirn_test::log_capture log;
    connection->on_rpc_broken();
    report_stopped(names[0], 1);
    report_stopped(names[1], 0);
    EXPECT_TRUE(run_until([] { return JOXMonitor::table_size() == 0; }, 5000));
    EXPECT_TRUE(run_until([&] { return log.has("control RPC gone: code of peer-1 not asked for"); }, 5000))
        << log.all();
    EXPECT_TRUE(run_until([&] { return log.has("control RPC gone: start status for peer-1 not sent"); }, 5000))
        << log.all();
}

TEST_F(SessionStart, TheInstalledHostsCommandLineRows)
{
    install_host();
    const std::string host = install + "/QelLightFast";
    const std::string tail = " --grid-conf \"Grid One\" --status-path \"" + root +
                             "/Library/QelRuntime/status\" --external-gui \"/svc/QelOndurix\"";
    struct row {
        QString args_old, args, connect_id, server;
        std::string line;
    };
    const row rows[] = {
        {"", "", "", "",
         "--wait-for-exit --auto-close --qeljox --connect 314159 --on-connect 'desktop?show&control&restart=begin'  " +
             tail},
        {"", "", "42", "relay.example:443",
         "--wait-for-exit --auto-close --qeljox --connect 314159 --on-connect 'desktop?show&control&norestart=all' "
         "--proxy-address-hint relay.example:443  " +
             tail},
        {"--on-load main?x --password p", "--on-connect \"chat?open\" --grid-conf other", "", "",
         "--wait-for-exit --auto-close --qeljox --connect 314159 --on-connect 'desktop?show&control&restart=begin' "
         "--on-load \"main?x\" --on-connect \"chat?open\"" +
             tail},
        {"", "--on-connect \"main?headless=true\"", "", "",
         "--wait-for-exit --auto-close --qeljox --connect 314159 --on-connect 'desktop?show&control&restart=begin'  "
         "--on-connect \"main?hless=false\"" +
             tail},
    };
    for (const row &r : rows) {
        const std::string line = host_line({{"co_id", "op1"}}, r.args_old, r.args, r.connect_id, r.server);
        EXPECT_EQ(line, "\"" + host + "\" " + r.line) << r.args.toStdString();
    }
    // The host writes its status files as the console's user: the folder
    // made for it is the shared sticky one.
    std::filesystem::remove_all(root + "/Library/QelRuntime/status");
    host_line({{"co_id", "op1"}}, "", "", "", "");
    EXPECT_EQ(std::filesystem::status(root + "/Library/QelRuntime/status").permissions(), std::filesystem::perms(01777));
    // The restart helper ran before each start, with its limit.
    ASSERT_EQ(helper_runs.size(), std::size(rows) + 1);
    EXPECT_EQ(helper_runs[0], install + "/kvsc_daemon --service-check --service-install 60");
}

TEST_F(SessionStart, PerClientOptionsShapeTheStart)
{
    install_host();
    def.set_jox_client_option("op1", "recording_path", "/rec/my files");
    def.set_jox_client_option("", "black_screen", "true");
    def.set_jox_client_option("", "lock_computer", "false");
    const std::string line = host_line({{"co_id", "op1"}}, "", "", "", "");
    EXPECT_NE(line.find("--on-connect \"recording?record=silent&allow_stop=false&location=%2frec%2fmy+files\" "
                        "--on-connect \"desktop?black=true\""),
              std::string::npos)
        << line;
    {
        std::lock_guard<std::mutex> l(monitor->m);
        EXPECT_EQ(monitor->starts.back().options.at("lock_computer"), "false");
    }
    // A native entry locks the screen first; the console never passes to
    // the login window here, so nothing starts.
    qel_jox::QelLight::startClient(QPointer<CtrlConnection>(connection.get()), "peer-1",
                                   {{"co_id", "op1"}, {"native_auth", "true"}}, "314159", "", "", "", "", "");
    EXPECT_EQ(monitor->count("lock"), 1u);
    EXPECT_EQ(monitor->count("start"), 1u);
}

TEST_F(SessionStart, AnAllowedHeadlessRequestRunsTheHostAsAChildWithoutTheHelper)
{
    install_host();
    write(install + "/QelLightFast", "#!/bin/sh\nexit 0\n");
    set_system_value("Qel Ondurix\\download_client", "true");
    def.set_jox_client_option("", "allow_headless", "true");
    start_flag("2017-12-28 start headless process in background osx", true);
    qel_jox::QelLight::startClient(QPointer<CtrlConnection>(connection.get()), "peer-1", {{"co_id", "op1"}},
                                   "314159", "", "", "--on-connect \"main?headless=true\"", "", "");
    ASSERT_TRUE(run_until([&] { return connection->findChildren<qel_jox::QelLight *>().isEmpty(); }, 10000));
    EXPECT_EQ(monitor->count("start"), 0u);
    EXPECT_TRUE(helper_runs.empty());
}

TEST_F(SessionStart, AnOldSystemRefusesANativeStartItCannotLock)
{
    install_host();
    write(root + "/System/Library/CoreServices/SystemVersion.plist",
          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductVersion</key><string>10.9.5</string>"
          "</dict></plist>");
    start_flag("2018-09-12 disable lock_computer and native_only on osx 10.09 and less", true);
    qel_jox::QelLight::startClient(QPointer<CtrlConnection>(connection.get()), "peer-1",
                                   {{"co_id", "op1"}, {"native_auth", "true"}}, "314159", "", "", "", "", "");
    ASSERT_TRUE(run_until([&] { return connection->findChildren<qel_jox::QelLight *>().isEmpty(); }, 10000));
    EXPECT_EQ(monitor->count("start"), 0u);
}

TEST_F(SessionStart, ErrorTextsFillTheirMarkersAndTheServiceOnlyLogs)
{
    qel_jox::control_rpc::g_server_mode = false;
    std::vector<std::pair<QString, QString>> shown;
    CtrlConnection::hooks().warn = [&](const QString &title, const QString &text) { shown.emplace_back(title, text); };
    connection->on_rpc_handle_error_code("remote_msg", {"ctx"});
    EXPECT_TRUE(shown.empty());
    connection->on_rpc_handle_error_code("remote_msg", {"ctx", "%2 then %1", "a", "b"});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Message from remote computer");
    EXPECT_EQ(shown[0].second, "b then a");
    // The server's address fills the title as text, never as markup.
    qel_jox::connection_def marked = stored_def("Grid One");
    marked.set_grid_setting("Qel Ondurix::address", "<b>x</b>&amp;:1");
    connection.reset(new CtrlConnection(owner.get(), marked));
    connection->on_rpc_handle_error_code("show_error", {"ctx", "<i>hi</i>"});
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].first, "Message from <b>x</b>&amp;:1");
    EXPECT_EQ(shown[1].second, "<i>hi</i>");
    qel_jox::control_rpc::g_server_mode = true;
    connection->on_rpc_handle_error_code("remote_msg", {"ctx", "x"});
    EXPECT_EQ(shown.size(), 2u);
}

TEST_F(SessionStart, ThePasswordAnswerIsTheChallengeResponse)
{
    qel_jox::control_rpc::g_server_mode = false;
    struct row {
        std::map<std::string, std::string> request;
        std::map<std::string, std::string> answer;
    };
    const std::string challenge(16, 'c');
    const row rows[] = {
        {{{"conid", "r1"}, {"chmd5", challenge}, {"password", "pw"}, {"notify_message", "n"}},
         {{"chmd5", mirn::get_md5(challenge + mirn::get_md5("pw"))}, {"notify_message", "n"}}},
        {{{"conid", "r1"}, {"chmd5", challenge}, {"password", "typed"},
          {"password_md5", ondurix_test::hex_of(mirn::get_md5("stored"))}},
         {{"chmd5", mirn::get_md5(challenge + mirn::get_md5("stored"))}}},
        {{{"conid", "r1"}, {"user_consent", "1"}, {"chmd5", challenge}}, {{"user_consent", "1"}}},
    };
    size_t n = 0;
    for (const row &r : rows) {
        connection->send_jox_password(r.request);
        mirn::netbuf p = rpc->packet("data_2_srv", n++);
        std::string id, word;
        mirn::netbuf message;
        std::map<std::string, std::string> answer;
        mirn_packet<std::string>::pop(p, id);
        mirn_packet<mirn::netbuf>::pop(p, message);
        mirn_packet<std::string>::pop(message, word);
        mirn_packet<std::map<std::string, std::string>>::pop(message, answer);
        EXPECT_EQ(id, "r1");
        EXPECT_EQ(word, "connect");
        EXPECT_EQ(answer, r.answer);
    }
    // Without a remote computer's id the user cancelled: nothing is sent.
    std::vector<std::pair<QString, QString>> shown;
    CtrlConnection::hooks().warn = [&](const QString &title, const QString &text) { shown.emplace_back(title, text); };
    connection->send_jox_password({{"chmd5", challenge}, {"password", "pw"}});
    EXPECT_TRUE(rpc->packet("data_2_srv", n).empty());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].second, "User canceled connection to remote computer.");
}

// The viewer's output file: word 1 replaces the code, words 2 and 3 go to
// the server, word 4 is the remote computer's server address; a file that
// is not this user's plain file is not read.
TEST_F(SessionStart, TheViewersOutputFileShapesSessionStartAndCode)
{
    qel_jox::control_rpc::g_server_mode = false;
    struct row {
        const char *name;
        std::string content; // "@link" makes a link to a file holding "6666 a b c"
        std::vector<std::string> session_start;
        std::string code, word2, server;
    };
    const row rows[] = {
        {"four", "9999 w2 w3 srv:1\n", {"w2", "w3"}, "9999", "w2", "srv:1"},
        {"two", "7777 w2", {"w2", ""}, "7777", "w2", ""},
        {"one", "8888", {}, "8888", "", ""},
        {"empty", "", {}, "111", "", ""},
        {"link", "@link", {}, "111", "", ""},
    };
    size_t starts = 0, n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = root + "/tmp/out-" + r.name + ".qel";
        if (r.content == "@link") {
            write(root + "/tmp/target", "6666 a b c");
            ASSERT_EQ(::symlink((root + "/tmp/target").c_str(), path.c_str()), 0);
        } else {
            write(path, r.content);
        }
        auto *light = new qel_jox::QelLight(QPointer<CtrlConnection>(connection.get()), "r1");
        light->output_file = QString::fromStdString(path);
        light->code("111");
        if (!r.session_start.empty()) {
            mirn::netbuf p = rpc->packet("session_start", starts++);
            std::string client, word2, word3;
            mirn_packet<std::string>::pop(p, client);
            mirn_packet<std::string>::pop(p, word2);
            mirn_packet<std::string>::pop(p, word3);
            EXPECT_EQ(client, "r1");
            EXPECT_EQ((std::vector<std::string>{word2, word3}), r.session_start);
        }
        mirn::netbuf p = rpc->packet("data_2_srv", n++);
        std::string id, word, code, boot, boot_custom, word2, args, session, server;
        bool flag = false;
        mirn::netbuf message;
        mirn_packet<std::string>::pop(p, id);
        mirn_packet<mirn::netbuf>::pop(p, message);
        for (std::string *field : {&word, &code, &boot})
            mirn_packet<std::string>::pop(message, *field);
        mirn_packet<bool>::pop(message, flag);
        for (std::string *field : {&boot_custom, &word2, &args, &session, &server})
            mirn_packet<std::string>::pop(message, *field);
        EXPECT_EQ(word, "code");
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(word2, r.word2);
        EXPECT_EQ(server, r.server);
        // The file is gone once read; a link is removed, its target kept.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        delete light;
    }
    EXPECT_TRUE(rpc->packet("session_start", starts).empty());
    EXPECT_TRUE(std::filesystem::exists(root + "/tmp/target"));
}

} // namespace
