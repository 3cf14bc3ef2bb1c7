// Program downloads end to end: a service-mode program around one
// connection object under a temporary system root, against the stand-in
// relay's control server streaming signed multi-part packages on the
// PROGRAMS channel: a program in four parts and again with three of them
// cached, refused packages that deliver and write nothing, and a pushed
// upgrade that runs through the fake sudo.
#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/hex.h>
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
#include <vector>

#include <unistd.h>

// Named, so that the unity build keeps these helpers apart from the other
// end-to-end tests' ones.
namespace program_download_e2e {

using strings = std::vector<std::string>;

size_t count_in(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::string md5_hex(const std::string &bytes) { return xstd::hexcode(xstd::get_md5(bytes)); }

// Bytes that do not repeat from part to part.
std::string program_bytes(size_t size, char salt)
{
    std::string out;
    out.reserve(size);
    uint32_t x = 2463534242u ^ uint32_t(salt);
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out.push_back(char(x & 0xff));
    }
    return out;
}

const size_t k_program_size = 3 * 1024 * 1024;

class ProgramDownloadE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("program-download-e2e");
        ASSERT_FALSE(root.empty());
        install = root + "/install/Qel Ondurix";
        for (const std::string &d : {install, root + "/etc", root + "/tmp", root + "/fake", root + "/usr/bin",
                                     root + "/programs"})
            std::filesystem::create_directories(d);
        std::filesystem::copy_file(FAKE_SUDO, root + "/usr/bin/sudo");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        program = program_bytes(k_program_size, 'a');
        put("prog.bin", program);
        // The pushed upgrade records how it was started, written aside and
        // moved in, so that the file the test waits for is whole once it is
        // there.
        put("up.bin", "#!/bin/sh\necho \"ran $*\" > \"$QEL_SYSTEM_ROOT/upgrade.ran.new\" &&\n"
                      "mv \"$QEL_SYSTEM_ROOT/upgrade.ran.new\" \"$QEL_SYSTEM_ROOT/upgrade.ran\"\n");
        const std::string scenario =
            R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                "programs": {"dir": ")" + root + R"(/programs", "piece": 65536},
                "jox": {"server": {"programs": {"Viewer": [{"name": "Viewer", "file_name": "prog.bin"}]},
                                   "signed": {"parts": 4},
                                   "lists": {"cli_list": [{"co_id": "op1", "token": ""}]}}}})";
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario);
        ASSERT_GT(relay->port, 0);
        qel_jox::connection_def def("G1", "Grid One", "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port));
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        def.save_jox_clients({"op1"}, false);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
        probe = std::make_unique<relay_e2e::line_child>(DOWNLOAD_PROBE, strings{install, "Grid One"});
        ASSERT_TRUE(probe->wait([&](const strings &all) {
            for (const std::string &l : all)
                if (l.rfind("cache ", 0) == 0) {
                    cache = l.substr(6);
                    return true;
                }
            return false;
        })) << said();
        ASSERT_TRUE(probe->wait_line("registered true")) << said();
    }
    void TearDown() override
    {
        probe.reset();
        relay.reset();
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("TMPDIR", mirn_test::temp_base().c_str(), 1);
        mirn_test::remove_temp_dir(root);
    }
    void put(const std::string &name, const std::string &bytes)
    {
        std::ofstream(root + "/programs/" + name, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string said()
    {
        std::string out;
        if (probe)
            for (const std::string &l : probe->lines())
                out += l + "\n";
        return out + "--- log\n" + mirn_test::read_file(install + "/probe.log");
    }
    // The program as the probe's receiver got it: "<size> <md5>".
    std::string resolve(const std::string &tag)
    {
        probe->say("resolve Viewer " + tag);
        std::string got;
        const std::string head = "downloaded " + tag + " ";
        probe->wait([&](const strings &all) {
            for (const std::string &l : all)
                if (l.rfind(head, 0) == 0) {
                    got = l.substr(head.size());
                    return true;
                }
            return false;
        });
        return got;
    }
    static strings listing(const std::string &dir)
    {
        strings out;
        std::error_code ec;
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
            out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    size_t cached_parts()
    {
        size_t n = 0;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(cache, ec))
            n += e.path().filename().string().rfind("file_cache_", 0) == 0;
        return n;
    }

    std::string root, install, cache, program;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<relay_e2e::line_child> probe;
};

TEST_F(ProgramDownloadE2E, AProgramInFourPartsAndAgainWithThreeCached)
{
    EXPECT_EQ(resolve("t1"), std::to_string(k_program_size) + " " + md5_hex(program)) << said();
    EXPECT_EQ(count_in(relay->logged(), R"("inline": 4, "referenced": 0)"), 1u) << relay->logged();
    EXPECT_EQ(cached_parts(), 4u);

    // A new last part: the computer reports the three it has and gets only
    // the new one.
    const std::string changed = program.substr(0, k_program_size / 4 * 3) + program_bytes(k_program_size / 4, 'b');
    put("prog.bin", changed);
    EXPECT_EQ(resolve("t2"), std::to_string(k_program_size) + " " + md5_hex(changed)) << said();
    EXPECT_EQ(count_in(relay->logged(), R"("inline": 1, "referenced": 3)"), 1u) << relay->logged();
}

TEST_F(ProgramDownloadE2E, RefusedPackagesDeliverAndWriteNothing)
{
    const char *knobs[] = {R"([{"type": 0}])", R"([{"type": 7}])", R"(["wrong_digest"])"};
    const strings before = listing(root + "/tmp");
    int n = 0;
    for (const char *k : knobs) {
        SCOPED_TRACE(k);
        // The relay applies an input line apart from the connections it
        // serves: the download starts once the control channel logged it.
        const size_t sets = count_in(relay->logged(), R"("event": "jox-set")");
        ASSERT_TRUE(relay->say(std::string(R"(jox {"set": {"signed": {"parts": 4, "knobs": )") + k + "}}}"));
        ASSERT_TRUE(net_test::eventually(
            [&] { return count_in(relay->logged(), R"("event": "jox-set")") > sets; }, 30000))
            << relay->logged();
        EXPECT_EQ(resolve("bad" + std::to_string(++n)), "0 " + md5_hex("")) << said();
        EXPECT_EQ(cached_parts(), 0u);
        EXPECT_EQ(listing(root + "/tmp"), before);
    }
}

TEST_F(ProgramDownloadE2E, APushedUpgradeRunsThroughSudoAsThisUser)
{
    ASSERT_TRUE(relay->say(R"(jox {"send": "push_ugrade", "program": {"name": "Qel Ondurix", "version": "9", )"
                           R"("file_name": "up.bin"}, "details": {"cmdline": "--quiet"}})"));
    ASSERT_TRUE(net_test::eventually([&] { return std::filesystem::exists(root + "/upgrade.ran"); }, 30000))
        << said() << relay->logged();
    EXPECT_EQ(mirn_test::read_file(root + "/upgrade.ran"), "ran \n");
    const std::string args = mirn_test::read_file(root + "/fake/sudo.args");
    EXPECT_NE(args.find("#" + std::to_string(::getuid())), std::string::npos) << args;
    EXPECT_NE(args.find("/up.bin"), std::string::npos) << args;
    EXPECT_NE(relay->logged().find("skip_check_start push_upgrade --quiet"), std::string::npos) << relay->logged();
}

TEST_F(ProgramDownloadE2E, APushedUpgradeWaitsWhenServerUpgradesAreOff)
{
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\server_upgrades", "false", xstd::file);
    ASSERT_TRUE(relay->say(R"(jox {"send": "push_ugrade", "program": {"name": "Qel Ondurix", "file_name": "up.bin"}})"));
    ASSERT_TRUE(net_test::eventually(
        [&] { return mirn_test::read_file(install + "/probe.log").find("skipping - not enabled") != std::string::npos; },
        30000))
        << said();
    EXPECT_EQ(relay->logged().find("\"programs_start_2\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root + "/upgrade.ran"));
}

} // namespace program_download_e2e
