// relay_client against the stand-in relay in the internal mode: the whole
// road (RPC both ways, messages both ways, a download byte for byte), then
// every download fault and the call time-out, each leaving no file behind.
#include "../../../qel_libs/mirn-rpt/tests/net/net_test_support.h"
#include "../../../qel_libs/mirn-rpt/tests/relay/e2e/relay_sim_support.h"
#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <mirn-rpt/data/process.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using relay_e2e::relay_sim;

struct outcome {
    long long code = -1;
    std::string out;
    bool has(const std::string &line) const { return out.find(line) != std::string::npos; }
};

class RelayClientE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("relay-client-e2e");
        ASSERT_FALSE(root.empty());
        certs = root + "/certs";
        files = root + "/files";
        out = root + "/out";
        for (const std::string &d : {certs, files, out})
            fs::create_directories(d);
        mirn::process maker("/usr/bin/python3", std::vector<std::string>{MIRN_RELAY_CERTS, certs});
        long long code = -1;
        ASSERT_TRUE(maker.wait(60, &code));
        ASSERT_EQ(code, 0);
        std::mt19937 gen(7);
        content.resize(100000);
        for (char &c : content)
            c = char(gen());
        std::ofstream(files + "/plugin.bin", std::ios::binary) << content;
    }
    void TearDown() override
    {
        relay.reset();
        mirn_test::remove_temp_dir(root);
    }
    void make_relay(const std::string &fields)
    {
        const std::string dir = root + "/relay" + std::to_string(relays++);
        fs::create_directories(dir);
        std::string scenario = R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
            "connection_data_files": {"key_cs": ")" + certs + R"(/v1.pem"},
            "inner_tls": {"cert": ")" + certs + R"(/v1.pem", "key": ")" + certs + R"(/v1.key"},
            "plugins": {"dir": ")" + files + R"(", "piece": 4096, "knobs": {"trunc.bin": "truncated",
                        "over.bin": "oversized", "midway.bin": "error_midway"}})";
        if (!fields.empty())
            scenario += ", " + fields;
        scenario += "}";
        relay = std::make_unique<relay_sim>(dir, scenario);
        ASSERT_GT(relay->port, 0);
    }
    // Runs the client with a private home and system root.
    outcome client(std::vector<std::string> args)
    {
        const std::string home = root + "/home" + std::to_string(runs++);
        fs::create_directories(home);
        std::vector<std::string> full = {"HOME=" + home, "QEL_SYSTEM_ROOT=" + home, RELAY_CLIENT};
        if (relay)
            full.insert(full.end(), {"--connect", "127.0.0.1:" + std::to_string(relay->port), "--set",
                                     "force=direct"});
        full.insert(full.end(), args.begin(), args.end());
        mirn::process p("/usr/bin/env", full);
        outcome o;
        while (p.read(&mirn::process::string_reader, &o.out, 60)) {
        }
        EXPECT_TRUE(p.wait(30, &o.code));
        return o;
    }
    std::vector<std::string> entries(const std::string &dir)
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        return names;
    }

    std::string root, certs, files, out, content;
    int relays = 0, runs = 0;
    std::unique_ptr<relay_sim> relay;
};

TEST_F(RelayClientE2E, TheWholeRoad)
{
    make_relay(R"("rpc": {"responses": [{"prefix": "version", "reply": "relay 1.0"}], "requests": ["status?"]},
                  "msg": {"send": [{"name": "welcome", "values": ["from relay"]}]})");
    const outcome o = client({"--call", "version", "--answer", "fine", "--message", "software_type=desk",
                              "--wait-messages", "1", "--download", "plugin.bin:100000:local.bin", "--dir", out});
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_TRUE(o.has("connected: TCP connection to 127.0.0.1:")) << o.out;
    EXPECT_TRUE(o.has("rpc call version: relay 1.0")) << o.out;
    EXPECT_TRUE(o.has("relay asked: status?")) << o.out;
    EXPECT_TRUE(o.has("message sent: software_type")) << o.out;
    EXPECT_TRUE(o.has("message received: welcome [from relay]")) << o.out;
    EXPECT_TRUE(o.has("download plugin.bin: 100000 bytes")) << o.out;
    EXPECT_TRUE(o.has("disconnected")) << o.out;

    EXPECT_EQ(entries(out), std::vector<std::string>{"local.bin"});
    std::ifstream in(out + "/local.bin", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
    EXPECT_EQ(fs::status(out + "/local.bin").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const std::string log = relay->logged();
    EXPECT_NE(log.find(R"("event": "rpc-reply", "id": "r1", "payload": "fine")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("event": "msg", "name": "software_type", "size": 6, "values": ["desk"])"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"("event": "download-complete", "knob": null, "name": "plugin.bin", "sent": 100000)"),
              std::string::npos)
        << log;
}

// Every faulty download fails with its reason and leaves the folder empty.
TEST_F(RelayClientE2E, DownloadFaultsLeaveNoFileBehind)
{
    for (const char *name : {"trunc.bin", "over.bin", "midway.bin"})
        fs::copy_file(files + "/plugin.bin", files + "/" + name);
    make_relay("");
    const struct {
        std::string arg, line;
    } cases[] = {
        {"trunc.bin:100000", "download trunc.bin failed: Incorrect file size"},
        {"over.bin:100000", "download over.bin failed: Incorrect file size"},
        {"midway.bin:100000", "download midway.bin failed: failed midway"},
        {"missing.bin:10", "download missing.bin failed: no such file"},
        // The relay's file is longer than the client was told.
        {"plugin.bin:5000", "download plugin.bin failed: Incorrect file size"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        const outcome o = client({"--download", c.arg, "--dir", out, "--timeout", "20"});
        EXPECT_EQ(o.code, 1) << o.out;
        EXPECT_TRUE(o.has(c.line)) << o.out;
        EXPECT_TRUE(entries(out).empty());
    }
}

TEST_F(RelayClientE2E, ACallWithoutReplyTimesOut)
{
    make_relay(R"("rpc": {"no_reply": true})");
    const outcome o = client({"--call", "hello", "--timeout", "1"});
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_TRUE(o.has("rpc call hello failed: ")) << o.out;
    EXPECT_TRUE(o.has("disconnected")) << o.out;
}

// Each way the start can fail is one line that says why, never the bare
// "relay handshake failed".
TEST_F(RelayClientE2E, AFailedStartSaysWhy)
{
    const struct {
        std::string scenario, line;
    } cases[] = {
        {R"("status": 403, "reason": "Forbidden")", "cannot connect: the relay refused the request: HTTP/1.0 403 Forbidden"},
        {R"("protocol": "MUXV1")", "cannot connect: protocol MUXV1 is not supported"},
        {R"("silent_after_connect": true)", "cannot connect: no answer within 5 s"},
        {R"("close_after_connect": true)", "cannot connect: relay closed the connection during the handshake"},
        {R"("inner_tls": {"cert": "CERTS/wrong.pem", "key": "CERTS/wrong.key"})",
         "cannot connect: the relay's certificate does not match the one pinned for grid [Grid One] (id G1), "
         "certificate "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scenario);
        std::string scenario = c.scenario;
        for (size_t at; (at = scenario.find("CERTS")) != std::string::npos;)
            scenario.replace(at, 5, certs);
        make_relay(scenario);
        const outcome o = client({});
        EXPECT_EQ(o.code, 1) << o.out;
        EXPECT_TRUE(o.has(c.line)) << o.out;
        EXPECT_FALSE(o.has("relay handshake failed")) << o.out;
    }
}

TEST_F(RelayClientE2E, BadCommandLinesAreRefusedBeforeConnecting)
{
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--connect", "127.0.0.1:1", "--download", "a:1:../escape", "--dir", "/tmp"},
             {"--connect", "127.0.0.1:1", "--download", "a:1"},
             {"--connect", "127.0.0.1:1", "--download", "a:many", "--dir", "/tmp"},
             {"--call", "x"}}) {
        const outcome o = client(args);
        EXPECT_EQ(o.code, 2);
        EXPECT_FALSE(o.has("connecting"));
    }
}

} // namespace
