// Restart and resume and admin mode end to end: Pavona.so in pavona_host,
// the viewer simulator as the peer's plug-in, no restart helper on this
// machine and the built-in installer refusing.
#include "../../../kvsc/tests/support/child_process.h"

#include "../../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvsc_test::child;
using kvsc_test::read_file;

bool eventually(const std::function<bool()> &cond, int ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(RestartE2E, WithoutAHelperNothingIsEnabledAndThePasswordStaysOut)
{
    const std::string root = mirn_test::make_temp_dir("restart-e2e");
    ASSERT_FALSE(root.empty());
    ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    const std::string password = "pw-e2e-7d1a";
    const std::string socket = root + "/desktop.sock";
    {
        child host({PAVONA_HOST, std::string("--plugin=") + PAVONA_SO, "--socket=" + socket,
                    "--events=" + root + "/host.jsonl", "--log=" + root + "/host.log", "--side=client",
                    R"(--connect-record={"id":"12ab","command":"connect_restore","opts":{}})"},
                   root + "/host.out");
        ASSERT_TRUE(eventually([&] { return read_file(root + "/host.jsonl").find("\"listening\"") != std::string::npos; }));
        child viewer({PYTHON3, KVSC_VIEWER, "--plugin-peer", socket, "--peer-request", "none", "--peer-cmd",
                      "restart_init", "--peer-cmd", "admin_pwd:ann::" + password, "--peer-cmd", "restart_stop",
                      "--peer-wait", "3", "--trace", root + "/viewer.jsonl"},
                     root + "/viewer.out");
        EXPECT_EQ(viewer.wait(30000), 0) << read_file(root + "/viewer.out");
        EXPECT_EQ(host.wait(20000), 0) << read_file(root + "/host.out");
    }
    const std::string log = read_file(root + "/host.log"), summary = read_file(root + "/viewer.out"),
                      events = read_file(root + "/host.jsonl");
    EXPECT_NE(log.find("daemon package: !"), std::string::npos) << log;
    EXPECT_NE(log.find("agent check error: cannot connect to ipc"), std::string::npos) << log;
    EXPECT_NE(log.find("enabling restart&resume failed - no runtime"), std::string::npos) << log;
    EXPECT_NE(log.find("enabling admin mode failed"), std::string::npos) << log;
    EXPECT_NE(log.find("with provided credentials"), std::string::npos) << log;
    EXPECT_EQ(log.find("disabling restart&resume"), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << "the password reached the log";
    EXPECT_EQ(events.find(password), std::string::npos) << "the password reached the host's events";
    EXPECT_NE(summary.find("\"handles\": ["), std::string::npos) << summary;
    EXPECT_EQ(summary.find("restart_active"), std::string::npos) << summary;
    // Asked once, without a folder; no runtime, so no record and no clear.
    EXPECT_NE(events.find(R"({"event":"connect_info","folder":""})"), std::string::npos) << events;
    EXPECT_EQ(events.find(R"("folder":"/)"), std::string::npos) << events;
    EXPECT_EQ(events.find("connect_file_clear"), std::string::npos) << events;
    mirn_test::remove_temp_dir(root);
}

} // namespace
