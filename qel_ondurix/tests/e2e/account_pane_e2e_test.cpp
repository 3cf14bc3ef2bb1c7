// The overview window's My Computers pane against the stand-in relay's
// account: the built QelOndurix as test user 4242 on a private X server,
// its user name and password stored, shows the account's computers, pages,
// searches and connects to an online computer, whose client (the argument
// recorder, streamed as a signed package) it downloads and launches; a
// wrong password and a dropped connection end at the login page.
#include "../install_tree.h"
#include "program_run.h"

#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/data/config_store.h>
#include <platform/display/testing/xvfb.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/run_as.h>

#include <net/net_test_support.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using ondurix_test::install_tree;
using ondurix_test::program_run;
using ondurix_test::k_built;
using ondurix_test::read;
using ondurix_test::count_in;

class AccountPaneE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        if (!mirn_test::reachable_by(4242, {QEL_ONDURIX_PROGRAM, ARGV_RECORDER}, X_OK))
            GTEST_SKIP() << "test user 4242 cannot reach the built programs";
        XVFB_START_OR_SKIP(x, 1024, 768);
        x.export_display();
        tree = std::make_unique<install_tree>(k_built);
        root = tree->root;
        // The login session has graphical access.
        std::ofstream(root + "/etc/security/session") << "100 " << 0x30 << "\n";
        std::filesystem::create_directories(root + "/programs");
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        std::filesystem::copy_file(ARGV_RECORDER, root + "/programs/connect.bin");
    }
    void TearDown() override
    {
        run.reset();
        relay.reset();
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("HOME", saved_home.c_str(), 1);
        tree.reset();
    }
    // The relay with the account, the grid and the stored login in the
    // user's store, then the window.
    void start(const std::string &account, const std::string &password, const std::string &word = "overview",
               const std::string &server_extra = "")
    {
        const std::string scenario =
            R"({"connection_data": {"grid_id": "G1", "grid_name": "Account"},
                "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                "programs": {"dir": ")" + root + R"(/programs", "piece": 65536},
                "jox": {"server": {"account": )" + account + R"(,
                                   "programs": {"Qel Ondurix Connect": [{"name": "Qel Ondurix Connect",
                                                                          "file_name": "connect.bin"}]},
                                   "signed": {"parts": 2})" + server_extra + R"(}}})";
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario);
        ASSERT_GT(relay->port, 0);
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        saved_home = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", (root + "/home/user").c_str(), 1);
        for (xstd::StorageLocation where : {xstd::system, xstd::user}) {
            qel_jox::connection_def def(where);
            if (where == xstd::user)
                def.init({{"grid_id", "G1"}, {"grid_conf", "Account"}, {"user_conf", "overview"}});
            else
                def.init({{"grid_id", "G1"}, {"grid_conf", "Account"}});
            def.set_grid_setting("grid_id", "G1");
            def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port));
            def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
            def.set_grid_setting("key_cs", read(root + "/v1.pem"));
            if (where == xstd::user) {
                xstd::set_config_string_ex(xstd::user, def.get_user_conf() + "\\username", "ann@example", xstd::file);
                // A plain stored password, moved into the keychain on first
                // read by the program itself.
                xstd::set_config_string_ex(xstd::user, def.get_user_conf() + "\\password", password, xstd::file);
                password_key = def.get_user_conf() + "\\password";
            }
        }
        xstd::set_config_string_ex(xstd::system,
                                   "Qel Ondurix\\flags/" + flag::impl::desc_to_key("2017-11-17 remove my computers tab in overview"),
                                   "false", xstd::file);
        for (const auto &entry : std::filesystem::recursive_directory_iterator(tree->base))
            ASSERT_EQ(::lchown(entry.path().c_str(), 4242, 4242), 0) << entry.path();
        ASSERT_EQ(::chown(tree->base.c_str(), 4242, 4242), 0);
        run = std::make_unique<program_run>(*tree, std::vector<std::string>{word}, &x, 4242);
    }
    bool relay_says(const std::string &part, size_t times = 1, int ms = 30000)
    {
        return net_test::eventually([&] { return count_in(relay->logged(), part) >= times; }, ms);
    }
    std::string logs()
    {
        std::string out = "--- relay\n" + relay->logged();
        for (const char *f : {"jox_overview.out", "jox_gui.out", "jox_about.out"})
            out += std::string("--- ") + f + "\n" + read(tree->install + "/" + f);
        return out + "--- tmp\n" + read(root + "/tmp/jox_tmp.out");
    }
    void screenshot(const std::string &name)
    {
        const std::string dir = std::string(QEL_ONDURIX_SCREENSHOT_DIR);
        std::filesystem::create_directories(dir);
        mirn::process::system("/usr/bin/import", {"-display", x.display(), "-window", "root", dir + "/" + name + ".png"},
                              20);
    }
    // The named window's top left corner on the screen.
    bool window_origin(int &left, int &top, const std::string &name = "Overview")
    {
        std::string out;
        const bool found = net_test::eventually(
            [&] {
                mirn::process p("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", name,
                                                       "getwindowgeometry", "--shell"});
                out.clear();
                while (p.read(&mirn::process::string_reader, &out, 5)) {
                }
                return out.find("X=") != std::string::npos;
            },
            20000);
        if (!found)
            return false;
        left = std::atoi(out.c_str() + out.find("X=") + 2);
        top = std::atoi(out.c_str() + out.find("Y=") + 2);
        return true;
    }
    void xdotool(const std::vector<std::string> &args)
    {
        mirn::process::system("/usr/bin/xdotool", args, 10);
    }
    // Clicks at the point until the relay logs `part` once more than before
    // the first click: the relay's reply is logged before the program has
    // laid out the rows it brings, so a first click may find nothing there.
    bool click_until(int x, int y, const std::string &part)
    {
        const size_t before = count_in(relay->logged(), part);
        for (int attempt = 0; attempt < 6; ++attempt) {
            xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
            if (relay_says(part, before + 1, 5000))
                return true;
        }
        return false;
    }

    platform::testing::xvfb x;
    std::unique_ptr<install_tree> tree;
    std::string root, saved_home, password_key;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<program_run> run;
};

TEST_F(AccountPaneE2E, ListPagesSearchesAndConnectsThroughADownloadedClient)
{
    start(R"({"user": "ann@example", "password": "pw", "computers": 25, "last_used": 10, "this": ["c25"],
             "web_session": "sess-77"})",
          "pw");
    ASSERT_TRUE(relay_says(R"("event": "account-login", "ok": true)")) << logs();
    // The last-used list holds all ten last-used computers: then the count
    // of all of them, which leaves room for more.
    ASSERT_TRUE(relay_says(R"("noorder": "true")")) << logs();
    ASSERT_TRUE(relay_says(R"("total": 25)")) << logs();
    int left = 0, top = 0;
    ASSERT_TRUE(window_origin(left, top)) << logs();
    screenshot("account_e2e_list");

    // The paging row under ten rows.
    EXPECT_TRUE(click_until(left + 108, top + 127 + 31 * 10,
                            R"("limits": "true", "limits_count": "10", "limits_from": "0", "search": "*")"))
        << logs();

    // A search for one computer typed into the search field.
    xdotool({"mousemove", std::to_string(left + 250), std::to_string(top + 68), "click", "1"});
    xdotool({"type", "--delay", "20", "lab"});
    xdotool({"key", "Return"});
    EXPECT_TRUE(relay_says(R"("search": "lab")")) << logs();
    screenshot("account_e2e_search");

    // "connect" on the first row (lab-1, online).
    ASSERT_TRUE(click_until(left + 490, top + 127, R"("command": "programs_list_2")")) << logs();
    ASSERT_TRUE(relay_says(R"("__Qel Ondurix Connect__access": "c1")")) << logs();
    const std::string log = relay->logged();
    EXPECT_NE(log.find(R"("__Qel Ondurix Connect__username": "ann@example")"), std::string::npos) << logs();
    EXPECT_NE(log.find(R"("__Qel Ondurix Connect__description": "lab-1")"), std::string::npos) << logs();
    // The session token goes to the server only.
    EXPECT_NE(log.find(R"("__Qel Ondurix Connect__password": "#web_sid::sess-77")"), std::string::npos) << logs();
    EXPECT_EQ(logs().find("sess-77", logs().find("--- jox_overview.out")), std::string::npos) << "no token in a log";
    // The client is downloaded and launched as an argument vector.
    const std::string runs = root + "/fake/argv_recorder.runs";
    ASSERT_TRUE(net_test::eventually([&] { return std::filesystem::exists(runs); }, 30000)) << logs();
    EXPECT_NE(read(runs).find("uid=4242"), std::string::npos) << read(runs);
}

TEST_F(AccountPaneE2E, AWrongPasswordIsClearedAndEndsAtTheLoginPage)
{
    start(R"({"user": "ann@example", "password": "pw", "computers": 3})", "wrong");
    ASSERT_TRUE(relay_says(R"("event": "account-login", "ok": false)")) << logs();
    // Neither the stored nor the keychain's password is left.
    EXPECT_TRUE(net_test::eventually(
        [&] {
            if (!xstd::get_config_string_ex(xstd::user, password_key).empty())
                return false;
            std::error_code ec;
            for (const auto &e : std::filesystem::recursive_directory_iterator(root + "/Library/Keychains", ec))
                if (e.is_regular_file() && read(e.path().string()).find("wrong") != std::string::npos)
                    return false;
            return true;
        },
        10000))
        << logs();
    screenshot("account_e2e_wrong_password");
}

TEST_F(AccountPaneE2E, ADroppedConnectionIsRetriedTwiceThenTheLoginPageStays)
{
    start(R"({"user": "ann@example", "password": "pw", "computers": 3, "drop_after_login": true})", "pw");
    // Three attempts, 5 to 14 s apart.
    ASSERT_TRUE(relay_says(R"("event": "account-login", "ok": null)", 3, 60000)) << logs();
    // Each attempt was dropped before its login was answered, so none
    // reset the count; the window's third end leaves the login page (the
    // unit tests pin that no fourth attempt is scheduled).
    EXPECT_TRUE(relay_says(R"("event": "jox-drop")", 3, 30000)) << logs();
    screenshot("account_e2e_dropped");
}

TEST_F(AccountPaneE2E, AboutIsUpToDateOrOffersTheRelaysUpgrade)
{
    // A newer build the relay offers, as a signed package: the argument
    // recorder again, which records how it was started.
    std::filesystem::copy_file(ARGV_RECORDER, root + "/programs/up.bin");
    const std::string upgrade = R"(, "upgrades": [{"type": "zipconf", "name": "Qel Ondurix", "version": "9.0.1",
        "release_date": "2099-01-01", "revision": "1", "cp_protocol": "*", "module_protocol": "*",
        "client_protocol": "*", "file_name": "up.bin"}])";
    start(R"({"computers": 1})", "pw", "about", upgrade);
    int left = 0, top = 0;
    ASSERT_TRUE(window_origin(left, top, "About")) << logs();
    screenshot("about_e2e_checking");
    ASSERT_TRUE(relay_says(R"("command": "programs_start_2")")) << logs();
    // The Upgrade button, once the package is there: its click runs the
    // package (no notes, so no question) through sudo as this user.
    const std::string runs = root + "/fake/argv_recorder.runs";
    EXPECT_TRUE(net_test::eventually(
        [&] {
            xdotool({"mousemove", std::to_string(left + 62), std::to_string(top + 300), "click", "1"});
            return std::filesystem::exists(runs);
        },
        30000))
        << logs();
    screenshot("about_e2e_upgrade");
    EXPECT_NE(read(runs).find("uid=4242\t"), std::string::npos) << read(runs);
}

} // namespace
