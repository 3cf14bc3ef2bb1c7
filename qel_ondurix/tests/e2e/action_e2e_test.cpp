// Remote actions end to end: a service-mode program with the action module
// on one control connection under a temporary system root, the stand-in
// relay serving the packages on its ACTIONS channel and recording the
// computer's "action_status", and the operator simulator sending "exec" and
// "auth" as rpc2 requests: a password asked for "superuser", the download,
// check and run of a program printing 100 KB, the next run from the cache,
// a silent program killed, a link lost mid-download, and the bad packages.
#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/kv_file.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn_pack_tool/pack_writer.h>
#include <net/net_test_support.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

// Named, so that the unity build keeps these helpers apart from the other
// end-to-end tests' ones.
namespace action_e2e {

using strings = std::vector<std::string>;
using string_map = std::map<std::string, std::string>;
namespace fs = std::filesystem;

const char bad_signature[] = "Digital signature does match due to corrupt file or network transfer problem.";

size_t count_in(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

struct package {
    std::string bytes;
    string_map definition; // the request that fits it
};

// A package of one program, signed with the test key unless `key` names
// another; `fields` go over the defaults and `files` beside the program.
package make_package(const std::string &name, const std::string &script, string_map fields = {},
                     mirn_pack::file_list files = {}, const std::string &key = "")
{
    fields.emplace("name", name);
    fields.emplace("execute", "run.sh");
    fields.emplace("allow", "*");
    fields.emplace("file_name", name + ".act");
    files.insert(files.begin(), {fields["execute"], script});
    const std::string content = mirn_pack::lzma_alone(mirn_pack::minitar("pkg", files));
    package p;
    p.bytes = mirn_pack::signed_file(fields, &content, key);
    string_map loaded;
    std::string payload;
    mirn::kv_load_content(p.bytes, loaded, &payload);
    p.definition = {{"name", loaded["name"]},         {"execute", loaded["execute"]},
                    {"allow", loaded["allow"]},       {"signature", loaded["signature"]},
                    {"file_name", name + ".act"},     {"version", "1.0"},
                    {"platform", mirn::platform()}};
    return p;
}

// The "exec" arguments, hexadecimal, as operator_sim's rpc2 line takes them.
std::string exec_hex(const string_map &definition)
{
    std::string p;
    mirn_packet<std::vector<std::string>>::push(p, std::vector<std::string>{});
    mirn_packet<string_map>::push(p, definition);
    return xstd::hexcode(p);
}

std::string reply_hex(const string_map &reply)
{
    std::string p;
    mirn_packet<string_map>::push(p, reply);
    return xstd::hexcode(p);
}

class ActionE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("action-e2e");
        ASSERT_FALSE(root.empty());
        install = root + "/install/Qel Ondurix";
        for (const std::string &d : {install, root + "/etc", root + "/tmp", root + "/served", root + "/operator"})
            fs::create_directories(d);
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
    }
    void TearDown() override
    {
        op.reset();
        probe.reset();
        relay.reset();
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    void serve(const package &p)
    {
        std::ofstream(root + "/served/" + p.definition.at("file_name"), std::ios::binary) << p.bytes;
    }
    // The relay, the computer (registered) and the operator "anna" who
    // knows the global password; `knobs` are the relay's download knobs.
    void start(int silence_s = 0, const std::string &knobs = "{}")
    {
        const std::string scenario =
            R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                "programs": {"dir": ")" + root + R"(/served", "piece": 4096, "pace_ms": 5, "knobs": )" + knobs + R"(},
                "jox": {"server": {}}})";
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario);
        ASSERT_GT(relay->port, 0);
        qel_jox::connection_def def("G1", "Grid One", "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port));
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        def.save_jox_clients({"anna"}, false);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\password", mirn::get_md5("hunter2"), xstd::file);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
        probe = std::make_unique<relay_e2e::line_child>(ACTION_PROBE,
                                                        strings{install, "Grid One", std::to_string(silence_s)});
        ASSERT_TRUE(probe->wait_line("registered(true)")) << said();
        uid = xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\uid");
        ASSERT_FALSE(uid.empty());
        const std::string secrets = root + "/operator/passwords";
        std::ofstream(secrets) << "global hunter2\n";
        ASSERT_EQ(::chmod(secrets.c_str(), 0600), 0);
        op = std::make_unique<relay_e2e::line_child>(
            OPERATOR_SIM, strings{"--control", "--port=" + std::to_string(relay->port), "--root=" + root + "/operator",
                                  "--certs=" + root, "--user=anna", "--password-file=" + secrets});
        ASSERT_TRUE(op->wait_line(R"({"event":"reply","kind":"ok","command":"protocol"})")) << said();
    }
    void exec(const package &p) { op->say("rpc2 " + uid + " exec " + exec_hex(p.definition)); }
    bool op_saw(const std::string &part, size_t n = 1, int seconds = 30)
    {
        return op->wait(
            [&](const strings &all) {
                size_t c = 0;
                for (const std::string &l : all)
                    c += l.find(part) != std::string::npos;
                return c >= n;
            },
            seconds);
    }
    bool relay_saw(const std::string &part, size_t n = 1, int ms = 30000)
    {
        return net_test::eventually([&] { return count_in(relay->logged(), part) >= n; }, ms);
    }
    bool log_saw(const std::string &part, int ms = 30000)
    {
        return net_test::eventually([&] { return count_in(log(), part) >= 1; }, ms);
    }
    std::string log() { return mirn_test::read_file(install + "/probe.log"); }
    std::string said()
    {
        std::string out;
        if (probe)
            for (const std::string &l : probe->lines())
                out += l + "\n";
        out += "--- operator\n";
        if (op)
            for (const std::string &l : op->lines())
                out += l + "\n";
        return out + "--- log\n" + log();
    }
    // The output files and the unpacked folders of the actions directory.
    strings entries(bool folders)
    {
        strings out;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(install + "/actions", ec))
            if (e.is_directory() == folders)
                out.push_back(e.path().string());
        return out;
    }

    std::string root, install, uid;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<relay_e2e::line_child> probe, op;
};

TEST_F(ActionE2E, ASuperuserActionAsksForThePasswordThenRunsAndRunsAgainFromTheCache)
{
    const package p = make_package("print", "#!/bin/sh\nhead -c 102400 /dev/zero | tr '\\000' x\n",
                                   {{"allow", "superuser"}});
    serve(p);
    ASSERT_NO_FATAL_FAILURE(start());
    exec(p);
    ASSERT_TRUE(op_saw(R"("command":"exec","status":1,"refusal":"password")")) << said();
    EXPECT_EQ(count_in(relay->logged(), R"("event": "actions-download")"), 0u);

    op->say("auth " + uid + " password exec");
    ASSERT_TRUE(relay_saw(R"("exitcode": "0", "runtime": )")) << relay->logged() << said();
    const std::string logged = relay->logged();
    EXPECT_EQ(count_in(logged, R"("event": "actions-download")"), 1u);
    EXPECT_EQ(count_in(logged, R"("file": "actions/print_)"), 1u);
    EXPECT_EQ(count_in(logged, R"("size": "102400")"), 1u);
    const strings outputs = entries(false);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(mirn_test::read_file(outputs[0]), std::string(102400, 'x'));
    struct stat st{};
    ASSERT_EQ(::stat(outputs[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Authenticated now: the package comes from the cache.
    exec(p);
    ASSERT_TRUE(op_saw(R"("command":"exec","status":0,"payload":")" + reply_hex({{"status", "Running ..."}})))
        << said();
    ASSERT_TRUE(relay_saw(R"("exitcode": "0", "runtime": )", 2)) << relay->logged();
    EXPECT_EQ(count_in(relay->logged(), R"("event": "actions-download")"), 1u);
}

TEST_F(ActionE2E, ASilentProgramIsKilled)
{
    const package p = make_package("silent", "#!/bin/sh\nexec sleep 60\n");
    serve(p);
    ASSERT_NO_FATAL_FAILURE(start(1));
    exec(p);
    ASSERT_TRUE(op_saw(R"("command":"exec","status":0,"payload":")" + reply_hex({{"status", "Downloading ..."}})))
        << said();
    ASSERT_TRUE(relay_saw(R"("exitcode": "-9")")) << relay->logged() << said();
    EXPECT_EQ(count_in(relay->logged(), R"("size": "0")"), 1u);
}

TEST_F(ActionE2E, ALinkLostMidDownloadCancelsTheAction)
{
    // Bytes that do not compress, so the package stays large.
    std::string filler(400000, '\0');
    std::mt19937 noise(7);
    for (char &c : filler)
        c = char(noise());
    const package p = make_package("big", "#!/bin/sh\necho ran\n", {}, {{"filler.bin", filler}});
    serve(p);
    ASSERT_NO_FATAL_FAILURE(start(0, R"({"big.act": {"kill_after": 20000}})"));
    exec(p);
    ASSERT_TRUE(log_saw("= Action canceled.")) << said();
    EXPECT_TRUE(entries(false).empty());
    EXPECT_TRUE(entries(true).empty());
}

TEST_F(ActionE2E, EachBadPackageEndsWithItsTextAndNothingIsExtracted)
{
    struct row {
        const char *what;
        std::function<package()> make;
        std::function<void(package &)> change;
        std::string error;
    } rows[] = {
        {"flipped byte", [] { return make_package("flip", "#!/bin/sh\n"); },
         [](package &p) { p.bytes[p.bytes.size() - 2] ^= 1; }, bad_signature},
        {"another key", [&] { return make_package("other", "#!/bin/sh\n", {}, {}, root + "/v1.key"); },
         [](package &) {}, bad_signature},
        {"other name", [] { return make_package("named", "#!/bin/sh\n"); },
         [](package &p) { p.definition["name"] = "renamed"; }, "Invalid definition of action file."},
        {"other allow", [] { return make_package("allowed", "#!/bin/sh\n"); },
         [](package &p) { p.definition["allow"] = "granted"; }, "Invalid definition of action file."},
        {"execute with a slash", [] { return make_package("slash", "#!/bin/sh\n", {{"execute", "../run.sh"}}); },
         [](package &) {}, "Invalid execute command in action package."},
        {"entry outside", [] { return make_package("outside", "#!/bin/sh\n", {}, {{"../x", "planted"}}); },
         [](package &) {}, "Failed to extract package."},
    };
    std::vector<package> packages;
    for (row &r : rows) {
        package p = r.make();
        r.change(p);
        serve(p);
        packages.push_back(p);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    for (size_t i = 0; i < packages.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        const std::string text = R"("error": ")" + rows[i].error + "\"";
        const size_t before = count_in(relay->logged(), text);
        exec(packages[i]);
        EXPECT_TRUE(relay_saw(text, before + 1)) << relay->logged();
    }
    std::string left;
    for (const std::string &d : entries(true))
        for (const auto &e : fs::recursive_directory_iterator(d))
            left += e.path().string() + "\n";
    EXPECT_TRUE(entries(true).empty()) << left;
    EXPECT_TRUE(entries(false).empty());
    EXPECT_FALSE(fs::exists(install + "/x"));
    EXPECT_FALSE(fs::exists(install + "/actions/x"));
}

} // namespace action_e2e
