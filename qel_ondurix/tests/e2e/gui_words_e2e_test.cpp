// Grants, token resolution and upgrades of the GUI end to end against the
// stand-in relay's control server (and its second instance on 127.0.0.2 for
// a second grid), under a temporary system root: the command words through
// the built program's GUI mode; token requests and upgrade rounds, which the
// product starts from its windows, through the harness program.
#include "../install_tree.h"
#include "program_run.h"

#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_token.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/unixtime.h>
#include <net/net_test_support.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

// Named, so that the unity build keeps these helpers apart from the other
// end-to-end tests' ones.
namespace gui_words_e2e {

using strings = std::vector<std::string>;

size_t count_in(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class GuiWordsE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        tree = std::make_unique<ondurix_test::install_tree>(
            ondurix_test::install_paths{QEL_ONDURIX_PROGRAM, QEL_STARTER, ARGV_RECORDER, FAKE_SUDO, FAKE_OPEN});
        root = tree->root;
        install = tree->install;
        std::filesystem::create_directories(root + "/programs");
        // The home the built program gets, so that both see one user store.
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home/user").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
    }
    void TearDown() override
    {
        program.reset();
        relay.reset();
        unsetenv("QEL_SYSTEM_ROOT");
        tree.reset();
    }
    // `server`: the control server's keys; `more`: further scenario keys.
    void start_relay(const std::string &server, const std::string &more = "")
    {
        const std::string scenario =
            R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                "jox": {"server": )" + server + "}" + more + "}";
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario);
        ASSERT_GT(relay->port, 0);
    }
    // What reaching the stand-in needs in a store: its certificate and a
    // direct connection.
    void reachable(xstd::StorageLocation where, const std::string &name, const std::string &address = "")
    {
        qel_jox::connection_def def(where);
        def.grid_conf = name;
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        if (!address.empty())
            def.set_grid_setting("Qel Ondurix::address", address);
    }
    std::string address(const char *host = "127.0.0.1") const
    {
        return std::string(host) + ":" + std::to_string(relay->port);
    }
    // The built program with these command words, as root: its exit status
    // (-1 when it did not end in time).
    int run_words(const strings &words, int timeout_s = 90)
    {
        ondurix_test::program_run run(*tree, words, "");
        return run.wait(timeout_s * 1000);
    }
    std::string gui_log() const { return mirn_test::read_file(install + "/jox_gui.out"); }
    void start_harness(const strings &args)
    {
        strings all = {install};
        all.insert(all.end(), args.begin(), args.end());
        program = std::make_unique<relay_e2e::line_child>(GUI_WORDS_HARNESS, all);
    }
    // The first printed line that starts with `head`, without it; "<none>"
    // when none came in time.
    std::string printed(const std::string &head, int seconds = 60)
    {
        std::string got = "<none>";
        program->wait(
            [&](const strings &lines) {
                for (const std::string &l : lines)
                    if (l.rfind(head, 0) == 0) {
                        got = l.substr(head.size());
                        return true;
                    }
                return false;
            },
            seconds);
        return got;
    }
    std::string harness_log() const { return mirn_test::read_file(install + "/harness.log"); }
    std::string said() const
    {
        std::string out;
        if (program)
            for (const std::string &l : program->lines())
                out += l + "\n";
        return out + "--- log\n" + harness_log() + gui_log() + "--- relay\n" + (relay ? relay->logged() : "");
    }

    std::unique_ptr<ondurix_test::install_tree> tree;
    std::string root, install;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<relay_e2e::line_child> program;
};

class GrantE2E : public GuiWordsE2E {};

TEST_F(GrantE2E, SilentGrantWritesTheGridSendsTheGrantWithItsTagsAndQuitsOnTheConfirmation)
{
    start_relay("{}");
    reachable(xstd::system, "Grid One");
    const std::string token = jox::encode_token_data_url(
        {{"uid", "u9"}, {"gcf", "Grid One"}, {"gid", "G1"}, {"s", address()}, {"u", "anna"}, {"f", "Anna A"}});
    ASSERT_EQ(run_words({"grant_silent", token, "grant_password", "pw-e2e-55", "tags", "a;b"}), 0) << said();

    qel_jox::connection_def def(xstd::system);
    def.grid_conf = "Grid One";
    EXPECT_EQ(def.get_grid_setting("grid_id"), "G1");
    EXPECT_EQ(def.get_grid_setting("Qel Ondurix::address"), address());
    EXPECT_EQ(def.get_grid_setting("Qel Ondurix::enabled"), "true");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\enabled"), "true") << "remote access is on";
    const std::string relayed = relay->logged();
    ASSERT_EQ(count_in(relayed, R"("command": "grant")"), 2u) << "one request, one answer\n" << said();
    EXPECT_LT(relayed.find(R"("command": "register")"), relayed.find(R"("command": "grant")")) << said();
    const std::string grant_line = relayed.substr(relayed.find(R"("command": "grant")"));
    EXPECT_NE(grant_line.substr(0, grant_line.find('\n')).find("tags"), std::string::npos) << grant_line;
    qel_jox::string_set clients;
    def.load_jox_clients(clients);
    EXPECT_EQ(clients, qel_jox::string_set{"client-1"});
    EXPECT_EQ(def.get_jox_client_option("client-1", "chmd5_conn"), mirn::get_md5(std::string("pw-e2e-55")));
    struct stat st {};
    const std::string verifier = xstd::get_config_dir_ex(
        xstd::system, def.get_grid_conf() + "\\" + qel_jox::connection_def::client_option("client-1", "chmd5_conn"));
    ASSERT_EQ(::stat(verifier.c_str(), &st), 0) << verifier;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(gui_log().find("granting access to " + token), std::string::npos) << said();
    // Without graphical access the access password's dialog cannot show:
    // declined, and the run goes on.
    EXPECT_NE(gui_log().find("no dialog without graphical access: Access Password declined"), std::string::npos);
    // The password reaches no log nor any other file but the relay's own.
    for (const auto &e : std::filesystem::recursive_directory_iterator(tree->base)) {
        if (!e.is_regular_file() || e.path().filename() == "relay.log" || e.path().extension() == ".json")
            continue;
        EXPECT_EQ(mirn_test::read_file(e.path().string()).find("pw-e2e-55"), std::string::npos) << e.path();
    }
}

TEST_F(GrantE2E, InvalidTokenEndsTheSilentRunWithSixtyFour)
{
    const std::string token = jox::encode_token_data_url({{"uid", "u9"}, {"gcf", "Grid One"}, {"s", "x"}, {"u", "a"}});
    EXPECT_EQ(run_words({"grant_silent", token}, 30), 64) << gui_log();
    EXPECT_FALSE(xstd::exists_config_storage(xstd::system, "Grid\\Grid One"));
}

class TokenE2E : public GuiWordsE2E {};

TEST_F(TokenE2E, LoginAndJoinTokenEachGiveTheirToken)
{
    start_relay(R"({"users": {"anna": "s3cret-77"},
                    "lists": {"token_list": [{"token": "user-token-1"}, {"token": "user-token-2"}]},
                    "resolved": {"J-55": [{"token": "joined-token"}]}, "unknown_codes": "error"})");
    reachable(xstd::user, "Grid One", address());
    struct row {
        strings args;
        const char *token;
    } rows[] = {
        {{"token", "login", "Grid One", "anna", "s3cret-77"}, "user-token-1"},
        {{"token", "login", "Grid One", "anna", "wrong"}, ""},
        {{"token", "join", "Grid One", "J-55"}, "joined-token"},
        {{"token", "join", "Grid One", "J-00"}, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[1] + " " + r.args.back());
        start_harness(r.args);
        EXPECT_EQ(printed("token "), r.token) << said();
        program.reset();
    }
    EXPECT_EQ(harness_log().find("s3cret-77"), std::string::npos) << "the password reaches no log";
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.path().filename() == "relay.log" || e.path().extension() == ".json")
            continue;
        EXPECT_EQ(mirn_test::read_file(e.path().string()).find("s3cret-77"), std::string::npos) << e.path();
    }
}

class UpgradeE2E : public GuiWordsE2E {};

TEST_F(UpgradeE2E, RoundOverTwoServersDownloadsTheNewestWithNotes)
{
    const std::string bytes_30 = "program of revision 30\n" + std::string(70000, 'x');
    std::ofstream(root + "/programs/up30.bin", std::ios::binary) << bytes_30;
    std::ofstream(root + "/programs/up20.bin", std::ios::binary) << "revision 20";
    const auto entry = [](const char *revision, const char *file) {
        return std::string(R"({"type": "zipconf", "name": "Qel Ondurix", "version": "4.5.)") + revision +
               R"(", "release_date": "2030-01-01", "branch": "beta", "revision": ")" + revision +
               R"(", "cp_protocol": "10-30", "module_protocol": "*", "client_protocol": "*", "file_name": ")" +
               file + R"("})";
    };
    start_relay(R"({"upgrades": [)" + entry("30", "up30.bin") + R"(], "program_info": {"channel": "beta"}, "signed": {"parts": 3}})",
                R"(, "programs": {"dir": ")" + root + R"(/programs", "piece": 16384},
                    "second_instance": {"connection_data": {"grid_id": "G2", "grid_name": "Grid Two"},
                        "jox": {"server": {"cp_protocol": "1-5", "upgrades": [)" + entry("20", "up20.bin") + "]}}}");
    for (const auto &[name, gid, host] : {std::tuple{"Grid One", "G1", "127.0.0.1"}, std::tuple{"Grid Two", "G2", "127.0.0.2"}}) {
        qel_jox::connection_def def(gid, name, "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", address(host));
        def.save_jox_clients({"op1"}, false);
        reachable(xstd::system, name);
        reachable(xstd::user, name);
    }
    start_harness({"upgrade"});
    const std::string got = printed("upgrade ", 90);
    EXPECT_EQ(got, std::to_string(bytes_30.size()) + " " + xstd::hexcode(xstd::get_md5(bytes_30)))
        << "the digest-checked package of the newest revision";
    ASSERT_TRUE(program->wait_line("info package=Qel Ondurix(4.5.30) released 2030-01-01 branch beta revision 30"))
        << said();
    ASSERT_TRUE(program->wait_line(
        "info servers=[]Note: the update will disable connections following servers: <_arg _T=\"servers\">Grid "
        "Two</_arg>."))
        << said();
    for (const std::string &l : program->lines())
        EXPECT_NE(l.rfind("info computers=", 0), 0u) << "every remote computer keeps its protocol: " << l;
    EXPECT_NE(harness_log().find("server Grid Two would not be accessible"), std::string::npos) << said();
}

} // namespace gui_words_e2e
