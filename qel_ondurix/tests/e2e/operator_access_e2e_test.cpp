// An operator's visit end to end: the service-mode program around one
// control connection (its sink playing the Qt side, the session client
// started through the launcher) against the stand-in relay's control server
// and client bridge, the operator a control client of its own (operator_sim
// --control), and a remote computer (operator_sim --remote-computer) that
// the program's user-store connection reaches as a client.
#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/unixtime.h>
#include <net/net_test_support.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using strings = std::vector<std::string>;

bool has_part(const strings &lines, const std::string &part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

size_t count_parts(const strings &lines, const std::string &part)
{
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.find(part) != std::string::npos; }));
}

std::string ondurix_test_hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class OperatorAccessE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("operator-access-e2e");
        ASSERT_FALSE(root.empty());
        install = root + "/install/Qel Ondurix";
        for (const std::string &d : {install, root + "/etc", root + "/tmp", root + "/fake", root + "/programs",
                                     root + "/operator", root + "/remote"})
            std::filesystem::create_directories(d);
        std::ofstream(root + "/programs/light.bin") << std::string(10000, 'L');
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario());
        ASSERT_GT(relay->port, 0);
        for (xstd::StorageLocation where : {xstd::system, xstd::user}) {
            qel_jox::connection_def def("G1", "Grid One", "", where);
            def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port));
            def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
            def.set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        }
        system_def().save_jox_clients({"anna"}, false);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\password", mirn::get_md5("hunter2"), xstd::file);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
    }
    void TearDown() override
    {
        remote.reset();
        op.reset();
        probe.reset();
        relay.reset();
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    static qel_jox::connection_def system_def() { return qel_jox::connection_def("G1", "Grid One", "", xstd::system); }
    std::string scenario() const
    {
        return R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                   "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                   "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                   "programs": {"dir": ")" + root + R"(/programs"},
                   "jox": {"server": {}}})";
    }
    // The program, registered; `uid` is the computer's id at the relay.
    void start_probe()
    {
        probe = std::make_unique<relay_e2e::line_child>(ACCESS_PROBE,
                                                        strings{install, "Grid One", FAKE_SESSION_CLIENT});
        ASSERT_TRUE(probe->wait_line("registered(true)")) << said();
        uid = xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\uid");
        ASSERT_FALSE(uid.empty());
    }
    // The operator "anna", its passwords in an owner-only file.
    void start_operator(const strings &more = {})
    {
        const std::string secrets = root + "/operator/passwords";
        std::ofstream(secrets) << "global hunter2\none 0 first-one\n";
        ASSERT_EQ(::chmod(secrets.c_str(), 0600), 0);
        strings args = {"--control", "--port=" + std::to_string(relay->port), "--root=" + root + "/operator",
                        "--certs=" + root, "--user=anna", "--password-file=" + secrets};
        args.insert(args.end(), more.begin(), more.end());
        op = std::make_unique<relay_e2e::line_child>(OPERATOR_SIM, args);
        ASSERT_TRUE(op->wait_line(R"({"event":"reply","kind":"ok","command":"protocol"})")) << said();
    }
    bool op_saw(const std::string &part, size_t n = 1, int seconds = 30)
    {
        return op->wait([&](const strings &all) { return count_parts(all, part) >= n; }, seconds);
    }
    bool probe_saw(const std::string &part, size_t n = 1, int seconds = 30)
    {
        return probe->wait([&](const strings &all) { return count_parts(all, part) >= n; }, seconds);
    }
    std::string history() { return mirn_test::read_file(install + "/sessions.xml"); }
    std::string said()
    {
        std::string out = "--- probe\n";
        for (const std::string &l : probe ? probe->lines() : strings())
            out += l + "\n";
        out += "--- operator\n";
        for (const std::string &l : op ? op->lines() : strings())
            out += l + "\n";
        out += "--- remote\n";
        for (const std::string &l : remote ? remote->lines() : strings())
            out += l + "\n";
        return out + "--- log\n" + mirn_test::read_file(install + "/probe.log");
    }

    std::string root, install, uid;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<relay_e2e::line_child> probe, op, remote;
};

TEST_F(OperatorAccessE2E, PasswordRoadStartsTheSessionClientThroughTheLauncher)
{
    ASSERT_NO_FATAL_FAILURE(start_probe());
    ASSERT_NO_FATAL_FAILURE(start_operator());
    op->say("connect " + uid + " password");
    ASSERT_TRUE(op_saw(R"({"event":"password","peer":")" + uid)) << said();
    ASSERT_TRUE(op_saw(R"({"event":"getcode")")) << said();
    EXPECT_TRUE(has_part(op->lines(), R"("answered":true)")) << said();
    EXPECT_TRUE(probe_saw("can_start_light(peer-")) << said();
    op->say("code " + uid + " 314159");
    ASSERT_TRUE(probe_saw("use_code(peer-")) << said();
    EXPECT_TRUE(has_part(probe->lines(), ",314159)")) << said();
    ASSERT_TRUE(probe_saw("light_code(4711)")) << said();
    ASSERT_TRUE(probe_saw("light_done(true)")) << said();
    ASSERT_TRUE(op_saw(R"({"event":"send_start","peer":")" + uid + R"(","result":"ok"})")) << said();
    // The client got the code as one argument.
    EXPECT_NE(mirn_test::read_file(root + "/fake/session_client.args").find("--connect\t314159"), std::string::npos);
    ASSERT_TRUE(net_test::eventually([&] { return history().find("<id>light</id>") != std::string::npos; }, 10000))
        << history();
    const std::string h = history();
    for (const char *id : {"<id>connect</id>", "<id>code</id>", "<id>light</id>"})
        EXPECT_NE(h.find(id), std::string::npos) << id << "\n" << h;
}

TEST_F(OperatorAccessE2E, AOneTimePasswordWorksOnce)
{
    std::string list;
    mirn_packet<std::vector<std::string>>::push(list, {mirn::get_md5("first-one")});
    system_def().set_jox_client_option("", "chmd5_one", list);
    ASSERT_NO_FATAL_FAILURE(start_probe());
    ASSERT_NO_FATAL_FAILURE(start_operator());
    op->say("connect " + uid + " one");
    ASSERT_TRUE(op_saw(R"({"event":"getcode")")) << said();
    EXPECT_TRUE(has_part(op->lines(), R"("chmd5_one":"0")")) << said();
    op->say("disconnect " + uid);
    op->say("connect " + uid + " one");
    // Every one-time password is used: the challenge names none, and the
    // operator has nothing to answer with.
    ASSERT_TRUE(op_saw(R"("answered":false)")) << said();
    strings challenges;
    for (const std::string &l : op->lines())
        if (l.find(R"({"event":"password")") != std::string::npos)
            challenges.push_back(l);
    ASSERT_FALSE(challenges.empty());
    EXPECT_EQ(challenges.back().find("chmd5_one"), std::string::npos) << said();
    EXPECT_EQ(count_parts(op->lines(), R"({"event":"getcode")"), 1u) << said();
}

TEST_F(OperatorAccessE2E, TheSixthCheckOfOneClientIsDisabled)
{
    ASSERT_NO_FATAL_FAILURE(start_probe());
    ASSERT_NO_FATAL_FAILURE(start_operator({"--knobs=wrong-answer"}));
    // Each connect is two checks: the first asks, the wrong answer fails.
    for (size_t round = 1; round <= 2; ++round) {
        op->say("connect " + uid + " password");
        ASSERT_TRUE(op_saw(R"({"event":"password")", 2 * round)) << said();
    }
    op->say("connect " + uid + " password");
    ASSERT_TRUE(op_saw(R"({"event":"disabled")")) << said();
    const strings lines = op->lines();
    EXPECT_EQ(count_parts(lines, R"({"event":"password")"), 5u) << said();
    EXPECT_FALSE(has_part(lines, R"({"event":"getcode")")) << said();
}

TEST_F(OperatorAccessE2E, AMacFilterRefusesThatMacOnly)
{
    system_def().set_jox_client_option("", "access_filters", "deny_mac 02:00:00:00:00:01; allow_all");
    ASSERT_NO_FATAL_FAILURE(start_probe());
    ASSERT_NO_FATAL_FAILURE(start_operator());
    op->say("connect " + uid + " password mac=02:00:00:00:00:01");
    ASSERT_TRUE(op_saw(R"({"event":"message","peer":")" + uid +
                       R"(","text":"[]Access filters do not allow you to access this computer.")"))
        << said();
    EXPECT_FALSE(has_part(op->lines(), R"({"event":"password")")) << said();
    op->say("connect " + uid + " password mac=02:00:00:00:00:02");
    EXPECT_TRUE(op_saw(R"({"event":"getcode")")) << said();
    EXPECT_NE(history().find("02:00:00:00:00:01"), std::string::npos) << history();
}

// Consent and native entry lead to a session start, never to the password
// requests: those get the challenge until a password answers.
TEST_F(OperatorAccessE2E, ConsentOrNativeEntryLeavesRequestsBehindThePassword)
{
    system_def().set_jox_client_option("", "user_consent", "true");
    system_def().set_jox_client_option("anna", "native_only", "true");
    // Native entry on by its flag, offered without asking the server.
    const std::string flags = "Qel Ondurix\\flags/";
    xstd::set_config_string_ex(xstd::system, flags + flag::impl::desc_to_key("2017-12-11 enable native authentication"),
                               "true", xstd::file);
    xstd::set_config_string_ex(
        xstd::system, flags + flag::impl::desc_to_key("2018-08-08 get native authentication from server"), "false",
        xstd::file);
    ASSERT_NO_FATAL_FAILURE(start_probe());
    ASSERT_NO_FATAL_FAILURE(start_operator());
    int round = 0;
    for (const char *entry : {"consent please let me in", "native"}) {
        SCOPED_TRACE(entry);
        ++round;
        op->say("connect " + uid + " " + entry);
        ASSERT_TRUE(op_saw(R"({"event":"connect_info")", size_t(round))) << said();
        for (const char *request : {"exec", "file"}) {
            op->say("rpc2 " + uid + " " + request);
            ASSERT_TRUE(op_saw(R"("command":")" + std::string(request) + R"(","status":1,"refusal":"password")",
                               size_t(round)))
                << said();
        }
        op->say(std::string("auth ") + uid + " " + (round == 1 ? "consent" : "native"));
        ASSERT_TRUE(op_saw(R"("command":"auth","status":1,"refusal":"password")", size_t(round))) << said();
        op->say("disconnect " + uid);
    }
    op->say("auth " + uid + " password exec");
    ASSERT_TRUE(op_saw(R"("command":"auth","status":0)")) << said();
    op->say("rpc2 " + uid + " exec");
    ASSERT_TRUE(op_saw(R"("command":"exec","status":0,"payload":")" + ondurix_test_hex("exec-ok") + "\"")) << said();
}

TEST_F(OperatorAccessE2E, ARefusedConsentSendsNoGetcode)
{
    system_def().set_jox_client_option("", "user_consent", "true");
    ASSERT_NO_FATAL_FAILURE(start_probe());
    probe->say("consent refuse");
    ASSERT_NO_FATAL_FAILURE(start_operator());
    op->say("connect " + uid + " consent may I");
    ASSERT_TRUE(op_saw(R"({"event":"message","peer":")" + uid + R"(","text":"The user refused the connection.")"))
        << said();
    EXPECT_TRUE(probe_saw("can_start_light(peer-")) << said();
    EXPECT_FALSE(has_part(op->lines(), R"({"event":"getcode")")) << said();
}

TEST_F(OperatorAccessE2E, ACodeWhileConsentIsPendingStartsNothing)
{
    system_def().set_jox_client_option("", "user_consent", "true");
    ASSERT_NO_FATAL_FAILURE(start_probe());
    probe->say("consent hold");
    ASSERT_NO_FATAL_FAILURE(start_operator());
    op->say("connect " + uid + " consent may I");
    ASSERT_TRUE(op_saw(R"("consent_pending":true)")) << said();
    ASSERT_TRUE(probe_saw("can_start_light(peer-")) << said();
    op->say("code " + uid + " 271828");
    ASSERT_TRUE(net_test::eventually([&] { return history().find("<reason>protocol</reason>") != std::string::npos; },
                                     10000))
        << history();
    EXPECT_FALSE(has_part(probe->lines(), "use_code(")) << said();
}

TEST_F(OperatorAccessE2E, AProgramRequestStreamsOnThePrograms)
{
    ASSERT_NO_FATAL_FAILURE(start_probe());
    probe->say("program light.bin peer-7");
    ASSERT_TRUE(net_test::eventually([&] {
        return relay->logged().find(R"("event": "programs-done", "id": "light.bin", "sent": 10000)") != std::string::npos;
    }, 20000)) << relay->logged();
    EXPECT_TRUE(probe_saw("download_status(light.bin,")) << said();
}

TEST_F(OperatorAccessE2E, TheUserStoreConnectionIsARemoteComputersClient)
{
    ASSERT_NO_FATAL_FAILURE(start_probe());
    remote = std::make_unique<relay_e2e::line_child>(
        OPERATOR_SIM, strings{"--remote-computer", "--uid=uid-remote", "--port=" + std::to_string(relay->port),
                              "--root=" + root + "/remote", "--certs=" + root,
                              "--on-connect=password,getcode,send_start:failed"});
    ASSERT_TRUE(remote->wait_line(R"({"event":"reply","kind":"ok","command":"register"})")) << said();
    // The user-store connection comes up beside the registered one, not
    // before it: a request sent before its channel exists is lost.
    ASSERT_TRUE(probe_saw("user:protocol_ok(")) << said();
    probe->say("remote uid-remote");
    ASSERT_TRUE(probe_saw("user:jox_password(uid-remote,{chmd5=")) << said();
    ASSERT_TRUE(probe_saw("user:get_code(uid-remote)")) << said();
    ASSERT_TRUE(probe_saw("user:handle_error_code(remote_msg,[qel_jox,Remote computer cannot start Qel Light Client.])"))
        << said();
    // The remote computer prints the connect before it answers, but its
    // output is read on another thread than the probe's.
    EXPECT_TRUE(remote->wait([](const strings &all) { return has_part(all, R"("command":"connect")"); })) << said();
}

} // namespace
