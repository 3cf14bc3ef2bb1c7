#include "CYNX2XMLNodeCreater.h"
#include "ManagerServerFixture.h"
#include "ScopedTimeZone.h"
#include "TempSystemRoot.h"
#include "UninstallNetSender.h"
#include "UninstallXMLCreater.h"
#include "UninstallXMLReader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

std::string golden(const std::string &name)
{
    return TempSystemRoot::read(std::string(UNINSTALLER_GOLDEN_DIR) + "/" + name);
}


} // namespace

TEST(UninstallNotice, BodyIsTheCompactOneRecordLog)
{
    struct Case {
        const char *zone;
        const char *file;
    };
    // 2026-03-02 09:31:05 UTC
    const std::time_t when = 1772443865;
    const Case cases[] = {
        {"IST-5:30", "noticeKolkata.xml"}, // UTC+5:30: utc_diftime 330
        {"UTC0", "noticeUTC.xml"},             // utc_diftime 0
        {"EST5", "noticeNewYork.xml"},         // UTC-5: -300, collected stays UTC
    };
    for (const Case &c : cases) {
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(uninstall::CYNX2XMLCreater::computerName("alices-mac", "Mac OS X 10.15.7", "alice", "192.0.2.7", when),
                  golden(c.file))
            << c.zone;
    }
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(uninstall::CYNX2XMLCreater::computerName("a<b&c", "OS", "u\x01ser", "", when),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ynx2 ver=\"1.2\" type=\"log\"><ynx2_operation_logs>"
              "<pc_name>a&lt;b&amp;c</pc_name><os_name>OS</os_name><user_name>user</user_name><ipv4address></ipv4address>"
              "</ynx2_operation_logs><ynx2_operation_agents><command>UNINSTALL</command>"
              "<collected>2026-03-02 09:31:05</collected><utc_diftime>0</utc_diftime></ynx2_operation_agents></ynx2>");
}

TEST(UninstallNotice, ConfigurationValues)
{
    TempSystemRoot root;
    const std::string path = CYNX2XMLNodeCreater::rootNodeName("ynx2_system", "server_address");
    EXPECT_EQ(path, "ynx2_system/server_address");
    struct Case {
        const char *content; // nullptr: no file
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"<?xml version=\"1.0\"?>\n<ynx2_system><server_address>mgr.example</server_address></ynx2_system>",
         "mgr.example"},
        {"<ynx2_system><port_number>1</port_number><server_address>a</server_address><server_address>b</server_address>"
         "</ynx2_system>",
         "a"},
        {"<ynx2_system><server_address/></ynx2_system>", ""},
        {"<ynx2_system><port_number>1</port_number></ynx2_system>", std::nullopt},
        {"<other><server_address>x</server_address></other>", std::nullopt},
        {"<ynx2_system><server_address>x</server_address>", std::nullopt}, // not well-formed
        {"", std::nullopt},
        {nullptr, std::nullopt},
        // An external entity is never fetched: another file's content never
        // becomes a value.
        {"<?xml version=\"1.0\"?><!DOCTYPE ynx2_system [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
         "<ynx2_system><server_address>&x;</server_address></ynx2_system>",
         std::nullopt},
    };
    for (const Case &c : cases) {
        std::string file = root.path("/conf.xml");
        std::remove(file.c_str());
        if (c.content)
            root.write("/conf.xml", c.content);
        const auto value = uninstall::CYNX2XMLReader::XMLFilePath(file, path);
        EXPECT_EQ(value, c.value) << (c.content ? c.content : "(no file)");
    }
}

class UninstallSender : public ManagerServerFixture
{
protected:
    void TearDown() override
    {
        uninstall::CYNX2NetSender::setTimeOutForTesting(std::chrono::milliseconds(0));
        ManagerServerFixture::TearDown();
    }
    // The uninstaller's URL has no trailing "/".
    std::string url() const { return mURL.substr(0, mURL.size() - 1); }
    bool send(const std::string &type, const std::optional<std::string> &os, const std::optional<std::string> &name,
              const std::optional<std::string> &body)
    {
        return uninstall::CYNX2NetSender::sendSystemIdentifies(url(), type, "C-0001", "A-0042", "2.1.0", os, name, body);
    }
};

TEST_F(UninstallSender, HeadersInTheirOrderAndDeleteIdWithoutIdentityExtras)
{
    startServer();
    ASSERT_TRUE(send("LOG", std::string("Mac OS X 10.9.5"), std::string("alices-mac"), std::string("<ynx2/>")));
    ASSERT_TRUE(send("DELETEID", std::nullopt, std::nullopt, std::nullopt));
    const auto seen = mServer->requests();
    ASSERT_EQ(seen.size(), 2u);
    const std::vector<std::string> logOrder = {"X-YNX2-VERSION", "Content-Type", "X-YNX2-REQUEST", "X-YNX2-COMPUTERID",
                                               "X-YNX2-AGENTID", "X-YNX2-AGENTVERSION", "X-YNX2-AGENTOSNAME",
                                               "X-YNX2-NAME", "Content-Length"};
    auto names = [](const manager_server::RecordedRequest &request) {
        std::vector<std::string> out;
        for (const auto &[name, value] : request.headers)
            if (name.rfind("X-YNX2-", 0) == 0 || name == "Content-Type" || name == "Content-Length")
                out.push_back(name);
        return out;
    };
    EXPECT_EQ(names(seen[0]), logOrder);
    EXPECT_EQ(seen[0].uri, "/velmomacserver");
    EXPECT_EQ(seen[0].header("X-YNX2-VERSION"), "2.0");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/ynx+xml");
    EXPECT_EQ(seen[0].header("X-YNX2-COMPUTERID"), "C-0001");
    EXPECT_EQ(seen[0].header("X-YNX2-AGENTID"), "A-0042");
    EXPECT_EQ(seen[0].header("X-YNX2-AGENTVERSION"), "2.1.0");
    EXPECT_EQ(seen[0].header("X-YNX2-AGENTOSNAME"), "Mac OS X 10.9.5");
    EXPECT_EQ(seen[0].header("X-YNX2-NAME"), "alices-mac");
    EXPECT_EQ(seen[0].body, "<ynx2/>");

    const std::vector<std::string> deleteOrder = {"X-YNX2-VERSION", "Content-Type", "X-YNX2-REQUEST",
                                                  "X-YNX2-COMPUTERID", "X-YNX2-AGENTID", "X-YNX2-AGENTVERSION",
                                                  "Content-Length"};
    EXPECT_EQ(names(seen[1]), deleteOrder);
    EXPECT_EQ(seen[1].type(), "DELETEID");
    EXPECT_TRUE(seen[1].body.empty());
}

TEST_F(UninstallSender, ReplyTable)
{
    startServer();
    struct Case {
        const char *script;
        bool accepted;
    };
    const Case cases[] = {
        {"DELETEID status=200", true},
        {"DELETEID status=200 response=OK", true},
        {"DELETEID status=200 response=NG", false},
        {"DELETEID status=200 body=not empty", false},
        {"DELETEID status=500", false},
        {"DELETEID status=200 chunked=1 chunk-size=1 body=x", false},
        {"DELETEID fault=close-before-reply", false},
        {"DELETEID fault=silence", false},
    };
    uninstall::CYNX2NetSender::setTimeOutForTesting(std::chrono::milliseconds(500));
    for (const Case &c : cases) {
        script(c.script);
        EXPECT_EQ(send("DELETEID", std::nullopt, std::nullopt, std::nullopt), c.accepted) << c.script;
    }
}

TEST_F(UninstallSender, ASlowButSteadyReplyIsReadToItsEnd)
{
    startServer();
    uninstall::CYNX2NetSender::setTimeOutForTesting(std::chrono::milliseconds(400));
    // Twelve empty chunks 100 ms apart take longer than the idle time-out in
    // all, but never pause that long: the reply counts (and is empty).
    script("LOG status=200 chunked=1 chunk-size=1 chunk-delay-ms=100 body=");
    EXPECT_TRUE(send("LOG", std::string("os"), std::string("host"), std::string("<ynx2/>")));
}

TEST_F(UninstallSender, RefusesAPeerItCannotTrustOrAnUnusableURL)
{
    startServer("expired");
    EXPECT_FALSE(send("LOG", std::string("os"), std::string("host"), std::string("<ynx2/>")));
    EXPECT_FALSE(uninstall::CYNX2NetSender::sendSystemIdentifies("", "LOG", "C", "A", "V", std::nullopt, std::nullopt,
                                                                 std::nullopt));
    EXPECT_FALSE(uninstall::CYNX2NetSender::sendSystemIdentifies("http://localhost:1/velmomacserver", "LOG", "C", "A",
                                                                 "V", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(mServer->requests().empty());
}
