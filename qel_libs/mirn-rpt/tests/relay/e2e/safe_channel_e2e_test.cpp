// The reliable peer channel between two processes, a client side and a desk
// side (tools/safe_channel_peer), across the stand-in relay that pairs their
// "QELL2" channels: every transport is a new relay connection through the
// automatic transport and the service multiplexer, with the TLS filter
// between the session service and the channel.
#include "../../net/net_test_support.h"
#include "../../support/temp_dir.h"

#include <mirn-rpt/data/process.h>

#include "relay_sim_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using relay_e2e::relay_sim;

// One peer process, talking in lines. Closing its input ends it at once,
// as a crash would.
class channel_peer : public relay_e2e::line_child {
public:
    explicit channel_peer(const std::vector<std::string> &args) : line_child(MIRN_SAFE_CHANNEL_PEER, args) {}

    void say(const std::string &line) { ASSERT_TRUE(line_child::say(line)) << line; }
    size_t count(const std::string &line) { return count_in(lines(), line); }
    bool wait_count(const std::string &line, size_t n, int seconds = 60)
    {
        return wait([&](const std::vector<std::string> &all) { return count_in(all, line) >= n; }, seconds);
    }
    // The last lines, for a failure message.
    std::string tail(size_t n = 12)
    {
        const std::vector<std::string> all = lines();
        std::string t;
        for (size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i)
            t += all[i] + "\n";
        return t;
    }
    std::vector<std::string> statuses()
    {
        std::vector<std::string> s;
        for (const std::string &x : lines())
            if (x.rfind("STATUS ", 0) == 0)
                s.push_back(x.substr(7));
        return s;
    }
    // Stops the channel and reads its "SUMMARY" line as key=value pairs.
    std::map<std::string, std::string> stop()
    {
        say("stop");
        std::map<std::string, std::string> fields;
        const auto summary = [](const std::vector<std::string> &all) {
            return std::find_if(all.begin(), all.end(), [](const std::string &x) { return x.rfind("SUMMARY ", 0) == 0; });
        };
        if (!wait([&](const std::vector<std::string> &all) { return summary(all) != all.end(); }, 30))
            return fields;
        const std::vector<std::string> all = lines();
        std::istringstream in(summary(all)->substr(8));
        for (std::string word; in >> word;) {
            const size_t eq = word.find('=');
            fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
        return fields;
    }

private:
    static size_t count_in(const std::vector<std::string> &all, const std::string &line)
    {
        return size_t(std::count(all.begin(), all.end(), line));
    }
};

std::vector<uint64_t> numbers(const std::string &list)
{
    std::vector<uint64_t> v;
    std::istringstream in(list);
    for (std::string n; std::getline(in, n, ',');)
        v.push_back(std::stoull(n));
    return v;
}

class SafeChannelE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("sc-e2e");
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
    }
    void TearDown() override { mirn_test::remove_temp_dir(root); }

    // A relay in the internal mode (the inner TLS server with the pinned
    // certificate) that pairs "QELL2" channels as `pairing` says.
    std::string scenario(const std::string &pairing) const
    {
        return R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                   "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                   "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                   "pairing": )" + pairing + "}";
    }

    std::unique_ptr<channel_peer> start(const relay_sim &relay, const std::string &side, const std::string &origin,
                                std::vector<std::string> more)
    {
        std::vector<std::string> args = {"--side=" + side,
                                         "--port=" + std::to_string(relay.port),
                                         "--key=desk-7",
                                         "--certs=" + root,
                                         "--root=" + root,
                                         "--origin=" + origin,
                                         std::string("--peer-origin=") + (side == "desk" ? "client" : "desk")};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<channel_peer>(args);
    }
    std::string root;
};

TEST_F(SafeChannelE2E, EveryPacketArrivesOnceAndInOrderAcrossThreeLinkKills)
{
    relay_sim relay(root, scenario(R"({"kill_after": [3000000, 12000000, 30000000]})"));
    ASSERT_GT(relay.port, 0);
    // Both clocks stand still, so every count goes out by number alone.
    auto desk = start(relay, "desk", "desk", {"--count=10000", "--expect=10000", "--still-clock"});
    auto client = start(relay, "client", "client", {"--count=10000", "--expect=10000", "--still-clock"});
    ASSERT_TRUE(desk->wait_count("DONE 10000", 1, 150)) << "desk:\n" << desk->tail() << "client:\n" << client->tail()
                                                         << "relay:\n" << relay.logged().substr(relay.logged().size() > 4000 ? relay.logged().size() - 4000 : 0);
    ASSERT_TRUE(client->wait_count("DONE 10000", 1, 150)) << "client:\n" << client->tail();

    // Before either stops (the first stop breaks the other side's link):
    // rounds of "connected", "session_connect", "broken", one per link
    // lost, then the last two of a round.
    const std::vector<std::string> round = {"connected", "session_connect", "broken"};
    for (auto *side : {desk.get(), client.get()}) {
        const std::vector<std::string> got = side->statuses();
        ASSERT_EQ(got.size() % 3, 2u) << ::testing::PrintToString(got);
        EXPECT_GE(got.size(), 11u) << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], round[i % 3]) << ::testing::PrintToString(got);
    }
    for (auto *side : {desk.get(), client.get()}) {
        auto summary = side->stop();
        SCOPED_TRACE(summary["received"]);
        EXPECT_EQ(summary["received"], "10000");
        EXPECT_EQ(summary["order_errors"], "0");
        EXPECT_EQ(summary["foreign"], "0");
        // What went down to the transport: 1024-byte pieces with their tags.
        EXPECT_EQ(summary["over"], "0");
        EXPECT_GT(std::stoull(summary["more"]), 0u);
        EXPECT_GT(std::stoull(summary["last"]), 0u);
        EXPECT_GT(std::stoull(summary["whole"]), 0u);
        // The first count at 10, each next one 1000 further on, across the
        // link kills too. Pieces of cut packets count one each, so a side
        // that received cut packets counts more than 10000.
        const std::vector<uint64_t> rcounts = numbers(summary["rcounts"]);
        ASSERT_GE(rcounts.size(), 10u);
        for (size_t i = 0; i < rcounts.size(); ++i)
            EXPECT_EQ(rcounts[i], 10 + 1000 * i) << "count " << i;
    }
    EXPECT_EQ(desk->statuses().back(), "stopped");
    const std::string log = relay.logged();
    size_t kills = 0;
    for (size_t at = log.find("\"l2-kill\""); at != std::string::npos; at = log.find("\"l2-kill\"", at + 1))
        ++kills;
    EXPECT_EQ(kills, 3u);
}

TEST_F(SafeChannelE2E, RestartedClientResumesWhileWrongOrMissingSecretsAreRefused)
{
    relay_sim relay(root, scenario("{}"));
    ASSERT_GT(relay.port, 0);
    const std::string kept = root + "/client.secrets";
    auto desk = start(relay, "desk", "desk", {"--expect=200"});
    {
        auto first = start(relay, "client", "client", {"--count=200", "--secrets-out=" + kept});
        ASSERT_TRUE(first->wait_count("SECRETS", 1));
        ASSERT_TRUE(desk->wait_count("DONE 200", 1));
        first->end(); // gone without a stop, as a crash leaves it
    }
    ASSERT_TRUE(desk->wait_count("STATUS broken", 1));

    // A client with secrets of its own, then one with none at all: each is
    // refused on both ends and the desk takes nothing from it.
    size_t refused = 0;
    for (const std::vector<std::string> &how :
         {std::vector<std::string>{"--wrong-secret"}, std::vector<std::string>{}}) {
        std::vector<std::string> args = how;
        args.push_back("--count=50");
        auto intruder = start(relay, "client", "intruder", args);
        EXPECT_TRUE(intruder->wait_count("STATUS invalid_reconnect", 1));
        EXPECT_TRUE(desk->wait_count("STATUS invalid_reconnect", refused + 1));
        EXPECT_EQ(intruder->count("STATUS session_connect"), 0u);
        intruder->end();
        refused = desk->count("STATUS invalid_reconnect");
    }
    EXPECT_EQ(desk->count("REINIT"), 0u);

    // The restarted client proves the secrets it saved and starts afresh.
    auto again = start(relay, "client", "client", {"--count=200", "--secrets-in=" + kept});
    ASSERT_TRUE(again->wait_count("STATUS session_connect", 1));
    ASSERT_TRUE(desk->wait_count("REINIT", 1));
    ASSERT_TRUE(desk->wait_count("DONE 200", 2));
    EXPECT_EQ(again->count("STATUS invalid_reconnect"), 0u);
    auto summary = desk->stop();
    EXPECT_EQ(summary["received"], "400");
    EXPECT_EQ(summary["foreign"], "0");
    EXPECT_EQ(summary["order_errors"], "0");
}

} // namespace
