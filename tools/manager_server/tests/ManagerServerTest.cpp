#include "ManagerServer.h"
#include "TestPki.h"

#include <gtest/gtest.h>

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

} // namespace
