// Grants, token resolution and upgrades of the GUI end to end against the
// stand-in relay's control server (and its second instance on 127.0.0.2 for
// a second grid), under a temporary system root, all through the built
// program: the command words through its GUI mode; token requests from its
// settings window's "Add Remote User" dialog and upgrade rounds from its
// About window, both on a private X server.
#include "../install_tree.h"
#include "program_run.h"

#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_token.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/unixtime.h>
#include <net/net_test_support.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>
#include <mirn-rpt/data/process.h>
#include <platform/display/testing/xvfb.h>

#include <qel_ondurix/tests/window_process.h>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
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
            ondurix_test::install_paths{QEL_STARTER, ARGV_RECORDER, FAKE_SUDO, FAKE_OPEN});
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
        ondurix_test::program_run run(*tree, words, nullptr);
        return run.wait(timeout_s * 1000);
    }
    std::string gui_log() const { return mirn_test::read_file(install + "/jox_gui.out"); }
    std::string about_log() const { return mirn_test::read_file(install + "/jox_about.out"); }
    std::string said() const
    {
        return "--- log\n" + about_log() + gui_log() + "--- relay\n" + (relay ? relay->logged() : "");
    }

    std::unique_ptr<ondurix_test::install_tree> tree;
    std::string root, install;
    std::unique_ptr<relay_e2e::relay_sim> relay;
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

// The administrator's token requests, as the settings window makes them:
// the built program with no word, as root, on a private X server, its
// Remote Users field handed a user name or an access code, and the "Add
// Remote User" dialog that opens from it driven with keys.
class TokenE2E : public GuiWordsE2E {
protected:
    void SetUp() override
    {
        GuiWordsE2E::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the settings program is root's: run as root";
        if (::access("/usr/bin/xdotool", X_OK) != 0 || ::access("/usr/bin/import", X_OK) != 0)
            GTEST_SKIP() << "no xdotool or ImageMagick's import";
        XVFB_START_OR_SKIP(x, 1024, 768);
        x.export_display();
        // A login session with graphical access; remote access on, so that
        // the window asks nothing when it opens.
        std::ofstream(root + "/etc/security/session") << "100 " << 0x30 << "\n";
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
    }
    void xdotool(const strings &args)
    {
        strings all = {"/usr/bin/xdotool"};
        all.insert(all.end(), args.begin(), args.end());
        x.run(all, 10000);
    }
    // A key into the window with this title, which may go on the press
    // (a dialog's default button): xdotool then fails on the vanished window
    // before it sends the release, and a key that the server still holds
    // down repeats into whatever window has the focus next (the next row's
    // settings window took it as its OK). The release goes on its own, to
    // no window.
    void press(const std::string &title, const std::string &key)
    {
        xdotool({"search", "--onlyvisible", "--name", title, "windowfocus", "key", key});
        xdotool({"keyup", key});
    }
    // Every QelOndurix process running with this test's system root.
    std::vector<pid_t> programs_of_the_tree() const
    {
        std::vector<pid_t> found;
        const std::string mark = "QEL_SYSTEM_ROOT=" + root;
        for (const auto &e : std::filesystem::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string comm = mirn_test::read_file(e.path().string() + "/comm");
            if (comm != "QelOndurix\n")
                continue;
            const std::string env = mirn_test::read_file(e.path().string() + "/environ");
            for (size_t at = 0; at < env.size();) {
                const size_t end = env.find('\0', at);
                if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, mark) == 0)
                    found.push_back(pid_t(std::stol(name)));
                if (end == std::string::npos)
                    break;
                at = end + 1;
            }
        }
        return found;
    }
    // Asked to end first, as a user's logout would, so that none is cut
    // off inside a write of the store; killed after a bound.
    void end_programs_of_the_tree()
    {
        for (pid_t pid : programs_of_the_tree())
            ::kill(pid, SIGTERM);
        if (net_test::eventually([&] { return programs_of_the_tree().empty(); }, 10000))
            return;
        for (pid_t pid : programs_of_the_tree())
            ::kill(pid, SIGKILL);
        ASSERT_TRUE(net_test::eventually([&] { return programs_of_the_tree().empty(); }, 20000));
    }
    // The ids of the visible windows with this title.
    strings windows(const std::string &title)
    {
        // A search dies of an X error when a window it looks at goes
        // meanwhile: a window seen by any of three is there.
        for (int attempt = 0; attempt < 3; ++attempt) {
            strings ids = search(title);
            if (!ids.empty())
                return ids;
        }
        return {};
    }
    strings search(const std::string &title)
    {
        mirn::process p("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
        std::string out;
        while (p.read(&mirn::process::string_reader, &out, 5)) {
        }
        strings ids;
        std::istringstream in(out);
        for (std::string id; in >> id;)
            ids.push_back(id);
        return ids;
    }
    void screenshot(const std::string &name)
    {
        const std::string dir = QEL_ONDURIX_SCREENSHOT_DIR;
        std::filesystem::create_directories(dir);
        x.run({"/usr/bin/import", "-window", "root", dir + "/" + name + ".png"}, 20000);
    }

    platform::testing::xvfb x;
};

TEST_F(TokenE2E, LoginAndJoinTokenEachGiveTheirToken)
{
    // The relay answers with grant tokens; the one handed to the running
    // program shows in the grant it then starts (which is not followed
    // further here).
    const auto token_of = [&](const char *user) {
        return jox::encode_token_data_url(
            {{"uid", "u9"}, {"gcf", "Grid One"}, {"gid", "G1"}, {"s", "grant.invalid:443"}, {"u", user}});
    };
    const std::string login_token = token_of("anna"), join_token = token_of("joiner");
    start_relay(R"({"users": {"anna": "s3cret-77"},
                    "lists": {"token_list": [{"token": ")" + login_token + R"("}, {"token": "user-token-2"}]},
                    "resolved": {"5517": [{"token": ")" + join_token + R"("}]}, "unknown_codes": "error"})");
    {
        qel_jox::connection_def def(xstd::user);
        def.init({{"grid_id", "G1"}, {"grid_conf", "Grid One"}});
        def.set_grid_setting("grid_id", "G1");
    }
    reachable(xstd::user, "Grid One", address());
    reachable(xstd::system, "Grid One");
    // The computer has its password: the grant asks for none.
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\password", mirn::get_md5(std::string("pc-pass-1")),
                               xstd::file);
    const std::string login_flag =
        "Qel Ondurix\\flags/" + flag::impl::desc_to_key("2017-11-17 remove login from grant access dialog");
    // `login`: the dialog offers the user name and password (off by
    // default); the user name and the password, or the access code, typed
    // into the dialog; the token the running program starts a grant with,
    // empty when the dialog says what was wrong; the request the relay is
    // sent.
    const std::string login = R"("command": "login", "event": "jox-request", "fields": {"password": {"length": )";
    const std::string user = R"(}, "server": ")" + address() + R"(", "user": "anna"})";
    const std::string code = R"("command": "resolve_code", "event": "jox-request", "fields": {"code": )";
    struct row {
        bool login;
        const char *user, *secret;
        std::string token, request;
    } rows[] = {
        {true, "anna", "s3cret-77", login_token, login + "9" + user},
        {true, "anna", "wrong", "", login + "5" + user},
        {true, "", "5517", join_token, code + R"("5517"})"},
        {false, "", "5517", join_token, code + R"("5517"})"},
        {false, "", "0000", "", code + R"("0000"})"},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.login ? "login " : "") + r.user + " " + r.secret);
        const std::string shot = "token_e2e_" + std::to_string(++n);
        std::filesystem::remove(install + "/jox_gui.out");
        const size_t relayed = relay->logged().size();
        xstd::set_config_string_ex(xstd::system, login_flag, r.login ? "false" : "true", xstd::file);
        // The last row's programs are gone (the one it started and any it
        // started in turn, which would take this row's words as the
        // running instance), and their windows with them.
        end_programs_of_the_tree();
        ASSERT_TRUE(net_test::eventually([&] { return windows("Qel Ondurix Settings").empty(); }, 20000));
        ondurix_test::program_run run(*tree, {}, &x);
        ASSERT_TRUE(net_test::eventually([&] { return !windows("Qel Ondurix Settings").empty(); }, 30000))
            << said();
        // Return in the empty Remote Users field (the window's top left
        // corner is on the screen: there is no window manager); again
        // while the window is still being set up and takes no keys. Once
        // the dialog is there, the window is blocked and takes none.
        const bool opened = net_test::eventually(
            [&] {
                if (!windows("Add Remote User").empty())
                    return true;
                xdotool({"search", "--onlyvisible", "--name", "^Qel Ondurix Settings$", "windowfocus", "mousemove",
                         "--window", "%1", "560", "268", "click", "1"});
                xdotool({"search", "--onlyvisible", "--name", "^Qel Ondurix Settings$", "windowfocus", "key",
                         "Return"});
                return net_test::eventually([&] { return !windows("Add Remote User").empty(); }, 5000);
            },
            40000);
        if (!opened)
            screenshot(shot + "_not_opened");
        ASSERT_TRUE(opened) << said();
        screenshot(shot + "_opened");
        // The dialog's focus is on the access code (an empty text counts
        // as one); the user name and password follow it. Return is its
        // "Grant Access". (xdotool's "type" takes every word after it as
        // text: each key is a call of its own.)
        const auto keys = [&](const strings &more) {
            strings all = {"search", "--onlyvisible", "--name", "^Add Remote User$", "windowfocus"};
            all.insert(all.end(), more.begin(), more.end());
            xdotool(all);
        };
        if (*r.user) {
            keys({"key", "Tab"});
            keys({"type", "--delay", "50", r.user});
            keys({"key", "Tab"});
        }
        keys({"type", "--delay", "50", r.secret});
        screenshot(shot + "_dialog");
        // Return is "Grant Access". On a loaded machine a key that comes
        // while the dialog is still settling can be dropped, so Return is
        // pressed again while the relay has heard nothing (the request is
        // what the row decides on).
        const auto requested = [&] { return relay->logged().find(r.request, relayed) != std::string::npos; };
        for (int tries = 0; tries < 4 && !requested(); ++tries) {
            press("^Add Remote User$", "Return");
            net_test::eventually(requested, 10000);
        }
        EXPECT_TRUE(requested()) << said();
        if (!r.token.empty()) {
            // The dialog closes; the program asks whether to grant this
            // token's user, and Return grants.
            EXPECT_TRUE(net_test::eventually([&] { return windows("Add Remote User").empty(); }, 30000)) << said();
            ASSERT_EQ(x.run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
                             "Allow Qel Ondurix Remote Access"},
                            20000),
                      0)
                << said();
            screenshot(shot + "_grant");
            press("Allow Qel Ondurix Remote Access", "Return");
            EXPECT_TRUE(net_test::eventually(
                [&] { return gui_log().find("granting access to " + r.token + " gid:G1") != std::string::npos; },
                30000))
                << said();
        } else {
            // The dialog stays, and over it the box that says what was wrong.
            EXPECT_TRUE(net_test::eventually([&] { return windows("Add Remote User").size() == 2; }, 30000))
                << said();
            screenshot(shot + "_error");
            EXPECT_EQ(gui_log().find("granting access to"), std::string::npos) << said();
        }
        end_programs_of_the_tree();
    }
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.path().filename() == "relay.log" || e.path().extension() == ".json")
            continue;
        EXPECT_EQ(mirn_test::read_file(e.path().string()).find("s3cret-77"), std::string::npos) << e.path();
    }
}

// An upgrade round as the About window of the built program runs it, as
// root on a private X server (the window test's own, so that the test can
// read the clipboard the program's question box copies to).
class UpgradeE2E : public GuiWordsE2E {
protected:
    void SetUp() override
    {
        GuiWordsE2E::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the program's stores are root's here: run as root";
        if (::access("/usr/bin/xdotool", X_OK) != 0)
            GTEST_SKIP() << "no xdotool";
    }
};

TEST_F(UpgradeE2E, RoundOverTwoServersDownloadsTheNewestWithNotes)
{
    const std::function<void()> body = [this] {
        // The newest revision is a program of its own (the argument
        // recorder, several pieces long), the older one is no program.
        std::filesystem::copy_file(ARGV_RECORDER, root + "/programs/up30.bin");
        std::ofstream(root + "/programs/up20.bin", std::ios::binary) << "revision 20";
        const std::string bytes_30 = mirn_test::read_file(ARGV_RECORDER);
        const auto entry = [](const char *revision, const char *file) {
            return std::string(R"({"type": "zipconf", "name": "Qel Ondurix", "version": "4.5.)") + revision +
                   R"(", "release_date": "2030-01-01", "branch": "beta", "revision": ")" + revision +
                   R"(", "cp_protocol": "10-30", "module_protocol": "*", "client_protocol": "*", "file_name": ")" +
                   file + R"("})";
        };
        start_relay(R"({"upgrades": [)" + entry("30", "up30.bin") +
                        R"(], "program_info": {"channel": "beta"}, "signed": {"parts": 3}})",
                    R"(, "programs": {"dir": ")" + root + R"(/programs", "piece": 16384},
                    "second_instance": {"connection_data": {"grid_id": "G2", "grid_name": "Grid Two"},
                        "jox": {"server": {"cp_protocol": "1-5", "upgrades": [)" +
                        entry("20", "up20.bin") + "]}}}");
        for (const auto &[name, gid, host] :
             {std::tuple{"Grid One", "G1", "127.0.0.1"}, std::tuple{"Grid Two", "G2", "127.0.0.2"}}) {
            qel_jox::connection_def def(gid, name, "", xstd::system);
            def.set_grid_setting("Qel Ondurix::address", address(host));
            def.save_jox_clients({"op1"}, false);
            reachable(xstd::system, name);
            reachable(xstd::user, name);
        }
        std::ofstream(root + "/etc/security/session") << "100 " << 0x30 << "\n";
        // Qt's own option (Qt takes it off the command line): the message
        // boxes' text can be selected and copied, so the test reads it.
        const std::string style = root + "/selectable.qss";
        std::ofstream(style) << "QMessageBox { messagebox-text-interaction-flags: 3; }\n";
        ondurix_test::program_run run(*tree, {"about", "-stylesheet", style}, ondurix_test::window_server());
        const auto xdotool = [&](const strings &args) {
            return mirn::process::system("/usr/bin/xdotool", args, 10);
        };
        const auto shown = [&](const std::string &title) {
            return xdotool({"search", "--onlyvisible", "--name", title}) == 0;
        };
        ASSERT_TRUE(net_test::eventually([&] { return shown("^About Qel Ondurix$"); }, 30000)) << said();

        // The Upgrade button (at its place in the window) shows once the
        // newest package is there; it asks first, naming the server the
        // upgrade would cut off.
        const std::string box = "^Qel Ondurix$";
        EXPECT_TRUE(net_test::eventually(
            [&] {
                if (shown(box))
                    return true;
                xdotool({"search", "--onlyvisible", "--name", "^About Qel Ondurix$", "mousemove", "--window", "%1",
                         "62", "300", "click", "1"});
                return net_test::eventually([&] { return shown(box); }, 2000);
            },
            90000))
            << said();
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        QString question;
        EXPECT_TRUE(ondurix_test::window_wait(
            [&] {
                xdotool({"search", "--onlyvisible", "--name", box, "windowfocus", "mousemove", "--window", "%1", "120",
                         "20", "click", "1"});
                xdotool({"search", "--onlyvisible", "--name", box, "windowfocus", "key", "ctrl+a"});
                xdotool({"search", "--onlyvisible", "--name", box, "windowfocus", "key", "ctrl+c"});
                question = clipboard->text();
                return question.contains("Upgrading to");
            },
            20000))
            << said();
        const std::string text = question.toStdString();
        if (::access("/usr/bin/import", X_OK) == 0) {
            std::filesystem::create_directories(QEL_ONDURIX_SCREENSHOT_DIR);
            mirn::process::system("/usr/bin/import",
                                  {"-display", ondurix_test::window_server()->display(), "-window", "root",
                                   std::string(QEL_ONDURIX_SCREENSHOT_DIR) + "/upgrade_e2e_question.png"},
                                  20);
        }
        EXPECT_NE(text.find("Upgrading to Qel Ondurix(4.5.30) released 2030-01-01 branch beta revision 30"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Note: the update will disable connections following servers: Grid Two."), std::string::npos)
            << text;
        EXPECT_EQ(text.find("remote computers"), std::string::npos) << "every remote computer keeps its protocol\n"
                                                                    << text;
        // Yes: the digest-checked package of the newest revision runs.
        xdotool({"search", "--onlyvisible", "--name", box, "windowfocus", "key", "y"});
        const std::string runs = root + "/fake/argv_recorder.runs";
        EXPECT_TRUE(net_test::eventually([&] { return std::filesystem::exists(runs); }, 30000)) << said();
        std::string started;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root + "/tmp"))
            if (e.path().filename() == "JOXUpgrade.bin")
                started = mirn_test::read_file(e.path().string());
        EXPECT_EQ(started.size(), bytes_30.size());
        EXPECT_EQ(xstd::hexcode(xstd::get_md5(started)), xstd::hexcode(xstd::get_md5(bytes_30)));
        EXPECT_NE(about_log().find("server Grid Two would not be accessible"), std::string::npos) << said();
    };
    RUN_WITH_WINDOWS(body);
}

} // namespace gui_words_e2e
