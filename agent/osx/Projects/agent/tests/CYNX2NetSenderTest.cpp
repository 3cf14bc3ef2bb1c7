#include "ManagerServerFixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The fields the agent sets, in wire order, without the transport's own.
Headers agentFields(const manager_server::RecordedRequest &request)
{
    Headers result;
    for (const auto &field : request.headers)
        if (field.first != "Host" && field.first != "Connection")
            result.push_back(field);
    return result;
}

class NetSender : public ManagerServerFixture
{
};

TEST_F(NetSender, HeadersGoOutInTheirOrderAndOnlyTheUpdaterAddsTheOSHeader)
{
    startServer();
    const std::string type = "SETTINGINFO";
    CYNX2NetSender plain(mURL, type, nullptr, 0);
    ASSERT_EQ(plain.run(), 0);
    CYNX2NetSenderForUpdater updater(mURL, type, nullptr, 0);
    ASSERT_EQ(updater.run(), 0);
    CYNX2NetSenderForDelivery delivery(mURL, type, nullptr, 0);
    ASSERT_EQ(delivery.run(), 0);

    const Headers expected = {
        {"Content-Type", "application/ynx+xml"}, {"Content-Length", "0"},
        {"X-YNX2-VERSION", "2.0"},               {"X-YNX2-COMPUTERID", "C-0001"},
        {"X-YNX2-AGENTID", "A-0042"},            {"X-YNX2-AGENTVERSION", "2.1.0"},
        {"X-YNX2-AGENTOSNAME", "Mac OS X 10.15.7"}, {"X-YNX2-NAME", "alices-mac"},
        {"X-YNX2-REQUEST", "SETTINGINFO"},
    };
    Headers withOS = expected;
    withOS.emplace_back("X-YNX2-AGENTOS", "OSX");
    const auto requests = mServer->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(agentFields(requests[0]), expected);
    EXPECT_EQ(agentFields(requests[1]), withOS);
    EXPECT_EQ(agentFields(requests[2]), expected);
    for (const auto &request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.version, "HTTP/1.1");
        EXPECT_EQ(request.uri, "/velmomacserver/");
        EXPECT_TRUE(request.body.empty());
    }
}

TEST_F(NetSender, OSNameHeaderCarriesTheMachinesOwnNameWithoutSwVers)
{
    // No sw_vers under the root, as on every Linux machine: os-release names it.
    std::filesystem::create_directories(mRoot + "/etc");
    std::ofstream(mRoot + "/etc/os-release") << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                                "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
    CYNX2NetSender::setIdentityProvider(nullptr);
    startServer();
    const std::string type = "SETTINGINFO";
    CYNX2NetSender sender(mURL, type, nullptr, 0);
    ASSERT_EQ(sender.run(), 0);
    EXPECT_EQ(mServer->requests().at(0).header("X-YNX2-AGENTOSNAME"), "Debian GNU/Linux 12");
}

TEST_F(NetSender, OSNameHeaderIsSentEmptyWhenNothingNamesTheSystem)
{
    CYNX2NetSender::setIdentityProvider(nullptr);
    startServer();
    const std::string type = "SETTINGINFO";
    CYNX2NetSender sender(mURL, type, nullptr, 0);
    ASSERT_EQ(sender.run(), 0);
    const auto request = mServer->requests().at(0);
    const auto field = std::find_if(request.headers.begin(), request.headers.end(),
                                    [](const auto &f) { return f.first == "X-YNX2-AGENTOSNAME"; });
    ASSERT_NE(field, request.headers.end()) << "the header is there";
    EXPECT_EQ(field->second, "") << "never \" \"";
}

TEST_F(NetSender, LeavesOutTheNameHeaderWithoutAHostNameAndKeepsValuesOnOneLine)
{
    CYNX2NetSender::setIdentityProvider([] {
        CYNX2NetIdentity identity;
        identity.computerID = "C-1\r\nX-Injected: 1";
        return identity;
    });
    startServer();
    const std::string type = "ASSET";
    const std::string body = "<ynx2/>";
    CYNX2NetSender sender(mURL, type, body.data(), static_cast<int64_t>(body.size()));
    ASSERT_EQ(sender.run(), 0);
    const auto request = mServer->requests().at(0);
    EXPECT_EQ(request.header("X-YNX2-NAME"), "");
    EXPECT_EQ(request.header("X-Injected"), "");
    EXPECT_EQ(request.header("X-YNX2-COMPUTERID"), "C-1  X-Injected: 1");
    EXPECT_EQ(request.header("Content-Length"), "7");
    EXPECT_EQ(request.body, body);
}

TEST_F(NetSender, ResultCodesFollowTheReply)
{
    struct Case
    {
        const char *script;
        int result;
        const char *reply;
        const char *logLine; // "" when no error line is expected
    };
    const Case cases[] = {
        {"* body=<ok/>", 0, "<ok/>", ""},
        {"* status=200", 0, "", ""},
        {"* response=NG body=ignored", 106, "", "E response NG"},
        {"* response=ng body=kept", 0, "kept", ""},
        {"* status=404", 404, "", "E responseCode  is 404."},
        {"* status=500 body=oops", 500, "", "E responseCode  is 500."},
        {"* chunked=1 chunk-size=3 body=<chunked reply/>", 0, "<chunked reply/>", ""},
        {"* fault=drop-after-headers body=partial", 105, "", ""},
        {"* fault=close-before-reply", 105, "", ""},
    };
    startServer();
    const std::string type = "LOG";
    const std::string body = "<ynx2 ver=\"1.2\" type=\"log\"/>";
    for (const Case &c : cases) {
        script(c.script);
        CYNX2NetSender sender(mURL, type, body.data(), static_cast<int64_t>(body.size()));
        EXPECT_EQ(sender.run(), c.result) << c.script;
        EXPECT_EQ(sender.getReply(), c.reply) << c.script;
        if (*c.logLine) {
            EXPECT_TRUE(logged(c.logLine)) << c.script;
        }
    }
    EXPECT_EQ(mServer->requests().size(), std::size(cases));
}

TEST_F(NetSender, IdleTimeOutCountsFromTheLastChunk)
{
    CYNX2NetSender::setIdleTimeoutForTesting(std::chrono::milliseconds(1000));
    startServer();
    const std::string type = "SETTINGDATA";
    // Five chunks 300 ms apart take 1.5 s in all, beyond the time-out, yet no
    // single silence comes near it.
    script("* chunked=1 chunk-size=4 chunk-delay-ms=300 body=01234567890123456789");
    CYNX2NetSender slow(mURL, type, nullptr, 0);
    EXPECT_EQ(slow.run(), 0);
    EXPECT_EQ(slow.getReply(), "01234567890123456789");

    script("* fault=silence");
    CYNX2NetSender silent(mURL, type, nullptr, 0);
    EXPECT_EQ(silent.run(), 9997);
    EXPECT_TRUE(silent.getReply().empty());
}

TEST(NetSenderTimeout, GrowsWithEveryWholeMebibyteOfBody)
{
    const std::pair<int64_t, int> cases[] = {
        {-1, 30}, {0, 30}, {1, 60}, {1048575, 60}, {1048576, 120}, {2621440, 180}, {10485760, 660},
    };
    for (const auto &[length, seconds] : cases)
        EXPECT_EQ(CYNX2NetSender::idleTimeoutSeconds(length), seconds) << length;
}

TEST_F(NetSender, RefusesServersWithoutAValidCertificateForTheHost)
{
    for (const char *leaf : {"expired", "selfsigned", "wronghost"}) {
        startServer(leaf);
        const std::string type = "SETTINGINFO";
        CYNX2NetSender sender(mURL, type, nullptr, 0);
        EXPECT_EQ(sender.run(), 9996) << leaf;
        EXPECT_TRUE(mServer->requests().empty()) << leaf;
    }
}

TEST_F(NetSender, RefusesURLsThatAreNotHttps)
{
    const std::string type = "SETTINGINFO";
    for (const std::string url : {"http://localhost:1/velmomacserver/", "not a url at all", ""}) {
        CYNX2NetSender sender(url, type, nullptr, 0);
        EXPECT_EQ(sender.run(), 9996) << url;
    }
    CYNX2NetSender unconnected;
    EXPECT_EQ(unconnected.run(), 9996);
}

TEST_F(NetSender, FollowsRedirectsOnlyToHttpsOnTheSameHostAndOnlyAFewTimes)
{
    startServer();
    const std::string port = std::to_string(mServer->port());
    const std::string type = "LOG";
    const std::string body = "<ynx2/>";
    struct Case
    {
        std::vector<std::string> script;
        int result;
        size_t requests;
    };
    const Case cases[] = {
        {{"* redirect=/velmomacserver/", "* body=moved"}, 0, 2},
        {{"* redirect=https://localhost:" + port + "/velmomacserver/"}, 0, 2},
        {{"* redirect=http://localhost:" + port + "/velmomacserver/"}, 302, 1},
        {{"* redirect=https://127.0.0.1:" + port + "/velmomacserver/"}, 302, 1},
        // Every hop answers with another redirect: the chain is cut after the
        // allowed follow-ups and the redirect status is the result.
        {std::vector<std::string>(1 + CYNX2NetSender::kMaxRedirects, "* redirect=/velmomacserver/"), 302,
         1 + CYNX2NetSender::kMaxRedirects},
    };
    size_t seen = 0;
    for (const Case &c : cases) {
        for (const std::string &line : c.script)
            script(line);
        CYNX2NetSender sender(mURL, type, body.data(), static_cast<int64_t>(body.size()));
        EXPECT_EQ(sender.run(), c.result) << c.script[0];
        const auto requests = mServer->requests();
        ASSERT_EQ(requests.size() - seen, c.requests) << c.script[0];
        for (size_t i = seen; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].body, body);
        seen = mServer->requests().size();
    }
}

TEST_F(NetSender, ConcurrentSendersAreServedOneAfterTheOther)
{
    startServer();
    script("* delay-ms=300");
    script("* delay-ms=300");
    const std::string type = "ASSET";
    auto send = [&] {
        CYNX2NetSender sender(mURL, type, "x", 1);
        EXPECT_EQ(sender.run(), 0);
    };
    std::thread first(send), second(send);
    first.join();
    second.join();
    const auto requests = mServer->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request left only after the first reply, 300 ms after it arrived.
    EXPECT_GE(requests[1].timeMs - requests[0].timeMs, 290);
}

TEST_F(NetSender, DumpsOnlyWhenSwitchedOnAndIntoAPrivateFile)
{
    startServer();
    const std::string type = "ASSET";
    const std::string body = "<ynx2>asset</ynx2>";
    CYNX2NetSender quiet(mURL, type, body.data(), static_cast<int64_t>(body.size()));
    ASSERT_EQ(quiet.run(), 0);
    struct stat st;
    EXPECT_NE(::stat(CYNX2NetSender::dumpFile().c_str(), &st), 0);

    CYNX2NetSender loud(mURL, type, body.data(), static_cast<int64_t>(body.size()));
    loud.setDump(true);
    ASSERT_EQ(loud.run(), 0);
    ASSERT_EQ(::stat(CYNX2NetSender::dumpFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(CYNX2NetSender::dumpFile());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("HTTP requst  is "), std::string::npos);
    EXPECT_NE(text.str().find("X-YNX2-REQUEST=ASSET"), std::string::npos);
    EXPECT_NE(text.str().find(", data=<ynx2>asset</ynx2>."), std::string::npos);
    EXPECT_NE(text.str().find("HTTP response  is "), std::string::npos);
    for (const std::string &line : logLines())
        EXPECT_EQ(line.find("requst"), std::string::npos) << line;
}

TEST_F(NetSender, UploadsALargeBodyWhole)
{
    startServer();
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    const std::string type = "LOG";
    CYNX2NetSender sender(mURL, type, body.data(), static_cast<int64_t>(body.size()));
    ASSERT_EQ(sender.run(), 0);
    EXPECT_EQ(mServer->requests().at(0).body, body);
}

} // namespace
