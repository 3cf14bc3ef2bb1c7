#pragma once
// A fresh system root with a test CA and an in-process stand-in manager
// server for one test; everything is removed again when the test ends.
#include "AgentLogLines.h"
#include "CYNX2NetSender.h"
#include "ManagerServer.h"
#include "TestPki.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ManagerServerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmo-manager-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        mRoot = pattern;
        ::setenv("VELMO_SYSTEM_ROOT", mRoot.c_str(), 1);
        mPki = mRoot + "/pki";
        std::filesystem::create_directories(mPki);
        std::filesystem::create_directories(mRoot + "/var/log/VelmoMacAgent");
        std::string error;
        ASSERT_TRUE(manager_server::makeTestPki(mPki, error)) << error;
        CYNX2NetSender::setTrustFile(mPki + "/ca.pem");
        CYNX2NetSender::setIdentityProvider([] {
            CYNX2NetIdentity identity;
            identity.computerID = "C-0001";
            identity.agentID = "A-0042";
            identity.agentVersion = "2.1.0";
            identity.osName = "Mac OS X 10.15.7";
            identity.localHostName = "alices-mac";
            return identity;
        });
    }

    void TearDown() override
    {
        mServer.reset();
        CYNX2NetSender::setIdleTimeoutForTesting(std::chrono::milliseconds(0));
        CYNX2NetSender::setIdentityProvider(nullptr);
        CYNX2NetSender::setTrustFile("");
        ::unsetenv("VELMO_SYSTEM_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(mRoot, ignored);
    }

    void startServer(const std::string &leaf = "localhost")
    {
        manager_server::ManagerServer::Options options;
        options.certFile = mPki + "/" + leaf + ".pem";
        options.keyFile = mPki + "/" + leaf + ".key";
        mServer = std::make_unique<manager_server::ManagerServer>(options);
        std::string error;
        ASSERT_TRUE(mServer->start(error)) << error;
        mURL = "https://localhost:" + std::to_string(mServer->port()) + "/velmomacserver/";
    }

    void script(const std::string &line)
    {
        manager_server::ScriptEntry entry;
        std::string error;
        ASSERT_TRUE(manager_server::parseScriptLine(line, entry, error)) << line << ": " << error;
        mServer->enqueue(entry);
    }

    std::vector<std::string> logLines() { return agentLogLines(); }
    bool logged(const std::string &line) { return agentLogHas(line); }

    std::string mRoot;
    std::string mPki;
    std::string mURL;
    std::unique_ptr<manager_server::ManagerServer> mServer;
};
