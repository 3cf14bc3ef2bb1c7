// File shares end to end: the service-mode program as the computer, the
// stand-in relay with its client bridge, and the operator simulator's file
// browser as the remote client, each under its own temporary root.
#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/data/config_store.h>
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
#include <random>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;
namespace fs = std::filesystem;

void put(const std::string &path, const std::string &bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class FileShareE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("file-share-e2e");
        ASSERT_FALSE(root.empty());
        install = root + "/install/Qel Ondurix";
        fs::create_directories(install);
        fs::create_directories(root + "/etc");
        fs::create_directories(root + "/op");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario());
        ASSERT_GT(relay->port, 0);
        qel_jox::connection_def def("G1", "Grid One", "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port));
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
        shares = root + "/shares";
        share("full", shares + "/full", "full");
        share("ro", shares + "/ro", "");
        share("drop", shares + "/drop", "drop");
    }
    void TearDown() override
    {
        op.reset();
        probe.reset();
        relay.reset();
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    std::string scenario() const
    {
        return R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                   "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                   "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                   "jox": {"server": {"bridge": {"username": "anna", "co_id": "op1"}}}})";
    }
    // A granted share of `folder` (anonymous, so the relay's client needs
    // no password road).
    void share(const std::string &id, const std::string &folder, const char *permission)
    {
        fs::create_directories(folder);
        const std::string key = "Qel Ondurix\\fs_" + id + "/";
        for (const auto &[field, value] : std::vector<std::pair<std::string, std::string>>{
                 {"type", "0"}, {"root", folder}, {"file", ""}, {"permission", permission}, {"auth", "anon"}})
            xstd::set_config_string_ex(xstd::system, key + field, value, xstd::file);
    }
    void start()
    {
        probe = std::make_unique<relay_e2e::line_child>(CONTROL_RPC_PROBE, strings{install, "Grid One"});
        ASSERT_TRUE(probe->wait_line("registered(true)", 60)) << said();
        uid = xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\uid");
        ASSERT_FALSE(uid.empty());
        op = std::make_unique<relay_e2e::line_child>(
            QEL_OPERATOR_SIM, strings{"--control", "--port=" + std::to_string(relay->port), "--root=" + root + "/op",
                                      "--certs=" + root, "--grid=Grid One", "--user=op1"});
        ASSERT_TRUE(op->wait_line("{\"event\":\"ready\"}", 60)) << said();
    }
    // Sends one browser line and waits for its "file" event.
    std::string ask(const std::string &line, int seconds = 60)
    {
        const size_t before = events();
        EXPECT_TRUE(op->say(line));
        std::string found;
        op->wait([&](const strings &all) {
            size_t n = 0;
            for (const std::string &l : all)
                if (l.rfind("{\"event\":\"file\"", 0) == 0 && ++n > before) {
                    found = l;
                    return true;
                }
            return false;
        }, seconds);
        return found;
    }
    size_t events()
    {
        size_t n = 0;
        for (const std::string &l : op->lines())
            n += l.rfind("{\"event\":\"file\"", 0) == 0;
        return n;
    }
    static bool ok(const std::string &event) { return event.find("\"ok\":true") != std::string::npos; }
    std::string said()
    {
        std::string out;
        for (auto *c : {probe.get(), op.get()})
            if (c)
                for (const std::string &l : c->lines())
                    out += l.substr(0, 300) + "\n";
        return out + "--- log\n" + mirn_test::read_file(install + "/probe.log");
    }
    std::string history() { return mirn_test::read_file(install + "/sessions.xml"); }

    std::string root, install, shares, uid;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<relay_e2e::line_child> probe, op;
};

TEST_F(FileShareE2E, BrowsesDownloadsAndUploadsThroughTheRelay)
{
    put(shares + "/full/tree/a.txt", std::string(5000, 'a'));
    put(shares + "/full/tree/sub/b.bin", "bee");
    put(root + "/outside/secret", "root only");
    fs::create_symlink(root + "/outside", shares + "/full/tree/planted");
    fs::create_symlink(root + "/outside/secret", shares + "/full/leak");
    start();
    if (HasFatalFailure())
        return;
    const std::string list = ask("shares " + uid);
    EXPECT_NE(list.find("\"full\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"$\""), std::string::npos) << list;

    // A tree as a zip equals the files; the planted link is not followed.
    const std::string zip = root + "/op/tree.zip";
    ASSERT_TRUE(ok(ask("fzip " + uid + " full / " + zip + " tree/"))) << said();
    const std::string unzip = root + "/op/unzipped";
    ASSERT_EQ(mirn::process::system("/usr/bin/python3", {"-m", "zipfile", "-e", zip, unzip}, 60), 0);
    EXPECT_EQ(mirn_test::read_file(unzip + "/tree/a.txt"), std::string(5000, 'a'));
    EXPECT_EQ(mirn_test::read_file(unzip + "/tree/sub/b.bin"), "bee");
    EXPECT_FALSE(fs::exists(unzip + "/tree/planted/secret"));
    EXPECT_FALSE(ok(ask("fread " + uid + " full leak " + root + "/op/leak")));
    EXPECT_FALSE(ok(ask("fread " + uid + " full tree/planted/secret " + root + "/op/leak")));

    // 5 MB in shuffled, repeated chunks arrives identical; plain and gzip
    // reads give it back.
    std::string big(5 << 20, '\0');
    std::mt19937 random(5);
    for (char &c : big)
        c = char('a' + random() % 7);
    put(root + "/op/big", big);
    ASSERT_TRUE(ok(ask("fmkdir " + uid + " full up")));
    ASSERT_TRUE(ok(ask("fput " + uid + " full up/big.bin " + root + "/op/big shuffle repeat", 120))) << said();
    EXPECT_TRUE(mirn_test::read_file(shares + "/full/up/big.bin") == big);
    const std::string digest = mirn::get_md5(big);
    for (const char *mode : {"", " gzip"}) {
        const std::string back = ask("fread " + uid + " full up/big.bin " + root + "/op/back" + mode, 120);
        ASSERT_TRUE(ok(back)) << back;
        EXPECT_TRUE(mirn_test::read_file(root + "/op/back") == big) << mode;
    }

    // Read-only and drop shares, mkdir, rmdir and delete.
    const std::string read_only = ask("fput " + uid + " ro x " + root + "/op/big");
    EXPECT_NE(read_only.find("\"text\":\"This is read-only share.\""), std::string::npos) << read_only;
    EXPECT_FALSE(fs::exists(shares + "/ro/x"));
    put(root + "/op/small", "small");
    EXPECT_TRUE(ok(ask("fput " + uid + " drop new " + root + "/op/small")));
    const std::string again = ask("fput " + uid + " drop new " + root + "/op/small");
    EXPECT_FALSE(ok(again)) << again;
    EXPECT_NE(again.find("\"text\":\"File with this name already exists.\""), std::string::npos) << again;
    EXPECT_EQ(mirn_test::read_file(shares + "/drop/new"), "small");
    EXPECT_TRUE(ok(ask("fmkdir " + uid + " full made")));
    EXPECT_TRUE(fs::is_directory(shares + "/full/made"));
    EXPECT_TRUE(ok(ask("frmdir " + uid + " full recursive tree /")));
    EXPECT_FALSE(fs::exists(shares + "/full/tree"));
    EXPECT_TRUE(fs::is_directory(shares + "/full"));
    EXPECT_EQ(mirn_test::read_file(root + "/outside/secret"), "root only");
    EXPECT_TRUE(ok(ask("fdel " + uid + " full leak")));
    EXPECT_FALSE(fs::is_symlink(shares + "/full/leak"));
    EXPECT_EQ(mirn_test::read_file(root + "/outside/secret"), "root only");

    // The runtime folder's share serves only what every local user may read.
    const std::string runtime = root + "/Library/QelRuntime";
    put(runtime + "/sessions/connect", "session key");
    ::chmod((runtime + "/sessions/connect").c_str(), 0600);
    put(runtime + "/status/tray", "online");
    ::chmod((runtime + "/status/tray").c_str(), 0644);
    EXPECT_TRUE(ok(ask("fread " + uid + " $ status/tray " + root + "/op/tray")));
    EXPECT_EQ(mirn_test::read_file(root + "/op/tray"), "online");
    EXPECT_FALSE(ok(ask("fread " + uid + " $ sessions/connect " + root + "/op/conn")));

    // Hostile names, share ids and offsets.
    for (const std::string &line : {"fsize " + uid + " full %2e%2e/etc", "fsize " + uid + " full /%2e%2e",
                                    "fsize " + uid + " full made%00x", "fsize " + uid + " ..%5cfull x",
                                    "fsize " + uid + " full%5c.. x"}) {
        const std::string event = ask(line);
        EXPECT_NE(event.find("\"text\":\"Invalid file name or share name specified.\""), std::string::npos)
            << line << " " << event;
    }
    EXPECT_FALSE(ok(ask("fread " + uid + " full up/big.bin " + root + "/op/x offset=18446744073709551610")));
    EXPECT_FALSE(ok(ask("fnext " + uid + " full 0badc0de")));

    const std::string h = history();
    for (const char *event : {"file-read_list2", "file-write", "file-mkdir", "file-rmdir", "file-delete"})
        EXPECT_NE(h.find(std::string("<id>") + event + "</id>"), std::string::npos) << event;
}

TEST_F(FileShareE2E, SharingSwitchOffRefusesEverything)
{
    put(shares + "/full/f", "x");
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\file_sharing", "false", xstd::file);
    start();
    if (HasFatalFailure())
        return;
    for (const std::string &line : {"fsize " + uid + " full f", "flist " + uid + " full /",
                                    "fread " + uid + " full f " + root + "/op/f"}) {
        const std::string event = ask(line);
        EXPECT_NE(event.find("\"text\":\"Sharing is disabled.\""), std::string::npos) << event;
    }
    EXPECT_NE(history().find("<reason>Sharing is disabled.</reason>"), std::string::npos) << history();
}

} // namespace
