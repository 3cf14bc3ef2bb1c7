// Adding a remote user end to end against the stand-in relay: the "Add
// Remote User" dialog resolves a join code over a real control
// connection, hands ["grant", token] to this process's single-instance
// channel, whose words run the grant, and the grant confirmation asks for
// the computer's first access password. The windows are real, on a private
// X server. The share menu's server-composed invitation too.
#include <relay/e2e/relay_sim_support.h>

// The relay support above has a method named like Qt's emit; the Qt
// headers below may use their keywords.
#undef QT_NO_KEYWORDS

#include <qel_ondurix/tests/window_process.h>

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_token.h>
#include <qel_ondurix/settings/jox_grant_remote_access.h>
#include <qel_ondurix/settings/jox_grant_running.h>
#include <qel_ondurix/settings/jox_quick_start.h>
#include <qel_ondurix/settings/share_action.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/settings/ui_grant_access.h>
#include <qel_ondurix/settings/ui_quick_start.h>
#include <qel_ondurix/shell/jox_translator.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_ipc.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/unixtime.h>
#include <net/net_test_support.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <QDialogButtonBox>
#include <QTest>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>

namespace settings_grant_e2e {

using ondurix_test::window_screenshot;
using ondurix_test::window_wait;

class AddRemoteUserE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("add-user-e2e");
        ASSERT_FALSE(root.empty());
        install = root + "/install/Qel Ondurix";
        std::filesystem::create_directories(install);
        std::filesystem::create_directories(root + "/home");
        std::filesystem::create_directories(root + "/etc/tevrin");
        std::filesystem::create_directories(root + "/tmp");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home").c_str(), 1);
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        jox_utils::set_path_install(install);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        token = jox::encode_token_data_url(
            {{"uid", "u-anna"}, {"gcf", "Grid One"}, {"gid", "G1"}, {"s", "127.0.0.1"}, {"u", "anna"}});
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario());
        ASSERT_GT(relay->port, 0);
        // The account's server as the user registered it.
        qel_jox::connection_def def("G1", "Grid One", "", xstd::user);
        def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port));
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        xstd::set_config_string_ex(xstd::system, "Grid\\Grid One\\listed", "1", xstd::file);
    }
    void TearDown() override
    {
        relay.reset();
        jox_utils::set_path_install("");
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("TMPDIR", mirn_test::temp_base().c_str(), 1);
        mirn_test::remove_temp_dir(root);
    }
    std::string scenario() const
    {
        return R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                   "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                   "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                   "jox": {"server": {"resolved": {"123 456": [{"token": ")" + token + R"("}]},
                                      "invitation_mail": {"subject": " Shared files\n", "body": "<p>rich</p>",
                                                          "flatbody": "Open the link"}}}})";
    }

    std::string root, install, token;
    std::unique_ptr<relay_e2e::relay_sim> relay;
};

TEST_F(AddRemoteUserE2E, JoinCodeGrantsAfterTheFirstAccessPassword)
{
    RUN_WITH_WINDOWS(([this] {
        jox_main::install_translator(false);
        qel_jox::SettingsChange::g_may_watch = [] { return false; };
        qel_jox::Connections::hooks().settings_window = [](bool) -> QObject * { return nullptr; };
        qel_jox::Connections::hooks().service_update = [](bool) { return true; };
        QtUtils::InstanceIPC *instance = QtUtils::instanceIPC(false, true);
        ASSERT_NE(instance, nullptr);
        QStringList words;
        QObject::connect(instance, static_cast<void (QtUtils::InstanceIPC::*)(QStringList)>(&QtUtils::InstanceIPC::commandReceived), qel_jox::connections(),
                         [&](QStringList w) {
                             words = w;
                             qel_jox::connections()->ipcCommand(w);
                         });

        // Plays the local user at the grant confirmation: 7 characters, then 8.
        QStringList boxes;
        QString shown;
        bool shot = false;
        int step = 0;
        QTimer user;
        user.setInterval(30);
        QObject::connect(&user, &QTimer::timeout, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                boxes << box->text();
                box->accept();
                return;
            }
            auto *grant = qobject_cast<qel_jox::GrantRemoteAccess *>(modal);
            if (!grant || !grant->isVisible())
                return;
            if (!shot) {
                shown = grant->form().description->text();
                shot = window_screenshot(grant, "e2e_grant_remote_access");
            }
            Ui_grantAccess &f = grant->form();
            const char *typed = step == 0 ? "1234567" : "12345678";
            if (step > 1)
                return;
            f.password->setText(typed);
            f.repeat_password->setText(typed);
            ++step;
            QMetaObject::invokeMethod(grant, "accept", Qt::QueuedConnection);
        });
        user.start();

        // The prefill reaches the code field only with the login shown.
        flag::item_api *login_removal = mirn_flag_init_system()->find("2017-11-17 remove login from grant access dialog");
        ASSERT_NE(login_removal, nullptr);
        login_removal->set(false, false);
        qel_jox::QuickStart quick(nullptr, "123 456");
        quick.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&quick));
        EXPECT_TRUE(window_screenshot(&quick, "e2e_quick_start"));
        EXPECT_EQ(quick.form().access_code->text(), "123 456");
        quick.accept();
        EXPECT_FALSE(quick.grant_button()->isEnabled());
        EXPECT_TRUE(window_wait([&] { return !quick.isVisible(); }, 30000)) << relay->logged();
        // The dialog took the second password and went; the grant is still
        // pending, so its in-progress window is what stays on screen.
        EXPECT_TRUE(window_wait(
            [&] {
                return step == 2 && !qobject_cast<qel_jox::GrantRemoteAccess *>(QApplication::activeModalWidget()) &&
                       qel_jox::GlobalGrantRunning::window() != nullptr;
            },
            30000));
        EXPECT_EQ(words, (QStringList{"grant", QString::fromStdString(token)}));
        EXPECT_TRUE(shot);
        EXPECT_TRUE(shown.contains("anna")) << shown.toStdString();
        EXPECT_EQ(boxes, QStringList{"Please enter a strong access password of at least 8 characters."});
        EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\password"), mirn::get_md5("12345678"));
        // The grant waits for the grid's connection to send it.
        EXPECT_EQ(qel_jox::connections()->pending_grants["G1"].count(token), 1u);
        EXPECT_NE(relay->logged().find(R"("command": "resolve_code")"), std::string::npos);
        // The grant switched remote access on; its worker ends before the test.
        EXPECT_TRUE(qel_jox::connections()->wait_switches(10000));
    }));
}

TEST_F(AddRemoteUserE2E, ShareInvitationComposedByTheServerOpensTheMailProgram)
{
    std::filesystem::create_directories(root + "/usr/bin");
    std::filesystem::create_directories(root + "/var/log");
    std::filesystem::copy_file(FAKE_OPEN, root + "/usr/bin/open");
    std::filesystem::create_directories(root + "/shared/docs");
    // The computer's own connection to the same relay.
    qel_jox::connection_def def("G1", "Grid One", "", xstd::system);
    def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port));
    def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
    def.set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
    RUN_WITH_WINDOWS(([this] {
        qel_jox::SettingsChange::g_may_watch = [] { return false; };
        qel_jox::shared_files("docs").write_share(0, root + "/shared/docs");
        qel_jox::connections()->rebuild_reg_connections(xstd::system);
        const auto announced = [] {
            for (const auto &c : qel_jox::connections()->connection_map()) {
                if (!c)
                    continue;
                try {
                    mirn::refc_obj<jox::control_rpc> rpc = c->rpc;
                    auto *control = dynamic_cast<qel_jox::control_rpc *>(rpc.get());
                    std::lock_guard<mirn::rec_mutex> l(control->mutex);
                    if (!control->cp_protocol.empty())
                        return true;
                } catch (...) {
                }
            }
            return false;
        };
        ASSERT_TRUE(window_wait(announced, 30000)) << relay->logged();
        QWidget window;
        window.show();
        QStringList entries;
        QTimer pick;
        pick.setInterval(20);
        QObject::connect(&pick, &QTimer::timeout, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            pick.stop();
            for (QAction *a : menu->actions()) {
                entries << a->text();
                if (a->text() == "&Email Share URL")
                    a->trigger();
            }
            menu->close();
        });
        pick.start();
        QPointer<ShareAction> action = new ShareAction(&window, "docs");
        EXPECT_TRUE(entries.contains("&Email Share URL")) << entries.join(",").toStdString();
        const std::string args = root + "/var/log/open.args";
        EXPECT_TRUE(window_wait([&] { return std::filesystem::exists(args); }, 30000)) << relay->logged();
        EXPECT_EQ(mirn_test::read_file(args), "--\nmailto:?subject=Shared%20files&body=Open%20the%20link\n");
        EXPECT_TRUE(window_wait([&] { return action.isNull(); }));
        const std::string log = relay->logged();
        const size_t asked = log.find(R"("command": "invitation_email", "event": "jox-request")");
        ASSERT_NE(asked, std::string::npos);
        const std::string line = log.substr(asked, log.find('\n', asked) - asked);
        EXPECT_NE(line.find(R"("fid": ")" + qel_jox::share_token("docs") + "\""), std::string::npos) << line;
    }));
}

} // namespace settings_grant_e2e
