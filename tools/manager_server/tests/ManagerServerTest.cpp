#include "ManagerServer.h"
#include "TestPki.h"

#include <gtest/gtest.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

using manager_server::Reply;
using manager_server::ScriptEntry;

std::string freshDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "manager-server-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

X509 *loadCert(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return cert;
}

// What a TLS client that trusts only ca.pem and expects "localhost" decides.
bool verifiesForLocalhost(const std::string &dir, const std::string &leaf)
{
    X509 *ca = loadCert(dir + "/ca.pem");
    X509 *cert = loadCert(dir + "/" + leaf + ".pem");
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
    bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(cert);
    X509_free(ca);
    return ok;
}

TEST(TestPki, OnlyTheLocalhostLeafPassesVerificationAndKeysArePrivate)
{
    const std::string dir = freshDir();
    std::string error;
    ASSERT_TRUE(manager_server::makeTestPki(dir, error)) << error;
    for (const std::string &leaf : manager_server::testPkiLeaves()) {
        EXPECT_EQ(verifiesForLocalhost(dir, leaf), leaf == "localhost") << leaf;
        struct stat st;
        ASSERT_EQ(::stat((dir + "/" + leaf + ".key").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << leaf;
    }
    std::filesystem::remove_all(dir);
}

TEST(ScriptLine, ParsesEveryKnob)
{
    struct Case
    {
        const char *line;
        bool ok;
        const char *type;
        int status;
        const char *response;
        Reply::Fault fault;
        bool chunked;
        const char *body;
    };
    const Case cases[] = {
        {"LOG status=200 response=NG", true, "LOG", 200, "NG", Reply::Fault::None, false, ""},
        {"ASSET status=500", true, "ASSET", 500, "", Reply::Fault::None, false, ""},
        {"* fault=silence", true, "*", 200, "", Reply::Fault::Silence, false, ""},
        {"SETTINGDATA chunked=1 chunk-size=3 body=<ynx2> </ynx2>", true, "SETTINGDATA", 200, "",
         Reply::Fault::None, true, "<ynx2> </ynx2>"},
        {"LOG fault=drop-after-headers", true, "LOG", 200, "", Reply::Fault::DropAfterHeaders, false, ""},
        {"LOG fault=close-before-reply", true, "LOG", 200, "", Reply::Fault::CloseBeforeReply, false, ""},
        {"LOG fault=explode", false, "", 0, "", Reply::Fault::None, false, ""},
        {"LOG status=abc", false, "", 0, "", Reply::Fault::None, false, ""},
        {"LOG nonsense", false, "", 0, "", Reply::Fault::None, false, ""},
        {"# comment", false, "", 0, "", Reply::Fault::None, false, ""},
    };
    for (const Case &c : cases) {
        ScriptEntry entry;
        std::string error;
        ASSERT_EQ(manager_server::parseScriptLine(c.line, entry, error), c.ok) << c.line << ": " << error;
        if (!c.ok)
            continue;
        EXPECT_EQ(entry.type, c.type) << c.line;
        EXPECT_EQ(entry.reply.status, c.status) << c.line;
        EXPECT_EQ(entry.reply.response, c.response) << c.line;
        EXPECT_EQ(entry.reply.fault, c.fault) << c.line;
        EXPECT_EQ(entry.reply.chunked, c.chunked) << c.line;
        EXPECT_EQ(entry.reply.body, c.body) << c.line;
    }
}

TEST(ManagerServer, RefusesAMissingCertificate)
{
    manager_server::ManagerServer::Options options;
    options.certFile = "/nonexistent/cert.pem";
    options.keyFile = "/nonexistent/key.pem";
    manager_server::ManagerServer server(options);
    std::string error;
    EXPECT_FALSE(server.start(error));
    EXPECT_FALSE(error.empty());
}

struct Answer
{
    int status;
    std::string response;
    std::string body;
};

Answer post(const std::string &dir, uint16_t port, const std::string &method, const std::string &type,
            const std::string &body = "")
{
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                                             dir + "/ca.pem", Poco::Net::Context::VERIFY_STRICT);
    Poco::Net::HTTPSClientSession session("localhost", port, context);
    Poco::Net::HTTPRequest request(method, "/velmomacserver/", Poco::Net::HTTPMessage::HTTP_1_1);
    if (!type.empty())
        request.set("X-YNX2-REQUEST", type);
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream &in = session.receiveResponse(response);
    Answer answer{static_cast<int>(response.getStatus()), response.get("X-YNX2-RESPONSE", ""), ""};
    Poco::StreamCopier::copyToString(in, answer.body);
    return answer;
}

TEST(ManagerServer, DefaultAnswersFollowTheSettingsExchangeAndEveryRequestIsRecorded)
{
    const std::string dir = freshDir();
    std::string error;
    ASSERT_TRUE(manager_server::makeTestPki(dir, error)) << error;
    manager_server::ManagerServer::Options options;
    options.certFile = dir + "/localhost.pem";
    options.keyFile = dir + "/localhost.key";
    options.recordDir = dir + "/records";
    std::filesystem::create_directories(options.recordDir);
    manager_server::ManagerServer server(options);
    ASSERT_TRUE(server.start(error)) << error;

    struct Case
    {
        const char *method;
        const char *type;
        int status;
        const char *response;
        bool settingsBody;
    };
    const Case cases[] = {
        {"POST", "SETTINGINFO", 200, "", false}, {"POST", "SETTINGDATA", 200, "", true},
        {"POST", "SETTINGINFO", 200, "NG", false}, {"POST", "ASSET", 200, "", false},
        {"POST", "LOG", 200, "", false},          {"POST", "UPDATEINFO", 200, "NG", false},
        {"POST", "DELIVERYINFO", 200, "NG", false}, {"POST", "NONSENSE", 400, "", false},
        {"POST", "", 400, "", false},              {"GET", "LOG", 404, "", false},
    };
    for (const Case &c : cases) {
        const Answer answer = post(dir, server.port(), c.method, c.type, std::string("body of ") + c.type);
        EXPECT_EQ(answer.status, c.status) << c.type;
        EXPECT_EQ(answer.response, c.response) << c.type;
        if (c.settingsBody) {
            EXPECT_EQ(answer.body, manager_server::defaultSettingsDocument());
        }
    }
    const auto recorded = manager_server::readRecordDir(options.recordDir);
    ASSERT_EQ(recorded.size(), std::size(cases));
    for (size_t i = 0; i < recorded.size(); ++i) {
        EXPECT_EQ(recorded[i].method, cases[i].method);
        EXPECT_EQ(recorded[i].type(), cases[i].type);
        EXPECT_EQ(recorded[i].body, std::string("body of ") + cases[i].type);
        EXPECT_GT(recorded[i].timeMs, 0);
    }
    EXPECT_EQ(server.requests().size(), recorded.size());
    server.stop();

    // Started again over the same folder, it keeps what was recorded.
    manager_server::ManagerServer again(options);
    ASSERT_TRUE(again.start(error)) << error;
    post(dir, again.port(), "POST", "LOG", "after the restart");
    again.stop();
    const auto all = manager_server::readRecordDir(options.recordDir);
    ASSERT_EQ(all.size(), std::size(cases) + 1);
    EXPECT_EQ(all.front().body, std::string("body of ") + cases[0].type);
    EXPECT_EQ(all.back().body, "after the restart");
    std::filesystem::remove_all(dir);
}

} // namespace
