#pragma once
// An installed agent that talks to an in-process stand-in manager server,
// with a code-signing key pair made for the test (the public key injected as
// the trusted one) and the signable fake program to hand out.
#include "ManagerServerFixture.h"

#include "CYNX2CodeSignature.h"
#include "CYNX2DeliveryTimer.h"
#include "CYNX2Settings.h"
#include "CYNX2UpdaterTimer.h"
#include "DaemonFixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

class DownloadFixture : public ManagerServerFixture
{
protected:
    void SetUp() override
    {
        ManagerServerFixture::SetUp();
        startServer();
        mConf = mRoot + "/usr/local/VelmoMacAgent/conf/";
        mPlugin = mRoot + "/usr/local/VelmoMacAgent/bin64/plugin/";
        mUpdate = mRoot + "/var/spool/VelmoMacAgent/update/";
        mDelivery = mRoot + "/var/spool/VelmoMacAgent/delivery/";
        for (const std::string &dir : {mConf, mPlugin, mUpdate, mDelivery}) {
            std::filesystem::create_directories(dir);
            ::chmod(dir.c_str(), 0755);
        }
        const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        write(mConf + "environment.conf", xml + "<ynx2_system><server_address>localhost</server_address>"
                                                "<port_number>" + std::to_string(mServer->port()) +
                                                "</port_number></ynx2_system>\n");
        write(mConf + "system.conf",
              xml + "<ynx2_system><computer_id>C-1</computer_id><agent_id>A-1</agent_id></ynx2_system>\n");
        write(mConf + "version.conf", xml + "<ynx2_system><agent_version>1.0</agent_version></ynx2_system>\n");
        settings("<general_exe_update_flg>1</general_exe_update_flg><general_get_asset_flg>1</general_get_asset_flg>",
                 "");
        ASSERT_TRUE(CYNX2CodeSignature::makeKeyPair(mPrivate, mPublic));
        ASSERT_TRUE(CYNX2CodeSignature::makeKeyPair(mForeign, mForeignPublic));
        CYNX2CodeSignature::setTrustedKeyForTesting(mPublic);
        CYNX2UpdaterTimer::updated = false;
        CYNX2DeliveryTimer::fileget = false;
    }

    void TearDown() override
    {
        CYNX2CodeSignature::setTrustedKeyForTesting("");
        CYNX2Settings::resetForTesting();
        ManagerServerFixture::TearDown();
    }

    // New setting.conf and data.conf bodies (inside their root elements).
    void settings(const std::string &setting, const std::string &data)
    {
        const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        write(mConf + "setting.conf", xml + "<ynx2>" + setting + "</ynx2>\n");
        write(mConf + "data.conf", xml + "<ynx2>" + data + "</ynx2>\n");
        CYNX2Settings::resetForTesting();
    }

    static void write(const std::string &path, const std::string &content)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    static std::string read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    void serve(const std::string &type, const std::string &body, int status = 200)
    {
        manager_server::ScriptEntry entry;
        entry.type = type;
        entry.reply.status = status;
        entry.reply.body = body;
        mServer->enqueue(entry);
    }

    // The fake program, signed with `key` (empty: unsigned).
    std::string program(const std::string &key)
    {
        std::string bytes = read(FAKE_SIGNED_PROGRAM);
        if (!key.empty() && !CYNX2CodeSignature::sign(bytes, key))
            ADD_FAILURE() << "signing failed";
        return bytes;
    }

    // The lines the fake program wrote, one per run.
    std::vector<std::string> runs()
    {
        std::istringstream in(read(mRoot + "/fake_plugins/signed_program.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }
    bool waitForRuns(size_t count)
    {
        return daemon_fixture::waitUntil([&] { return runs().size() >= count; }, std::chrono::seconds(10));
    }

    std::vector<std::string> types()
    {
        std::vector<std::string> result;
        for (const auto &request : mServer->requests())
            result.push_back(request.type());
        return result;
    }

    std::string mConf, mPlugin, mUpdate, mDelivery;
    std::string mPrivate, mPublic, mForeign, mForeignPublic;
};
