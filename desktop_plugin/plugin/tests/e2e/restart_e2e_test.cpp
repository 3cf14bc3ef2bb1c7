// Restart and resume and admin mode end to end: Pavona.so in pavona_host,
// the viewer simulator as the peer's plug-in, no restart helper on this
// machine and the built-in installer refusing.
#include "host_peer_run.h"

#include "../../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using pavona_test::host_run;

host_run host_and_peer(const std::string &root, const std::vector<std::string> &host_options,
                       const std::vector<std::string> &peer_commands, int peer_wait = 2)
{
    pavona_test::host_place at{root, root};
    at.peer_wait = peer_wait;
    return pavona_test::host_and_peer(at, host_options, peer_commands);
}

class RestartE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("restart-e2e");
        ASSERT_FALSE(root.empty());
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    }
    void TearDown() override { mirn_test::remove_temp_dir(root); }
    std::string root;
};

// No helper listens and the built-in installer refuses: nothing is enabled
// or announced, and admin mode's password reaches neither log nor events.
TEST_F(RestartE2E, WithoutAHelperNothingIsEnabledAndThePasswordStaysOut)
{
    const std::string password = "pw-e2e-7d1a";
    const host_run r = host_and_peer(root, {R"(--connect-record={"id":"12ab","command":"connect_restore","opts":{}})"},
                                {"restart_init", "admin_pwd:ann::" + password},
                                // The installer first takes the old jobs down, which waits 3 s.
                                8);
    EXPECT_NE(r.log.find("daemon package: !"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("agent check error: cannot connect to ipc"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("enabling restart&resume failed - no runtime"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("enabling admin mode failed"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("with provided credentials"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find(password), std::string::npos) << "the password reached the log";
    EXPECT_EQ(r.events.find(password), std::string::npos) << "the password reached the host's events";
    EXPECT_NE(r.summary.find("\"handles\": ["), std::string::npos) << r.summary;
    EXPECT_EQ(r.summary.find("restart_active"), std::string::npos) << r.summary;
    // Asked once, without a folder; no runtime, so no record and no clear.
    EXPECT_NE(r.events.find(R"({"event":"connect_info","folder":""})"), std::string::npos) << r.events;
    EXPECT_EQ(r.events.find(R"("folder":"/)"), std::string::npos) << r.events;
    EXPECT_EQ(r.events.find("connect_file_clear"), std::string::npos) << r.events;
}

// A session that has its connect state already: announced at once, and
// "restart_stop" clears the host's connect file without telling the peer.
TEST_F(RestartE2E, AnExistingConnectStateIsAnnouncedAndStopClearsTheFile)
{
    const host_run r = host_and_peer(root, {"--connect-state=exists"}, {"restart_init", "sleep:1", "restart_stop"});
    EXPECT_NE(r.log.find("restart&resume already running"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("disabling restart&resume"), std::string::npos) << r.log;
    EXPECT_NE(r.summary.find(R"(["restart_active", true])"), std::string::npos) << r.summary;
    EXPECT_EQ(r.summary.find(R"(["restart_active", false])"), std::string::npos) << r.summary;
    EXPECT_NE(r.events.find("restart and resume support"), std::string::npos) << r.events;
    EXPECT_NE(r.events.find(R"({"event":"connect_file_clear"})"), std::string::npos) << r.events;
    EXPECT_EQ(r.log.find("agent check"), std::string::npos) << r.log;
}

} // namespace
