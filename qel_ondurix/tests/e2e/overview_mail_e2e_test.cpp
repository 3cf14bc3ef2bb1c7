// The overview window's invitation request against the stand-in relay's
// control server: its own control connection asks "invitation_email" with
// the request's fields and no login, and the answer opens in the mail
// program (the fake open records the mailto link).
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/overview/overview.h>
#include <qel_ondurix/overview/overview_actions.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <net/net_test_support.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>

#include <filesystem>
#include <memory>
#include <string>

namespace {

class OverviewMailE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("overview-mail-e2e");
        ASSERT_FALSE(root.empty());
        install = root + "/install/Qel Ondurix";
        for (const std::string &d : {install, root + "/etc", root + "/home", root + "/usr/bin", root + "/var/log",
                                     root + "/Library/QelRuntime/status"})
            std::filesystem::create_directories(d);
        std::filesystem::copy_file(FAKE_OPEN, root + "/usr/bin/open");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home").c_str(), 1);
        jox_utils::set_path_install(install);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario());
        ASSERT_GT(relay->port, 0);
        // The window's grid, in the user store (listed from the system one).
        qel_jox::connection_def def("G1", "Grid One", "", xstd::user);
        def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port));
        std::string options;
        mirn_packet<std::map<std::string, std::string>>::push(options, {{"force", "direct"}});
        def.set_grid_setting("Qel Ondurix::connect_options", options);
        def.set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        xstd::set_config_string_ex(xstd::system, "Grid\\Grid One\\listed", "1", xstd::file);
    }
    void TearDown() override
    {
        relay.reset();
        jox_utils::set_path_install("");
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    std::string scenario() const
    {
        return R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                   "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                   "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                   "jox": {"server": {}}})";
    }

    std::string root, install;
    std::unique_ptr<relay_e2e::relay_sim> relay;
};

TEST_F(OverviewMailE2e, AsksForTheInvitationWithoutLoginAndOpensTheAnswer)
{
    // The request's logic needs no screen.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "qel-ondurix-e2e-tests";
    static char *argv[] = {name, nullptr};
    static QApplication *app = new QApplication(argc, argv);
    (void)app;
    qel_jox::register_rpc_meta_types();
    auto window = std::make_unique<qel_jox::OverView>(nullptr, nullptr);
    QPointer<qel_jox::send_email_connections> request = new qel_jox::send_email_connections(
        window.get(), {{"subject", "Join my computer"}, {"body", "Use the code 123"}});
    const std::string opened = root + "/var/log/open.args";
    const bool mailed = net_test::eventually(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return std::filesystem::exists(opened);
        },
        30000);
    ASSERT_TRUE(mailed) << relay->logged();
    const std::string link = mirn_test::read_file(opened);
    EXPECT_NE(link.find("mailto:"), std::string::npos) << link;
    EXPECT_NE(link.find("Join"), std::string::npos) << link;
    const std::string log = relay->logged();
    EXPECT_NE(log.find(R"("command": "invitation_email")"), std::string::npos) << log;
    EXPECT_EQ(log.find(R"("command": "login")"), std::string::npos) << "no login on this connection";
    window.reset();
    EXPECT_TRUE(request.isNull()) << "the request goes with the window";
}

} // namespace
